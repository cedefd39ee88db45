#include "kelmarion_meta/tools/detail/mysql_inspector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kelmarion_core/connection_url.h"
#include "kelmarion_core/detail/mysql_url.h"
#include "kelmarion_core/errors.h"
#include "kelmarion_core/json_object.h"
#include "kelmarion_meta/tools/source_inspect.h"
#include "support/mysql_server.h"
#include "support/test_support.h"

namespace kelmarion::meta {
namespace {

using nlohmann::ordered_json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::mysql_quote;
using ::testing::Not;
using ::testing::ThrowsMessage;

// Replaces every "{key}" in text by value.
std::string substitute(std::string text, const std::string& key, const std::string& value) {
  const auto placeholder = "{" + key + "}";
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

const ordered_json& entry(const ordered_json& list, std::string_view key, std::string_view name) {
  for (const auto& item : list) {
    if (item.at(key) == name) return item;
  }
  throw std::runtime_error("no entry " + std::string(name));
}

// Each test works in databases of its own, created as the server's
// administrator and dropped afterwards.
class MysqlInspectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto url = kelmarion::testing::mysql_test_url();
    if (!url) {
      GTEST_SKIP() << "set KELMARION_TEST_MYSQL_URL to a mysql:// URL to run this test "
                      "(scripts/with_mariadb.sh starts a server and sets it)";
    }
    _url = *url;
    _admin = std::make_unique<kelmarion::testing::MysqlAdmin>(_url);
  }

  // Runs SQL in which "{d}" stands for the quoted database name.
  void execute_in(const std::string& database, const std::string& sql) {
    _admin->execute(substitute(sql, "d", mysql_quote(database)));
  }

  ordered_json inspect(const std::string& database) {
    auto document = detail::MysqlInspector(_url).get_schema(database);
    if (!document) throw std::runtime_error("database '" + database + "' not found");
    return *document;
  }

  std::string _url;
  std::unique_ptr<kelmarion::testing::MysqlAdmin> _admin;
};

TEST_F(MysqlInspectorTest, ColumnsCarryTheServersTypeDefaultAndFlags) {
  const auto database = _admin->create_database("kel_columns");
  execute_in(database, R"sql(
    CREATE TABLE {d}.every_kind (
      id int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY,
      tiny tinyint(1) NOT NULL DEFAULT 0,
      big bigint unsigned DEFAULT 42 COMMENT 'größe ''quoted''',
      amount decimal(10,2) DEFAULT 1.50,
      ratio double DEFAULT NULL,
      flags bit(3) DEFAULT b'101',
      born date DEFAULT '2000-01-31',
      seen datetime(3) DEFAULT NULL,
      changed timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
      code char(2) NOT NULL,
      label varchar(64) DEFAULT 'it''s "x" \\ y',
      body text,
      raw varbinary(16),
      picture mediumblob,
      doc json,
      spot point,
      state enum('new','it''s','done') NOT NULL DEFAULT 'new',
      tags set('a','b') DEFAULT 'a,b',
      slug varchar(80) DEFAULT (concat('x', 'y')),
      doubled int AS (tiny * 2) VIRTUAL,
      tagged varchar(70) AS (concat(label, '!')) STORED,
      empty_comment int COMMENT ''
    ) COMMENT 'every column kind';
  )sql");
  const auto table = inspect(database).at("tables").at(0);
  EXPECT_EQ(table.at("comment"), "every column kind");

  const std::pair<std::string, std::string> cases[] = {
      {"id",
       R"j({"type": "int(10) unsigned", "nullable": false, "default": null,
                 "autoincrement": true, "comment": null})j"},
      {"tiny", R"j({"type": "tinyint(1)", "nullable": false, "default": "0",
                   "autoincrement": false, "comment": null})j"},
      {"big",
       R"j({"type": "bigint(20) unsigned", "nullable": true, "default": "42",
                  "autoincrement": false, "comment": "größe 'quoted'"})j"},
      {"amount",
       R"j({"type": "decimal(10,2)", "nullable": true, "default": "1.50",
                     "autoincrement": false, "comment": null})j"},
      {"ratio", R"j({"type": "double", "nullable": true, "default": "NULL",
                    "autoincrement": false, "comment": null})j"},
      {"flags", R"j({"type": "bit(3)", "nullable": true, "default": "b'101'",
                    "autoincrement": false, "comment": null})j"},
      {"born", R"j({"type": "date", "nullable": true, "default": "'2000-01-31'",
                   "autoincrement": false, "comment": null})j"},
      {"seen", R"j({"type": "datetime(3)", "nullable": true, "default": "NULL",
                   "autoincrement": false, "comment": null})j"},
      {"changed",
       R"j({"type": "timestamp", "nullable": false, "default": "current_timestamp()",
                      "autoincrement": false, "comment": null,
                      "dialect_options": {"mysql_on_update": "current_timestamp()"}})j"},
      {"code", R"j({"type": "char(2)", "nullable": false, "default": null,
                   "autoincrement": false, "comment": null})j"},
      {"label", R"j({"type": "varchar(64)", "nullable": true,
                    "default": "'it''s \"x\" \\\\ y'", "autoincrement": false, "comment": null})j"},
      {"body", R"j({"type": "text", "nullable": true, "default": "NULL",
                   "autoincrement": false, "comment": null})j"},
      {"raw", R"j({"type": "varbinary(16)", "nullable": true, "default": "NULL",
                  "autoincrement": false, "comment": null})j"},
      {"picture", R"j({"type": "mediumblob", "nullable": true, "default": "NULL",
                      "autoincrement": false, "comment": null})j"},
      {"doc", R"j({"type": "longtext", "nullable": true, "default": "NULL",
                  "autoincrement": false, "comment": null})j"},
      {"spot", R"j({"type": "point", "nullable": true, "default": "NULL",
                   "autoincrement": false, "comment": null})j"},
      {"state",
       R"j({"type": "enum('new','it''s','done')", "nullable": false, "default": "'new'",
                    "autoincrement": false, "comment": null})j"},
      {"tags",
       R"j({"type": "set('a','b')", "nullable": true, "default": "'a,b'",
                   "autoincrement": false, "comment": null})j"},
      {"slug",
       R"j({"type": "varchar(80)", "nullable": true, "default": "concat('x','y')",
                   "autoincrement": false, "comment": null})j"},
      {"doubled", R"j({"type": "int(11)", "nullable": true, "default": null,
                      "autoincrement": false, "comment": null,
                      "computed": {"sqltext": "`tiny` * 2", "persisted": false}})j"},
      {"tagged", R"j({"type": "varchar(70)", "nullable": true, "default": null,
                     "autoincrement": false, "comment": null,
                     "computed": {"sqltext": "concat(`label`,'!')", "persisted": true}})j"},
      {"empty_comment",
       R"j({"type": "int(11)", "nullable": true, "default": "NULL",
                            "autoincrement": false, "comment": null})j"},
  };
  const auto& columns = table.at("columns");
  ASSERT_EQ(columns.size(), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& [name, expected_text] = cases[k];
    auto expected = core::make_object("name", name);
    expected.update(ordered_json::parse(expected_text));
    EXPECT_EQ(columns.at(k).dump(), expected.dump()) << name;
  }
}

TEST_F(MysqlInspectorTest, KeysIndexesAndViewsAsTheServerReportsThem) {
  const auto database = _admin->create_database("kel_keys");
  const auto other = _admin->create_database("kel_keys", "_other");
  const std::string sql = R"sql(
    CREATE TABLE {o}.account (id int PRIMARY KEY, region varchar(10) NOT NULL,
                              UNIQUE KEY region_id (region, id));
    CREATE TABLE {d}.node (
      id int NOT NULL, line smallint NOT NULL, parent_id int, parent_line smallint,
      account_id int, region varchar(10), note varchar(200), score int, body text,
      spot point NOT NULL, PRIMARY KEY (id, line),
      CONSTRAINT a_self FOREIGN KEY (parent_id, parent_line) REFERENCES {d}.node (id, line)
        ON DELETE CASCADE,
      CONSTRAINT b_other FOREIGN KEY (region, account_id) REFERENCES {o}.account (region, id)
        ON DELETE SET NULL ON UPDATE NO ACTION,
      UNIQUE KEY note_prefix (note(20), score DESC),
      KEY score (score), FULLTEXT KEY body_words (body), SPATIAL KEY spot (spot)) COMMENT '';
    CREATE VIEW {d}.busy AS SELECT id, score FROM {d}.node WHERE score > 10;
  )sql";
  _admin->execute(substitute(substitute(sql, "d", mysql_quote(database)), "o", mysql_quote(other)));
  const auto document = inspect(database);
  const auto& node = entry(document.at("tables"), "table_name", "node");

  EXPECT_EQ(node.at("comment"), nullptr);
  EXPECT_EQ(node.at("primary_key").dump(),
            R"({"name":"PRIMARY","constrained_columns":["id","line"]})");
  const auto expected_keys = ordered_json::parse(substitute(substitute(R"json([
    {"name": "a_self", "constrained_columns": ["parent_id", "parent_line"],
     "referred_schema": "{d}", "referred_table": "node", "referred_columns": ["id", "line"],
     "options": {"ondelete": "CASCADE"}},
    {"name": "b_other", "constrained_columns": ["region", "account_id"],
     "referred_schema": "{o}", "referred_table": "account", "referred_columns": ["region", "id"],
     "options": {"ondelete": "SET NULL", "onupdate": "NO ACTION"}}
  ])json",
                                                                       "d", database),
                                                            "o", other));
  EXPECT_EQ(node.at("foreign_keys").dump(2), expected_keys.dump(2));
  // The indexes InnoDB adds for the foreign keys are reported like any other.
  const auto expected_indexes = ordered_json::parse(R"json([
    {"name": "a_self", "column_names": ["parent_id", "parent_line"], "unique": false},
    {"name": "b_other", "column_names": ["region", "account_id"], "unique": false},
    {"name": "body_words", "column_names": ["body"], "unique": false,
     "dialect_options": {"mysql_prefix": "FULLTEXT"}},
    {"name": "note_prefix", "column_names": ["note", "score"], "unique": true,
     "dialect_options": {"mysql_length": {"note": 20}, "mysql_descending": ["score"]}},
    {"name": "score", "column_names": ["score"], "unique": false},
    {"name": "spot", "column_names": ["spot"], "unique": false,
     "dialect_options": {"mysql_prefix": "SPATIAL"}}
  ])json");
  EXPECT_EQ(node.at("indexes").dump(2), expected_indexes.dump(2));

  ASSERT_EQ(document.at("views").size(), 1U);
  const auto& busy = document.at("views").at(0);
  EXPECT_EQ(busy.at("view_name"), "busy");
  EXPECT_EQ(busy.at("definition"),
            substitute("select `{d}`.`node`.`id` AS `id`,`{d}`.`node`.`score` AS `score` "
                       "from `{d}`.`node` where `{d}`.`node`.`score` > 10",
                       "d", database));
  EXPECT_EQ(busy.at("columns").size(), 2U);
}

TEST_F(MysqlInspectorTest, NamesThatNeedQuotingComeBackAsStored) {
  const auto database = _admin->create_database("kel_q", " `Mixed' \"Q\"; --é");
  execute_in(database, R"sql(
    CREATE TABLE {d}.`select` (`from` int PRIMARY KEY, `we``ird'; DROP` varchar(10) UNIQUE);
    CREATE TABLE {d}.`ß ☃` (`order` int, CONSTRAINT `fk ☃` FOREIGN KEY (`order`)
                            REFERENCES {d}.`select` (`from`));
  )sql");
  const auto document = inspect(database);

  EXPECT_EQ(document.at("schema_name"), database);
  ASSERT_EQ(document.at("tables").size(), 2U);
  const auto& select = document.at("tables").at(0);
  EXPECT_EQ(select.at("table_name"), "select");
  EXPECT_EQ(select.at("columns").at(1).at("name"), "we`ird'; DROP");
  EXPECT_EQ(select.at("primary_key").at("constrained_columns"), ordered_json({"from"}));
  EXPECT_EQ(select.at("indexes").at(0).at("column_names"), ordered_json({"we`ird'; DROP"}));
  const auto& snowman = document.at("tables").at(1);
  EXPECT_EQ(snowman.at("table_name"), "ß ☃");
  EXPECT_EQ(snowman.at("foreign_keys").at(0).at("name"), "fk ☃");
  EXPECT_EQ(snowman.at("foreign_keys").at(0).at("referred_schema"), database);
  EXPECT_EQ(snowman.at("foreign_keys").at(0).at("referred_columns"), ordered_json({"from"}));
}

TEST_F(MysqlInspectorTest, EmptyMissingAndUnreadableDatabases) {
  const auto empty = _admin->create_database("kel_empty");
  const auto hidden = _admin->create_database("kel_hidden");
  execute_in(hidden, "CREATE TABLE {d}.secret (id int)");
  const auto user = kelmarion::testing::unique_name("kel_user");
  _admin->execute("CREATE USER '" + user + "'@'localhost' IDENTIFIED BY 'pw';" +
                  "GRANT SELECT ON " + mysql_quote(empty) + ".* TO '" + user + "'@'localhost'");
  struct DropUser {
    kelmarion::testing::MysqlAdmin& admin;
    std::string user;
    ~DropUser() {
      try {
        admin.execute("DROP USER '" + user + "'@'localhost'");
      } catch (const std::exception&) {
        // A user left on a throwaway server does no harm; a throwing destructor
        // would.
      }
    }
  } const drop{*_admin, user};

  const auto empty_document = detail::MysqlInspector(_url).get_schema(empty);
  ASSERT_TRUE(empty_document.has_value());
  EXPECT_EQ(empty_document->dump(),
            ordered_json::parse(R"({"schema_name": ")" + empty +
                                R"(", "tables": [], "views": [], "comment": null})")
                .dump());

  const auto as_user = kelmarion::testing::mysql_url_as(_url, user, "pw", empty);
  EXPECT_EQ(detail::MysqlInspector(as_user).get_schema(hidden), std::nullopt);
  EXPECT_EQ(detail::MysqlInspector(as_user).get_schema(empty + "_missing"), std::nullopt);
  // No name: the URL's database.
  const auto from_url = SourceInspect({.engine_name = "mariadb" + as_user.substr(5)}).get_schema();
  ASSERT_TRUE(from_url.has_value());
  EXPECT_EQ(from_url->at("schema_name"), empty);
}

TEST_F(MysqlInspectorTest, QueryCountDoesNotGrowWithTheDatabase) {
  const auto small = _admin->create_database("kel_small");
  const auto large = _admin->create_database("kel_large");
  const auto fill = [&](const std::string& database, int tables) {
    std::string sql = "CREATE TABLE {d}.t0 (id int AUTO_INCREMENT PRIMARY KEY, v text);";
    for (int k = 1; k < tables; ++k) {
      const auto name = "t" + std::to_string(k);
      sql += "CREATE TABLE {d}." + name +
             " (id int PRIMARY KEY, t0_id int, v varchar(20),"
             " KEY " +
             name + "_v (v), FOREIGN KEY (t0_id) REFERENCES {d}.t0 (id));";
      if (k % 10 == 0) sql += "CREATE VIEW {d}.v" + name + " AS SELECT * FROM {d}." + name + ";";
    }
    execute_in(database, sql);
  };
  fill(small, 10);
  fill(large, 200);

  detail::MysqlInspector inspector(_url);
  const auto small_document = inspector.get_schema(small);
  const auto small_count = inspector.last_query_count();
  const auto large_document = inspector.get_schema(large);

  ASSERT_TRUE(small_document && large_document);
  EXPECT_EQ(small_document->at("tables").size(), 10U);
  EXPECT_EQ(large_document->at("tables").size(), 200U);
  EXPECT_EQ(large_document->at("views").size(), 19U);
  EXPECT_EQ(large_document->at("tables").at(199).at("foreign_keys").size(), 1U);
  EXPECT_EQ(inspector.last_query_count(), small_count);
}

TEST_F(MysqlInspectorTest, FailuresAreOneLineDatabaseErrorsWithoutThePassword) {
  const auto database = _admin->create_database("kel_fail");
  const auto user = kelmarion::testing::unique_name("kel_pw");
  _admin->execute("CREATE USER '" + user + "'@'localhost' IDENTIFIED BY 'Pa55word';" +
                  "GRANT ALL ON " + mysql_quote(database) + ".* TO '" + user + "'@'localhost'");
  const auto right = kelmarion::testing::mysql_url_as(_url, user, "Pa55word", database);
  const auto socket = core::detail::parse_mysql_url(_url).socket;
  ASSERT_TRUE(detail::MysqlInspector(right).get_schema(database).has_value());

  struct Case {
    std::string name, url, code;
  };
  const Case cases[] = {
      {"no server at the socket",
       "mysql://ann:Pa55word@localhost/kel?socket=/nonexistent/kelmarion.sock", "2002"},
      {"nothing listening on the port", "mariadb://ann:Pa55word@127.0.0.1:1/kel", "2002"},
      {"wrong password", kelmarion::testing::mysql_url_as(_url, user, "Pa55wordX", database),
       "1045"},
      {"password only in MYSQL_PWD", kelmarion::testing::mysql_url_as(_url, user, "", database),
       "1045"},
  };
  setenv("MYSQL_PWD", "Pa55word", 1);
  for (const auto& failure : cases) {
    try {
      detail::MysqlInspector inspector(failure.url);
      ADD_FAILURE() << failure.name << ": expected a DatabaseError";
    } catch (const core::DatabaseError& error) {
      EXPECT_EQ(error.code(), failure.code) << failure.name;
      EXPECT_THAT(error.what(), AllOf(HasSubstr(core::redact_password(failure.url)),
                                      Not(HasSubstr("Pa55word")), Not(HasSubstr("\n"))))
          << failure.name;
    }
  }
  unsetenv("MYSQL_PWD");

  // A connection the server drops between connecting and reading.
  detail::MysqlInspector inspector(right);
  _admin->execute("KILL USER '" + user + "'@'localhost'");
  EXPECT_THAT([&] { (void)inspector.get_schema(database); },
              ThrowsMessage<core::DatabaseError>(
                  AllOf(HasSubstr("catalog query failed"), Not(HasSubstr("Pa55word")))));
}

}  // namespace
}  // namespace kelmarion::meta
