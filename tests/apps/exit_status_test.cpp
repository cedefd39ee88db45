#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/tool_test.h"

namespace kelmarion::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

struct FailureCase {
  std::string name;
  std::vector<std::string> arguments;  // "ENGINE" and "STORE" are replaced
  int status;
  std::string message;
};

using ExitStatus = ToolTest;

TEST_F(ExitStatus, EachFailureGivesItsStatusAndOneLineNamingTheProblem) {
  const auto engine = create_shop();
  save_shop(engine, {"-q"});
  {
    std::ofstream(directory() / "malformed.json") << R"({"tables": [)";
    std::ofstream(directory() / "missing_key.json")
        << R"({"schema_name": "s", "tables": [{"table_name": "orders", "columns": [{"name": "id"},)"
           R"( {"type": "TEXT"}], "foreign_keys": [], "indexes": []}], "views": []})";
    std::ofstream(directory() / "list.json") << "[]";
    std::ofstream(directory() / "corrupt.db") << "this is not a database, only some text\n";
    std::filesystem::create_directory(directory() / "folder.json");
  }
  // Port 1 refuses at once: a server that is down.
  const std::string refusing_server = "postgresql://ann@127.0.0.1:1/db?connect_timeout=5";

  const std::vector<FailureCase> cases = {
      {"malformed JSON",
       {"save", "--document", "malformed.json", "--store", "STORE"},
       2,
       "document 'malformed.json': malformed JSON: parse error at line 1"},
      {"unreadable document",
       {"save", "--document", "absent.json", "--store", "STORE"},
       2,
       "document 'absent.json': cannot be read"},
      {"missing key",
       {"save", "--document", "missing_key.json", "--store", "STORE"},
       2,
       "table 'orders', column #2: missing required key 'name'"},
      {"document is a directory",
       {"save", "--document", "folder.json", "--store", "STORE"},
       2,
       "document 'folder.json': is a directory"},
      {"document not an object",
       {"save", "--document", "list.json", "--store", "STORE"},
       2,
       "document 'list.json': expected a schema object"},
      {"unknown engine scheme",
       {"inspect", "--engine", "oracle://bob@host/shop"},
       2,
       "unknown URL scheme 'oracle'"},
      {"unknown store scheme",
       {"save", "--engine", "ENGINE", "--store", "mysql://host/db"},
       2,
       "'mysql'"},
      {"engine file missing", {"inspect", "--engine", "sqlite:///absent.db"}, 2, "absent.db"},
      {"schema not found by engine",
       {"inspect", "--engine", "ENGINE", "--schema", "other"},
       2,
       "schema 'other': not found by engine"},
      {"schema not found on save",
       {"save", "--engine", "ENGINE", "--schema", "other"},
       2,
       "schema 'other': not found by engine"},
      {"schema not in store",
       {"show", "--store", "STORE", "--schema", "other"},
       2,
       "schema 'other': not in store"},
      {"store file missing for show",
       {"show", "--store", "absent.db"},
       2,
       "store 'absent.db': no such file"},
      {"missing option", {"inspect"}, 2, "--engine"},
      {"save without engine or document", {"save", "--store", "STORE"}, 2, "give --engine"},
      {"unknown format", {"show", "--store", "STORE", "--format", "xml"}, 2, "xml"},
      {"no command", {}, 2, "subcommand"},
      {"corrupt store",
       {"save", "--engine", "ENGINE", "--store", "corrupt.db"},
       1,
       "file is not a database"},
      {"unwritable store",
       {"save", "--engine", "ENGINE", "--store", "no/such/dir/store.db"},
       1,
       "unable to open database file"},
      {"store server down",
       {"save", "--engine", "ENGINE", "--store", refusing_server},
       1,
       "store 'postgresql://ann@127.0.0.1:1/db?connect_timeout=5': cannot connect"},
      {"show, store server down", {"show", "--store", refusing_server}, 1, "cannot connect"},
      {"engine server down",
       {"inspect", "--engine", refusing_server},
       1,
       "engine 'postgresql://ann@127.0.0.1:1/db?connect_timeout=5': cannot connect"},
      {"engine URL libpq cannot parse",
       {"inspect", "--engine", "postgresql://h/db?no_such_option=1"},
       2,
       "engine 'postgresql://…': not a connection string libpq reads"},
      {"store text with '=' libpq cannot parse",
       {"save", "--engine", "ENGINE", "--store", "host=h no_such_option=1"},
       2,
       "libpq cannot parse it as key=value pairs"},
      {"sqlite URL with a query",
       {"save", "--engine", "ENGINE", "--store", "sqlite:///fresh.db?mode=memory"},
       2,
       "a sqlite URL takes no query part"},
      {"sqlite:// store", {"save", "--engine", "ENGINE", "--store", "sqlite://"}, 2, "in-memory"},
      {"sqlite:/// store", {"save", "--engine", "ENGINE", "--store", "sqlite:///"}, 2, "in-memory"},
      {":memory: store",
       {"save", "--engine", "ENGINE", "--store", ":memory:"},
       2,
       "store ':memory:': an in-memory store vanishes when the tool exits"},
      {"show, :memory: store", {"show", "--store", "sqlite:///:memory:"}, 2, "in-memory"},
      {"-o into a missing folder",
       {"save", "--engine", "ENGINE", "--store", "fresh.db", "-o", "no/such/dir/saved.json"},
       2,
       "output file 'no/such/dir/saved.json': cannot be written: No such file or directory"},
  };
  for (const auto& failure : cases) {
    auto arguments = failure.arguments;
    for (auto& argument : arguments) {
      if (argument == "ENGINE") argument = engine_url(engine);
      if (argument == "STORE") argument = store();
    }
    const auto run = tool(arguments);
    EXPECT_EQ(run.status, failure.status) << failure.name << ": " << run.err;
    EXPECT_THAT(run.err, StartsWith("kelmarion-meta: error: ")) << failure.name;
    EXPECT_THAT(run.err, HasSubstr(failure.message)) << failure.name;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << failure.name << ": " << run.err;
    EXPECT_THAT(run.out, IsEmpty()) << failure.name;
  }
  // Refused before the save: no store was made or written.
  EXPECT_FALSE(std::filesystem::exists(directory() / "fresh.db"));
}

TEST_F(ExitStatus, OutputTheSystemRefusesIsAFailureWithItsReason) {
  const auto shop = create_shop();
  save_shop(shop, {"-q"});
  const auto engine = engine_url(shop);
  const std::vector<std::vector<std::string>> commands = {
      {"inspect", "--engine", engine},
      {"save", "--engine", engine, "--store", store()},
      {"save", "--engine", engine, "--store", store(), "-q", "-o", "-"},
      {"show", "--store", store()},
      {"show", "--store", store(), "--format", "json"},
      {"--help"},
  };
  for (const auto& arguments : commands) {
    const auto run = tool(ToolCall{.arguments = arguments, .standard_output = "/dev/full"});
    EXPECT_EQ(run.status, 1) << arguments.front();
    EXPECT_EQ(run.err, "kelmarion-meta: error: standard output: No space left on device\n")
        << arguments.front();
  }
}

#ifndef __SANITIZE_ADDRESS__
// The JSON library's destructor allocates: a bad_alloc while a large document
// is dropped aborted the tool. Where memory runs out varies with the limit, so
// several limits take both the ordinary way out and that one.
TEST_F(ExitStatus, RunningOutOfMemoryIsOneErrorLine) {
  std::string numbers = R"({"schema_name": "s", "tables": [[1)";
  numbers.reserve(numbers.size() + 8'000'010);
  for (int i = 0; i < 4'000'000; ++i) numbers += ",1";
  numbers += "]]}";
  for (const std::uint64_t mebibytes : {40U, 48U, 56U, 64U}) {
    const auto run = tool(ToolCall{.arguments = {"save", "--document", "-", "--store", store()},
                                   .input = numbers,
                                   .address_space_limit = mebibytes << 20U});
    EXPECT_EQ(run.status, 1) << mebibytes << " MiB";
    EXPECT_EQ(run.err, "kelmarion-meta: error: out of memory\n") << mebibytes << " MiB";
  }
}
#endif

TEST_F(ExitStatus, PasswordOfAnEngineUrlIsNeverPrintedNorStored) {
  const auto engine = create_shop();
  const auto inspected = tool({"inspect", "--engine", engine_url(engine), "-o", "shop.json"});
  ASSERT_EQ(inspected.status, 0) << inspected.err;

  const std::vector<std::vector<std::string>> calls = {
      {"inspect", "--engine", "postgresql://ann:s3cret@127.0.0.1:1/shop"},
      {"inspect", "--engine", "mysql://ann:s3cret@localhost/shop"},
      {"save", "--engine", "postgresql://ann:s3cret@127.0.0.1:1/shop?password=s3cret", "--store",
       store()},
      {"save", "--document", "shop.json", "--engine", "postgresql://ann:s3cret@db.example/shop",
       "--store", store()},
      {"show", "--store", store()},
      {"-v", "save", "--document", "shop.json", "--engine",
       "postgresql://ann:s3cret@db.example/shop", "--store", store()},
  };
  for (const auto& arguments : calls) {
    const auto run = tool(arguments);
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("s3cret"))) << arguments.at(2);
  }
  const auto shown = tool({"show", "--store", store()});
  EXPECT_THAT(shown.out, HasSubstr("(engine postgresql://ann@db.example/shop)"));

  std::ifstream stored(store(), std::ios::binary);
  std::ostringstream bytes;
  bytes << stored.rdbuf();
  EXPECT_THAT(bytes.str(), Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace kelmarion::testing
