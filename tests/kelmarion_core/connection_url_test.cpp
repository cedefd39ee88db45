#include "kelmarion_core/connection_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelmarion_core/errors.h"

namespace kelmarion::core {
namespace {

TEST(ConnectionUrl, SchemeIsFoundOnlyInRealUrls) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"sqlite:///a.db", "sqlite"},     {"PostgreSQL://h/db", "postgresql"},
      {":memory:", ""},                 {"store.db", ""},
      {"C:\\data\\store.db", ""},       {"./odd:name.db", ""},
  };
  for (const auto& [url, scheme] : cases) EXPECT_EQ(url_scheme(url), scheme) << url;
}

TEST(ConnectionUrl, SecretsAreRemovedAsLibpqReadsThem) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"postgresql://ann:s3cret@host:5432/db", "postgresql://ann@host:5432/db"},
      {"postgres://ann:s3cret@h/db", "postgres://ann@h/db"},
      {"postgresql://ann@host/db", "postgresql://ann@host/db"},
      {"postgresql:///db?host=/run/sock", "postgresql:///db?host=/run/sock"},
      {"postgresql:///db?host=/run/pg&password=s3cret&user=ann", "postgresql://ann@/db?host=/run/pg"},
      {"postgresql:///db?password=s3cret", "postgresql:///db"},
      {"postgresql://h/db?sslpassword=s3cret&sslmode=require", "postgresql://h/db?sslmode=require"},
      {"postgresql://h/db?pass%77ord=s3cret", "postgresql://h/db"},
      {"postgresql://ann:pa?s3cret@host/db", "postgresql://ann@host/db"},
      {"postgresql://ann:pa#s3cret@host/db", "postgresql://ann@host/db"},
      {"postgresql://ann:pa%40s3cret@[::1]:5433/db", "postgresql://ann@[::1]:5433/db"},
      // libpq ends the password at the first '@'; what follows up to the last may be more of it.
      {"postgresql://ann:p@ss@host/db", "postgresql://ann@…@host/db"},
      {"postgresql://h1:1,h2:2/db?password=s3cret", "postgresql:///db?host=h1,h2&port=1,2"},
      {"postgresql://ann:pa%zzs3cret@h/db", "postgresql://…"},
      {"postgresql://ann:s3cret@[::1/db", "postgresql://…"},
      {"host=h password=s3cret dbname=shop", "dbname=shop host=h"},
      {"host=h sslpassword='s 3cret' user='ann o\\'x'", "user='ann o\\'x' host=h"},
      {"host=h passwrd=s3cret", "…"},
      {"host=h  dbname=shop", "host=h  dbname=shop"},
      {"postgresql:///db?host=/s&user=ann", "postgresql:///db?host=/s&user=ann"},
      {"sqlite:////tmp/a.db", "sqlite:////tmp/a.db"},
      {"sqlite:///a.db?password=s3cret", "sqlite:///a.db?…"},
      {"sqlite://ann:s3cret@/a.db", "sqlite://ann@/a.db"},
      {"mysql://ann:pa?s3cret@host/db", "mysql://ann@host/db"},
      {"store.db", "store.db"},
  };
  for (const auto& [url, redacted] : cases) EXPECT_EQ(redact_password(url), redacted) << url;
}

TEST(ConnectionUrl, KeyValueStringsNamePostgresqlAndPlainPathsDoNot) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"host=h dbname=shop", true},     {"dbname=shop", true},
      {"postgresql://h/db", true},      {"postgres:///db", true},
      {"store.db", false},              {"sqlite:///a.db", false},
      {"host=h passwrd=x", false},      {"a=b.db", false},
      {":memory:", false},              {"  ", false},
  };
  for (const auto& [location, postgresql] : cases) {
    EXPECT_EQ(is_postgresql_location(location), postgresql) << location;
  }
}

TEST(ConnectionUrl, LibpqParseFailuresAndConnectionMessagesQuoteNoSecret) {
  EXPECT_EQ(conninfo_parse_failure("host=h dbname=x"), std::nullopt);
  EXPECT_EQ(conninfo_parse_failure("postgresql://ann:pa%zzs3cret@h/db"),
            "invalid percent-encoded token: \"…\"");
  EXPECT_EQ(without_secrets("failed for s3cret and s3cret", "host=h password=s3cret"),
            "failed for *** and ***");
}

TEST(ConnectionUrl, SqlitePathDropsTheSeparatingSlash) {
  EXPECT_EQ(sqlite_path_from_url("sqlite:///relative/a.db"), "relative/a.db");
  EXPECT_EQ(sqlite_path_from_url("sqlite:////abs/a.db"), "/abs/a.db");
  EXPECT_EQ(sqlite_path_from_url("sqlite://"), "");
  EXPECT_THROW((void)sqlite_path_from_url("postgresql://h/db"), ConfigurationError);
  EXPECT_THROW((void)sqlite_path_from_url("sqlite:a.db"), ConfigurationError);
}

TEST(ConnectionUrl, SqliteUrlWithAQueryIsRefusedWithoutEchoingIt) {
  for (const std::string url : {"sqlite:///a.db?password=s3cret", "sqlite:///a.db#s3cret"}) {
    EXPECT_THAT([&] { (void)sqlite_path_from_url(url); },
                ::testing::ThrowsMessage<ConfigurationError>(
                    ::testing::AllOf(::testing::HasSubstr("'sqlite:///a.db?…': a sqlite URL takes "
                                                          "no query part"),
                                     ::testing::Not(::testing::HasSubstr("s3cret")))))
        << url;
  }
}

}  // namespace
}  // namespace kelmarion::core
