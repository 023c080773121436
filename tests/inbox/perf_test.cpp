// A keyed post found by the 64-bit prefix of its key on SQLite (see
// sql::key_prefix_column): PostgreSQL keeps the keys' unique index, so this
// is SQLite's alone.
#include <gtest/gtest.h>

#include <memory>

#include "inbox/store/sql.h"
#include "inbox/store/store.h"
#include "inbox/text/digest.h"
#include "tests/inbox/incoming.h"
#include "tests/support/temp_dir.h"

namespace {

inbox::Incoming keyed(const std::string& title, const std::string& key) {
  inbox::Incoming in = testsupport::incoming(title);
  in.key = inbox::sha256_hex(key);
  in.digest = in.base_digest = inbox::sha256_hex(title);
  return in;
}

TEST(PostKeyPrefix, IsTheKeysFirstSixtyFourBitsAndNeverZero) {
  const struct {
    std::string key;
    int64_t prefix;
  } cases[] = {
      {"", 0},
      {std::string(64, '0'), 1},  // 0 stands for no key
      {"0000000000000001" + std::string(48, 'f'), 1},
      {"00000000000000ff" + std::string(48, '0'), 255},
      {std::string(64, 'f'), -1},
      {"8000000000000000" + std::string(48, '0'), INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(inbox::sql::key_prefix(c.key), c.prefix) << c.key;
}

// Two keys of one prefix (made so here: no two SHA-256 are known to share
// 64 bits) stay two reports, each found again by its own whole key.
TEST(PostKeyPrefix, TwoKeysOfOnePrefixStayTwoReports) {
  testsupport::TempDir dir("perf");
  const std::unique_ptr<inbox::Store> store = inbox::open_store((dir.path() / "r.db").string());
  const inbox::Incoming a = keyed("first", "key a");
  inbox::Incoming b = keyed("second", "key b");
  const inbox::AddResult first = store->add_all({a});
  ASSERT_TRUE(first.committed) << first.error;
  store->write([&](inbox::Session& s) {
    s.exec("UPDATE reports SET post_key_prefix = ? WHERE id = ?", {inbox::sql::key_prefix(b.key), *first.ids[0]});
  });
  const inbox::AddResult second = store->add_all({b});
  ASSERT_TRUE(second.committed) << second.error;
  ASSERT_TRUE(second.ids[0]);
  EXPECT_NE(*second.ids[0], *first.ids[0]);
  EXPECT_FALSE(second.key_taken[0]);
  b.received = "2026-12-21T00:00:05Z";
  const inbox::AddResult again = store->add_all({b});
  ASSERT_TRUE(again.committed) << again.error;
  EXPECT_EQ(again.ids, second.ids);
  inbox::Incoming other = b;
  other.digest = other.base_digest = inbox::sha256_hex("another document");
  const inbox::AddResult taken = store->add_all({other});
  ASSERT_TRUE(taken.committed) << taken.error;
  EXPECT_EQ(taken.key_taken, std::vector<bool>{true});
  std::string count;
  store->read([&](inbox::Session& s) { count = s.query("SELECT count(*) FROM reports")[0][0]; });
  EXPECT_EQ(count, "2");
}

}  // namespace
