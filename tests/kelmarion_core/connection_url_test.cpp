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

TEST(ConnectionUrl, PasswordIsRemovedFromUserInfoAndQuery) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"postgresql://ann:s3cret@host:5432/db", "postgresql://ann@host:5432/db"},
      {"postgresql://ann:p@ss@host/db", "postgresql://ann@host/db"},
      {"postgresql://ann@host/db", "postgresql://ann@host/db"},
      {"postgresql:///db?host=/run/pg&password=x&user=ann", "postgresql:///db?host=/run/pg&user=ann"},
      {"postgresql:///db?password=x", "postgresql:///db"},
      {"sqlite:////tmp/a.db", "sqlite:////tmp/a.db"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, redacted] : cases) EXPECT_EQ(redact_password(url), redacted) << url;
}

TEST(ConnectionUrl, SqlitePathDropsTheSeparatingSlash) {
  EXPECT_EQ(sqlite_path_from_url("sqlite:///relative/a.db"), "relative/a.db");
  EXPECT_EQ(sqlite_path_from_url("sqlite:////abs/a.db"), "/abs/a.db");
  EXPECT_EQ(sqlite_path_from_url("sqlite://"), "");
  EXPECT_THROW((void)sqlite_path_from_url("postgresql://h/db"), ConfigurationError);
  EXPECT_THROW((void)sqlite_path_from_url("sqlite:a.db"), ConfigurationError);
}

}  // namespace
}  // namespace kelmarion::core
