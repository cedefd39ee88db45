#include "kelmarion_meta/tools/detail/postgresql_inspector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kelmarion_core/errors.h"
#include "kelmarion_meta/tools/source_inspect.h"
#include "support/test_support.h"

namespace kelmarion::meta {
namespace {

using nlohmann::ordered_json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

struct ConnectionCloser {
  void operator()(PGconn* connection) const noexcept { PQfinish(connection); }
};

std::string quote_identifier(const std::string& name) {
  std::string quoted = "\"";
  for (const char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Replaces every "{key}" in text by value.
std::string substitute(std::string text, const std::string& key, const std::string& value) {
  const auto placeholder = "{" + key + "}";
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

// Each test works in schemas of its own, created through a separate connection
// and dropped afterwards.
class PostgresqlInspectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto url = kelmarion::testing::postgresql_test_url();
    if (!url) {
      GTEST_SKIP() << "set KELMARION_TEST_PG_URL to a PostgreSQL URL to run this test "
                      "(scripts/with_postgres.sh starts a server and sets it)";
    }
    _url = *url;
    _admin.reset(PQconnectdb(_url.c_str()));
    ASSERT_EQ(PQstatus(_admin.get()), CONNECTION_OK)
        << "KELMARION_TEST_PG_URL is set but PostgreSQL cannot be reached: "
        << PQerrorMessage(_admin.get());
    execute("SET client_min_messages = warning");
  }

  void TearDown() override {
    for (const auto& schema : _schemas)
      execute("DROP SCHEMA IF EXISTS " + quote_identifier(schema) + " CASCADE");
  }

  void execute(const std::string& sql) {
    const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(_admin.get(), sql.c_str()),
                                                               &PQclear);
    const auto status = PQresultStatus(result.get());
    ASSERT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << PQresultErrorMessage(result.get()) << " in: " << sql;
  }

  // Creates a schema with a name unique to this process, ending in `suffix`.
  std::string create_schema(const std::string& suffix) {
    static int created = 0;
    auto name = "kel_" + std::to_string(getpid()) + "_" + std::to_string(++created) + suffix;
    execute("CREATE SCHEMA " + quote_identifier(name));
    _schemas.push_back(name);
    return name;
  }

  // Runs SQL in which "{s}" stands for the quoted schema name.
  void execute_in(const std::string& schema, const std::string& sql) {
    execute(substitute(sql, "s", quote_identifier(schema)));
  }

  ordered_json inspect(const std::string& schema) {
    auto document = detail::PostgresqlInspector(_url).get_schema(schema);
    if (!document) throw std::runtime_error("schema '" + schema + "' not found");
    return *document;
  }

  static const ordered_json& table(const ordered_json& document, std::string_view name) {
    for (const auto& entry : document.at("tables")) {
      if (entry.at("table_name") == name) return entry;
    }
    throw std::runtime_error("no table " + std::string(name));
  }

  std::string _url;
  std::unique_ptr<PGconn, ConnectionCloser> _admin;
  std::vector<std::string> _schemas;
};

TEST_F(PostgresqlInspectorTest, DescribesTablesColumnsKeysAndComments) {
  const auto schema = create_schema("");
  execute_in(schema, R"sql(
    CREATE TABLE {s}.parent (id serial PRIMARY KEY, code varchar(20) NOT NULL,
                             price numeric(10,2) DEFAULT 1.5);
    CREATE TABLE {s}.child (id integer GENERATED ALWAYS AS IDENTITY,
                            parent_id integer NOT NULL REFERENCES {s}.parent,
                            line smallint NOT NULL,
                            CONSTRAINT child_pk PRIMARY KEY (parent_id, line));
    COMMENT ON SCHEMA {s} IS 'sales data';
    COMMENT ON TABLE {s}.parent IS 'parents';
    COMMENT ON COLUMN {s}.parent.code IS 'the code';
  )sql");

  const std::string expected_text = R"json({
    "schema_name": "{s}",
    "tables": [
      {"table_name": "child", "comment": null,
       "columns": [
         {"name": "id", "type": "integer", "nullable": false, "default": null,
          "autoincrement": true, "comment": null},
         {"name": "parent_id", "type": "integer", "nullable": false, "default": null,
          "autoincrement": false, "comment": null},
         {"name": "line", "type": "smallint", "nullable": false, "default": null,
          "autoincrement": false, "comment": null}],
       "primary_key": {"name": "child_pk", "constrained_columns": ["parent_id", "line"]},
       "foreign_keys": [
         {"name": "child_parent_id_fkey", "constrained_columns": ["parent_id"],
          "referred_schema": "{s}", "referred_table": "parent", "referred_columns": ["id"],
          "options": {}}],
       "indexes": []},
      {"table_name": "parent", "comment": "parents",
       "columns": [
         {"name": "id", "type": "integer", "nullable": false,
          "default": "nextval('{s}.parent_id_seq'::regclass)", "autoincrement": true,
          "comment": null},
         {"name": "code", "type": "character varying(20)", "nullable": false, "default": null,
          "autoincrement": false, "comment": "the code"},
         {"name": "price", "type": "numeric(10,2)", "nullable": true, "default": "1.5",
          "autoincrement": false, "comment": null}],
       "primary_key": {"name": "parent_pkey", "constrained_columns": ["id"]},
       "foreign_keys": [],
       "indexes": []}
    ],
    "views": [],
    "comment": "sales data"
  })json";
  const auto expected = ordered_json::parse(substitute(expected_text, "s", schema));
  EXPECT_EQ(inspect(schema).dump(2), expected.dump(2));
}

TEST_F(PostgresqlInspectorTest, ForeignKeysCarryOptionsAndReferToOtherSchemas) {
  const auto schema = create_schema("");
  const auto other = create_schema("_other");
  const std::string sql = R"sql(
    CREATE TABLE {o}.account (id int PRIMARY KEY, region text, UNIQUE (id, region));
    CREATE TABLE {s}.ledger (
      id int PRIMARY KEY, account_id int, region text, parent_id int,
      CONSTRAINT a_cascade FOREIGN KEY (account_id) REFERENCES {o}.account
        ON DELETE CASCADE ON UPDATE RESTRICT DEFERRABLE INITIALLY DEFERRED,
      CONSTRAINT b_full FOREIGN KEY (region, account_id) REFERENCES {o}.account (region, id)
        MATCH FULL ON DELETE SET NULL DEFERRABLE,
      CONSTRAINT c_self FOREIGN KEY (parent_id) REFERENCES {s}.ledger ON UPDATE SET DEFAULT);
  )sql";
  execute(substitute(substitute(sql, "s", quote_identifier(schema)), "o", quote_identifier(other)));

  const std::string expected_text = R"json([
    {"name": "a_cascade", "constrained_columns": ["account_id"], "referred_schema": "{o}",
     "referred_table": "account", "referred_columns": ["id"],
     "options": {"ondelete": "CASCADE", "onupdate": "RESTRICT", "deferrable": true,
                 "initially": "DEFERRED"}},
    {"name": "b_full", "constrained_columns": ["region", "account_id"], "referred_schema": "{o}",
     "referred_table": "account", "referred_columns": ["region", "id"],
     "options": {"ondelete": "SET NULL", "deferrable": true, "initially": "IMMEDIATE",
                 "match": "FULL"}},
    {"name": "c_self", "constrained_columns": ["parent_id"], "referred_schema": "{s}",
     "referred_table": "ledger", "referred_columns": ["id"],
     "options": {"onupdate": "SET DEFAULT"}}
  ])json";
  const auto expected =
      ordered_json::parse(substitute(substitute(expected_text, "s", schema), "o", other));
  EXPECT_EQ(table(inspect(schema), "ledger").at("foreign_keys").dump(2), expected.dump(2));
}

TEST_F(PostgresqlInspectorTest, IndexesCoverUniqueExpressionAndPartialButNotThePrimaryKey) {
  const auto schema = create_schema("");
  execute_in(schema, R"sql(
    CREATE TABLE {s}.t (id int PRIMARY KEY, a int, b text, CONSTRAINT t_a_b UNIQUE (a, b));
    CREATE INDEX t_expr ON {s}.t (lower(b), a) WHERE a > 0;
    CREATE UNIQUE INDEX t_b ON {s}.t (b DESC) INCLUDE (a);
  )sql");

  const auto expected = ordered_json::parse(R"json([
    {"name": "t_a_b", "column_names": ["a", "b"], "unique": true},
    {"name": "t_b", "column_names": ["b"], "unique": true},
    {"name": "t_expr", "column_names": [null, "a"], "unique": false,
     "expressions": ["lower(b)", null], "dialect_options": {"postgresql_where": "(a > 0)"}}
  ])json");
  EXPECT_EQ(table(inspect(schema), "t").at("indexes").dump(2), expected.dump(2));
}

TEST_F(PostgresqlInspectorTest, ViewsIncludeMaterializedViewsAndTablesLeaveOutPartitions) {
  const auto schema = create_schema("");
  execute_in(schema, R"sql(
    CREATE TABLE {s}.measure (id int, taken date, v numeric) PARTITION BY RANGE (taken);
    CREATE TABLE {s}.measure_2024 PARTITION OF {s}.measure
      FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');
    CREATE VIEW {s}.recent AS SELECT id, v FROM {s}.measure WHERE taken > '2024-06-01';
    COMMENT ON VIEW {s}.recent IS 'second half';
    CREATE MATERIALIZED VIEW {s}.totals AS SELECT count(*) AS n FROM {s}.measure;
  )sql");
  const auto document = inspect(schema);

  ASSERT_EQ(document.at("tables").size(), 1U);
  EXPECT_EQ(document.at("tables").at(0).at("table_name"), "measure");
  ASSERT_EQ(document.at("views").size(), 2U);
  const auto& recent = document.at("views").at(0);
  EXPECT_EQ(recent.at("comment"), "second half");
  EXPECT_THAT(recent.at("definition").get<std::string>(),
              AllOf(StartsWith("SELECT"), HasSubstr("WHERE"), Not(HasSubstr(";"))));
  EXPECT_EQ(recent.at("columns").at(1).at("type"), "numeric");
  const auto& totals = document.at("views").at(1);
  EXPECT_EQ(totals.at("view_name"), "totals");
  EXPECT_EQ(totals.at("columns").at(0).at("type"), "bigint");
}

TEST_F(PostgresqlInspectorTest, NamesThatNeedQuotingComeBackAsStored) {
  const auto schema = create_schema(" Mixed \"Q\"; --é");
  execute_in(schema, R"sql(
    CREATE TABLE {s}."Order Lines" ("Qty""x" int PRIMARY KEY, "naïve; DROP" text UNIQUE);
    CREATE TABLE {s}."ß" ("ref" int CONSTRAINT "fk ☃" REFERENCES {s}."Order Lines");
    CREATE INDEX "Idx --" ON {s}."Order Lines" (upper("naïve; DROP"));
  )sql");
  const auto document = inspect(schema);

  EXPECT_EQ(document.at("schema_name"), schema);
  const auto& lines = table(document, "Order Lines");
  EXPECT_EQ(lines.at("columns").at(0).at("name"), "Qty\"x");
  EXPECT_EQ(lines.at("columns").at(1).at("name"), "naïve; DROP");
  EXPECT_EQ(lines.at("primary_key").at("constrained_columns"), ordered_json({"Qty\"x"}));
  EXPECT_EQ(lines.at("indexes").at(0).at("name"), "Idx --");
  EXPECT_EQ(lines.at("indexes").at(0).at("expressions").at(0), "upper(\"naïve; DROP\")");
  EXPECT_EQ(lines.at("indexes").at(1).at("column_names"), ordered_json({"naïve; DROP"}));
  const auto& sharp_s = table(document, "ß");
  EXPECT_EQ(sharp_s.at("foreign_keys").at(0).at("name"), "fk ☃");
  EXPECT_EQ(sharp_s.at("foreign_keys").at(0).at("referred_schema"), schema);
  EXPECT_EQ(sharp_s.at("foreign_keys").at(0).at("referred_columns"), ordered_json({"Qty\"x"}));
}

TEST_F(PostgresqlInspectorTest, AbsentNameReadsPublicAndUnknownSchemaIsNullopt) {
  const auto schema = create_schema("");
  detail::PostgresqlInspector inspector(_url);

  const auto public_schema = inspector.get_schema(std::nullopt);
  ASSERT_TRUE(public_schema.has_value());
  EXPECT_EQ(public_schema->at("schema_name"), "public");

  EXPECT_EQ(inspector.get_schema(schema + "_missing"), std::nullopt);
  EXPECT_EQ(SourceInspect({.engine_name = _url}).get_schema({.schema_name = schema + "_missing"}),
            std::nullopt);
  ASSERT_TRUE(SourceInspect({.engine_name = _url}).get_schema({.schema_name = schema}).has_value());
}

TEST_F(PostgresqlInspectorTest, CatalogQueryCountDoesNotGrowWithTheSchema) {
  const auto small = create_schema("_small");
  const auto large = create_schema("_large");
  const auto fill = [&](const std::string& schema, int tables) {
    std::string sql = "CREATE TABLE {s}.t0 (id serial PRIMARY KEY, v text);";
    for (int k = 1; k < tables; ++k) {
      const auto name = "t" + std::to_string(k);
      sql += "CREATE TABLE {s}." + name +
             " (id int PRIMARY KEY, t0_id int REFERENCES {s}.t0, v text);"
             "CREATE INDEX " +
             name + "_v ON {s}." + name + " (v);";
      if (k % 10 == 0) sql += "CREATE VIEW {s}.v" + name + " AS SELECT * FROM {s}." + name + ";";
    }
    execute_in(schema, sql);
  };
  fill(small, 10);
  fill(large, 200);

  detail::PostgresqlInspector inspector(_url);
  const auto small_document = inspector.get_schema(small);
  const auto small_count = inspector.last_query_count();
  const auto large_document = inspector.get_schema(large);

  ASSERT_TRUE(small_document && large_document);
  EXPECT_EQ(small_document->at("tables").size(), 10U);
  EXPECT_EQ(large_document->at("tables").size(), 200U);
  EXPECT_EQ(large_document->at("views").size(), 19U);
  EXPECT_EQ(inspector.last_query_count(), small_count);
}

TEST_F(PostgresqlInspectorTest, FailedCatalogQueryIsDatabaseErrorAndConnectionStaysUsable) {
  const auto schema = create_schema("");
  execute_in(schema, "CREATE TABLE {s}.locked (id int DEFAULT 5)");
  // Reading a column default opens its table, so the inspector waits on this lock.
  execute_in(schema, "BEGIN; LOCK TABLE {s}.locked IN ACCESS EXCLUSIVE MODE");
  const auto separator = _url.find('?') == std::string::npos ? "?" : "&";
  detail::PostgresqlInspector inspector(_url + separator + "options=-c%20lock_timeout%3D50");

  try {
    (void)inspector.get_schema(schema);
    ADD_FAILURE() << "expected a DatabaseError";
  } catch (const core::DatabaseError& error) {
    EXPECT_EQ(error.code(), "55P03");
    EXPECT_THAT(error.engine_message(), HasSubstr("lock timeout"));
    EXPECT_THAT(error.what(), AllOf(HasSubstr("55P03"), HasSubstr("lock timeout")));
    EXPECT_THAT(error.sql(), HasSubstr("pg_attrdef"));
  }
  execute("ROLLBACK");
  EXPECT_TRUE(inspector.get_schema(schema).has_value());
}

// Needs no server: every URL points where nothing answers.
TEST(PostgresqlInspectorConnection, FailureIsADatabaseErrorNamingTheEngineWithoutItsPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql://ann:Pa55word@/kel?host=/nonexistent/kelmarion",
       "postgresql://ann@/kel?host=/nonexistent/kelmarion"},
      {"postgres://ann@/kel?host=/nonexistent/kelmarion&password=Pa55word",
       "postgres://ann@/kel?host=/nonexistent/kelmarion"},
      {"postgresql://ann:Pa55word@localhost:notaport/kel",
       "postgresql://ann@localhost:notaport/kel"},
      {"host=/nonexistent/kelmarion dbname=kel user=ann password=Pa55word",
       "engine 'user=ann dbname=kel host=/nonexistent/kelmarion'"},
  };
  // Not a structured binding: clang 14 cannot name one inside the lambda.
  for (const auto& entry : cases) {
    const auto& url = entry.first;
    const auto& shown = entry.second;
    EXPECT_THAT([&] { (void)SourceInspect({.engine_name = url}).get_schema(); },
                ThrowsMessage<core::DatabaseError>(
                    AllOf(HasSubstr(shown), Not(HasSubstr("Pa55word")))))
        << url;
  }
}

}  // namespace
}  // namespace kelmarion::meta
