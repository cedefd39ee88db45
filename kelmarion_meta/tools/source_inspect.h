#pragma once

// SourceInspect reads the structure of one schema of a live database and returns
// it as a schema metadata document (a JSON object with "schema_name", "tables",
// "views" and "comment"; see the README for every key).
//
// The engine name is a connection URL whose scheme picks the inspector:
//   sqlite:///relative.db, sqlite:////absolute.db   (opened read-only)
//   postgresql://user@host:port/db, postgres://..., any URI libpq accepts
//   host=db.example dbname=shop   (libpq key=value pairs: the PostgreSQL inspector)
//   mysql://user:password@host:port/db, mariadb://..., mysql://user@localhost/db?socket=/path
// Inspectors for other schemes (or test doubles) can be registered with
// register_inspector(); a registration replaces the one for the same scheme.
//
// A SourceInspect is cheap to construct and holds no connection: each
// get_schema() call connects, reads and disconnects. It blocks the calling thread
// while it reads. Instances are not shared between threads; the registry is safe
// to use from any thread.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kelmarion::meta {

// Reads schemas from one engine. Implementations connect in their constructor or
// lazily, and release everything in their destructor.
class SchemaInspector {
 public:
  SchemaInspector() = default;
  SchemaInspector(const SchemaInspector&) = delete;
  SchemaInspector& operator=(const SchemaInspector&) = delete;
  SchemaInspector(SchemaInspector&&) = delete;
  SchemaInspector& operator=(SchemaInspector&&) = delete;
  virtual ~SchemaInspector() = default;

  // The document of the named schema, or nullopt when the engine has no schema of
  // that name. An absent name means the engine's default schema ("main" for
  // SQLite, "public" for PostgreSQL, the URL's database for MySQL). Throws
  // core::DatabaseError when the engine fails or cannot be reached, and
  // core::ConfigurationError when its URL is wrong.
  [[nodiscard]] virtual std::optional<nlohmann::ordered_json> get_schema(
      const std::optional<std::string>& schema_name) = 0;
};

// Makes an inspector for an engine URL of the scheme it was registered for.
using InspectorFactory =
    std::function<std::unique_ptr<SchemaInspector>(const std::string& engine_name)>;

// Registers (or replaces) the factory for a URL scheme such as "sqlite"; the
// scheme is matched case-insensitively. "sqlite", "postgresql", "postgres",
// "mysql" and "mariadb" are registered from the start.
void register_inspector(const std::string& scheme, InspectorFactory factory);

class SourceInspect {
 public:
  struct Options {
    std::optional<std::string> engine_name;  // connection URL of the engine to inspect
  };
  struct GetSchemaOptions {
    std::optional<std::string> schema_name;  // absent: the engine's default schema
  };

  // Keeps the engine name; opens nothing.
  explicit SourceInspect(Options options = {});

  // Connects to the engine and returns the schema's document, or nullopt when the
  // schema does not exist. Throws core::ConfigurationError for an absent engine
  // name or a scheme with no registered inspector (naming the engine without its
  // password), and whatever the inspector throws.
  [[nodiscard]] std::optional<nlohmann::ordered_json> get_schema(GetSchemaOptions options = {});

  [[nodiscard]] const std::optional<std::string>& engine_name() const noexcept {
    return _engine_name;
  }

 private:
  std::optional<std::string> _engine_name;
};

}  // namespace kelmarion::meta
