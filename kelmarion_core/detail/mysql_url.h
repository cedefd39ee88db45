#pragma once

// MySQL and MariaDB engine URLs taken apart, and shown without their password:
//
//   mysql://user[:password]@host[:port]/database[?parameters]
//   mariadb://...                           (the same engine)
//   mysql://user@localhost/database?socket=/run/mysqld/mysqld.sock
//
// Parameters: socket (or unix_socket), the unix socket to connect through;
// password, an alternative to the one in the user information; connect_timeout
// and lock_wait_timeout, in whole seconds. User, password, host, database and
// socket are percent-decoded. A password may hold '@' or '/' as they are (the
// user information ends at the last '@' before the query); '?' and '#' must be
// percent-encoded.
//
// Nothing here opens a connection, and nothing reads MYSQL_PWD or option files.

#include <optional>
#include <string>
#include <string_view>

namespace kelmarion::core::detail {

struct MysqlUrl {
  std::string scheme;                   // "mysql" or "mariadb", in lower case
  std::string user;                     // empty: the client library's default
  std::optional<std::string> password;  // absent: none given
  std::string host;                     // empty: localhost
  unsigned port = 0;                    // 0: the default port
  std::string database;                 // empty: none named
  std::string socket;                   // empty: connect by host and port
  std::optional<unsigned> connect_timeout;
  std::optional<unsigned> lock_wait_timeout;
};

// True for the schemes that name MySQL or MariaDB ("mysql", "mariadb").
[[nodiscard]] bool is_mysql_scheme(std::string_view scheme);

// Parses a mysql: or mariadb: URL. Throws ConfigurationError, naming the URL
// without its password, for another scheme, a bad port or timeout, a bad
// percent escape or an unknown parameter.
[[nodiscard]] MysqlUrl parse_mysql_url(std::string_view url);

// The URL without its password, in the form written: the user information
// keeps its user, and any "password=" parameter is dropped. Never throws; text
// it cannot take apart comes back as the scheme alone ("mysql://...").
[[nodiscard]] std::string redact_mysql_url(std::string_view url);

}  // namespace kelmarion::core::detail
