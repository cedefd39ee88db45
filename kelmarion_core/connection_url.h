#pragma once

// Helpers for the database URLs that name engines and stores:
//   sqlite:///relative/path.db   sqlite:////absolute/path.db   sqlite:// (in memory)
//   postgresql://user:secret@host:5432/db   postgres://...   postgresql:///db?host=/run/sock
// They never open anything; they only take URLs apart.

#include <string>
#include <string_view>

namespace kelmarion::core {

// The URL's scheme in lower case ("sqlite", "postgresql"), or empty when the text
// has no "scheme:" prefix (a plain file path, ":memory:").
[[nodiscard]] std::string url_scheme(std::string_view url);

// True for the schemes that name PostgreSQL ("postgresql", "postgres").
[[nodiscard]] bool is_postgresql_scheme(std::string_view scheme);

// The URL with any password removed, safe to log, to show in an error or to
// store: "postgresql://ann:secret@h/db" becomes "postgresql://ann@h/db", and a
// "password=" query parameter is dropped. Text that is not a URL comes back as is.
[[nodiscard]] std::string redact_password(std::string_view url);

// The file path of a "sqlite:" URL: what follows "sqlite://", less the one slash
// that separates it ("sqlite:///a.db" -> "a.db", "sqlite:////tmp/a.db" ->
// "/tmp/a.db"). An empty path means an in-memory database. Throws
// ConfigurationError when the URL is not a sqlite URL.
[[nodiscard]] std::string sqlite_path_from_url(std::string_view url);

}  // namespace kelmarion::core
