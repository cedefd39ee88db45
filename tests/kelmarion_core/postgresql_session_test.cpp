#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>

#include "kelmarion_core/data_service.h"
#include "kelmarion_core/errors.h"
#include "kelmarion_core/query_service.h"
#include "kelmarion_core/session.h"
#include "kelmarion_meta/generate/entity_table/source_table.h"
#include "support/store_fixture.h"

namespace kelmarion::testing {
namespace {

using core::DataService;
using core::QueryService;
using meta::SourceTable;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

class PostgresqlSession : public StoreTest {
  void SetUp() override {
    if (!postgresql_test_url()) GTEST_SKIP() << "set KELMARION_TEST_PG_URL to run PostgreSQL tests";
    StoreTest::SetUp();
  }
};

// A connection of the test's own that holds a lock on a store table until released.
class TableLock {
 public:
  TableLock(const std::string& url, const std::string& table) : _connection(PQconnectdb(url.c_str())) {
    EXPECT_EQ(PQstatus(_connection), CONNECTION_OK) << PQerrorMessage(_connection);
    PQclear(PQexec(_connection, "BEGIN"));
    PQclear(PQexec(_connection, ("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE").c_str()));
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  TableLock(TableLock&&) = delete;
  TableLock& operator=(TableLock&&) = delete;
  ~TableLock() { PQfinish(_connection); }
  void release() { PQclear(PQexec(_connection, "COMMIT")); }

 private:
  PGconn* _connection;
};

TEST_P(PostgresqlSession, EventLoopKeepsRunningWhileALookupWaitsOnTheServer) {
  (void)DataService::db_insert(&session(), SourceTable::record_class(), {{"table_name", "t"}});
  TableLock lock(location(), "source_table");

  asio::io_context context;
  int ticks = 0;
  int ticks_when_found = -1;
  auto lookup = [&]() -> asio::awaitable<void> {
    auto found = co_await QueryService::query_columns_first(&session(), SourceTable::record_class(),
                                                            SourceTable::table_name == "t");
    EXPECT_TRUE(found);
    ticks_when_found = ticks;
  };
  auto ticker = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (; ticks < 5; ++ticks) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    lock.release();  // only now can the lookup finish
  };
  auto looked_up = asio::co_spawn(context, lookup, asio::use_future);
  auto ticked = asio::co_spawn(context, ticker, asio::use_future);
  context.run();
  looked_up.get();
  ticked.get();

  EXPECT_EQ(ticks_when_found, 5);
}

TEST_P(PostgresqlSession, ErrorsCarryTheServersMessageAndSqlstate) {
  (void)DataService::db_insert(&session(), SourceTable::record_class(),
                               {{"source_schema_id", 1}, {"table_name", "t"}});
  try {
    (void)DataService::db_insert(&session(), SourceTable::record_class(),
                                 {{"source_schema_id", 1}, {"table_name", "t"}});
    FAIL() << "a second record with the same natural key was stored";
  } catch (const core::DatabaseError& error) {
    EXPECT_EQ(error.code(), "23505");
    EXPECT_THAT(error.what(), HasSubstr("duplicate key value violates unique constraint"));
    EXPECT_THAT(error.sql(), HasSubstr("INSERT INTO \"source_table\""));
  }
}

TEST(PostgresqlSessionConnect, UnreachableServerIsADatabaseErrorNamedWithoutThePassword) {
  EXPECT_THAT(
      [] { core::AsyncSession session("postgresql://ann:TopSecret7@127.0.0.1:1/nowhere?connect_timeout=2"); },
      ::testing::ThrowsMessage<core::DatabaseError>(
          AllOf(HasSubstr("store 'postgresql://ann@127.0.0.1:1/nowhere?connect_timeout=2'"),
                HasSubstr("cannot connect"), Not(HasSubstr("TopSecret7")))));
}

INSTANTIATE_TEST_SUITE_P(Stores, PostgresqlSession, ::testing::Values(StoreKind::postgresql),
                         store_kind_name);

}  // namespace
}  // namespace kelmarion::testing
