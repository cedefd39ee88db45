#pragma once

// Helpers for the locations that name engines and stores:
//   sqlite:///relative/path.db   sqlite:////absolute/path.db   sqlite:// (in memory)
//   postgresql://user:secret@host:5432/db   postgres://...   postgresql:///db?host=/run/sock
//   host=db.example user=ann dbname=shop   (a libpq key=value connection string)
// They never open anything; they only take locations apart. PostgreSQL
// connection strings are read by libpq itself, so that what is hidden is exactly
// what libpq takes for a secret.

#include <optional>
#include <string>
#include <string_view>

namespace kelmarion::core {

// The URL's scheme in lower case ("sqlite", "postgresql"), or empty when the text
// has no "scheme:" prefix (a plain file path, ":memory:", key=value pairs).
[[nodiscard]] std::string url_scheme(std::string_view url);

// True for the schemes that name PostgreSQL ("postgresql", "postgres").
[[nodiscard]] bool is_postgresql_scheme(std::string_view scheme);

// True for a libpq key=value connection string ("host=db user=ann"): text
// without a URL scheme that libpq parses into at least one option.
[[nodiscard]] bool is_key_value_conninfo(std::string_view text);

// True when `location` names PostgreSQL: a postgresql:// or postgres:// URL, or
// a key=value connection string.
[[nodiscard]] bool is_postgresql_location(std::string_view location);

// Why libpq cannot parse the PostgreSQL connection string `conninfo`, with no
// text quoted from it (that may be a password); nullopt when libpq can.
[[nodiscard]] std::optional<std::string> conninfo_parse_failure(std::string_view conninfo);

// `message` with the value of every option libpq takes for a secret in
// `conninfo` replaced by "***", for a message that may quote its connection
// string. Unchanged when libpq cannot parse `conninfo`.
[[nodiscard]] std::string without_secrets(std::string message, std::string_view conninfo);

// The location without secrets, safe to log, to show in an error or to store.
// - PostgreSQL: libpq parses it; when it holds an option libpq marks secret
//   (password, sslpassword, however spelled), the other options are written
//   back in the same form. "postgresql://ann:secret@h/db" becomes
//   "postgresql://ann@h/db", "host=h password=x" becomes "host=h"; without a
//   secret the location comes back as is. Text libpq cannot parse shows only
//   its scheme: "postgresql://…".
// - Other URLs: the password of the user information is dropped, and a query
//   or fragment shows as "?…": "sqlite:///a.db?k=v" becomes "sqlite:///a.db?…".
// - Text without a scheme that holds '=' but is no connection string libpq
//   parses becomes "…"; anything else (a file path) comes back as is.
[[nodiscard]] std::string redact_password(std::string_view url);

// The file path of a "sqlite:" URL: what follows "sqlite://", less the one slash
// that separates it ("sqlite:///a.db" -> "a.db", "sqlite:////tmp/a.db" ->
// "/tmp/a.db"). An empty path means an in-memory database. Throws
// ConfigurationError when the URL is not a sqlite URL, or has a query or
// fragment part ('?' or '#'), which is never taken for a piece of the file name.
[[nodiscard]] std::string sqlite_path_from_url(std::string_view url);

}  // namespace kelmarion::core
