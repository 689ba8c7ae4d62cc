/*
 * Tests the expiring object cache and the size cache of the data-access layer. RegCache reads its
 * clock through an injected function, so the tests move time by changing a captured variable.
 * Entries are typed, and a zero or negative lifetime never expires. A generation passed to
 * InsertObject lets an insert computed before an Invalidate be dropped. sizeCacher serves a size
 * only while the modification time given on the read equals, to the nanosecond, the one given when
 * the size was stored.
 */
#include "registry/backend/dao/reg_cache.h"

#include <gtest/gtest.h>

#include "registry/backend/dao/size_cacher.h"

namespace dao {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(RegCacheTest, LifetimesExpireExactlyAfterTheirEnd) {
  storage::Time now(seconds(1000));
  RegCache cache([&] { return now; });
  auto forever = std::make_shared<const std::string>("forever");
  cache.InsertObject("forever", forever, nanoseconds(0));
  cache.InsertObject("negative", std::make_shared<const int>(1), seconds(-1));
  cache.InsertObject("short", std::make_shared<const int>(2), seconds(30));

  // An entry is still served at exactly its insert time plus its lifetime (1000 s + 30 s), and is
  // gone one nanosecond later.
  now += seconds(30);
  EXPECT_EQ(cache.GetObject<std::string>("forever"), forever);  // the same object, shared
  ASSERT_NE(cache.GetObject<int>("short"), nullptr);
  now += nanoseconds(1);
  EXPECT_EQ(cache.GetObject<int>("short"), nullptr);
  cache.InsertObject("short", std::make_shared<const int>(3), seconds(30));  // a fresh entry
  EXPECT_EQ(*cache.GetObject<int>("short"), 3);

  now += hours(24 * 365 * 100);
  EXPECT_NE(cache.GetObject<std::string>("forever"), nullptr);
  EXPECT_NE(cache.GetObject<int>("negative"), nullptr);
  // A lookup whose type differs from the stored one misses rather than converting.
  EXPECT_EQ(cache.GetObject<int>("forever"), nullptr);  // stored with another type
  EXPECT_EQ(cache.GetObject<int>("missing"), nullptr);
  cache.Invalidate();
  EXPECT_EQ(cache.GetObject<std::string>("forever"), nullptr);
}

// An object computed from what the store held before an Invalidate would bring back what the
// emptying was for.
TEST(RegCacheTest, AnObjectComputedBeforeAnInvalidateIsNotStoredAfterIt) {
  RegCache cache;
  const uint64_t before = cache.Generation();
  cache.Invalidate();
  // The generation read before Invalidate no longer matches, so this insert is discarded.
  cache.InsertObject("stale", std::make_shared<const int>(1), seconds(30), before);
  EXPECT_EQ(cache.GetObject<int>("stale"), nullptr);
  cache.InsertObject("fresh", std::make_shared<const int>(2), seconds(30), cache.Generation());
  EXPECT_NE(cache.GetObject<int>("fresh"), nullptr);
}

TEST(SizeCacherTest, ServesOnlyWhileTheLastChangeIsExactlyTheSame) {
  const storage::Time t(seconds(500));
  struct Case {
    const char* name;
    int64_t size;
    storage::Time recorded, asked;
    int64_t want;
  } cases[] = {
      {"same time", 10, t, t, 10},
      {"one nanosecond later", 10, t, t + nanoseconds(1), 0},
      {"one nanosecond earlier", 10, t, t - nanoseconds(1), 0},
      {"size zero is a miss", 0, t, t, 0},
      {"both unreadable", 10, storage::kZeroTime, storage::kZeroTime, 10},
      {"unreadable now", 10, t, storage::kZeroTime, 0},
  };
  // A stored size of zero is never served, and two zero times count as equal, so an unreadable
  // time still matches an unreadable time.
  for (const Case& c : cases) {
    sizeCacher cacher;
    cacher.setCachedVersionSize("abc12", c.size, [&] { return c.recorded; });
    cacher.setCachedTemplateSize("abc", c.size, [&] { return c.recorded; });
    EXPECT_EQ(cacher.getCachedVersionSize("abc12", [&] { return c.asked; }), c.want) << c.name;
    EXPECT_EQ(cacher.getCachedTemplateSize("abc", [&] { return c.asked; }), c.want) << c.name;
  }
  sizeCacher cacher;
  EXPECT_EQ(cacher.getCachedVersionSize("abc12", [&] { return t; }), 0);
  // versionKey joins name and number with no separator: abc and 12 give abc12.
  EXPECT_EQ(versionKey("abc", 12), "abc12");
}

}  // namespace
}  // namespace dao
