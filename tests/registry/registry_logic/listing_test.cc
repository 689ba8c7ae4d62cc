/*
 * Tests the registry logic's two template listings: GetListVms, which returns detailed items
 * filtered by an optional search string, and ListVms, which returns id and name pairs. Before each
 * test the fixture commits two versions of ubuntu and one of win. Ids reduces a detailed listing
 * to its ids in listing order. The tests show that both listings are served from one cache, which
 * is filled on first use and emptied by a committed push or by InvalidateCache. Templates with no
 * name, and templates whose configuration cannot be read, are left out.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace registry_logic::testing {
namespace {

class ListingTest : public LogicTest {
 protected:
  void SetUp() override {
    LogicTest::SetUp();
    // DoPush returns an error value that is false on success, so each ASSERT_FALSE stops the test
    // at the first failed push.
    ASSERT_FALSE(DoPush("ubuntu", {.tag = "jammy", .name = "Ubuntu", .description = "server"}));
    ASSERT_FALSE(DoPush("ubuntu", {.tag = "noble", .name = "Ubuntu", .description = "beta build"}));
    ASSERT_FALSE(DoPush("win", {.tag = "11", .name = "Windows", .description = "desktop"}));
  }

  // On a lookup error this records a failure and returns an empty vector, so the caller's
  // comparison also fails instead of the test crashing on a missing value.
  std::vector<std::string> Ids(const std::optional<std::string>& search) {
    auto items = logic_->GetListVms(ctx_, search);
    EXPECT_TRUE(items.has_value()) << items.error().Message();
    std::vector<std::string> ids;
    for (const VMListItem& item : items.value_or(std::vector<VMListItem>{})) ids.push_back(item.Id);
    return ids;
  }
};

TEST_F(ListingTest, SearchMatchesNameTagOrDescription) {
  // Each case pairs a search value with the ids it should yield. Both nullopt and "" list
  // everything. Matching is on a substring, as "desk" finds "desktop" and "beta" finds "beta
  // build", and it is case-sensitive.
  const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> cases = {
      {std::nullopt, {"ubuntu", "win"}},
      {"", {"ubuntu", "win"}},
      {"Windows", {"win"}},   // name
      {"noble", {"ubuntu"}},  // tag of an older version too
      {"beta", {"ubuntu"}},   // description only
      {"desk", {"win"}},
      {"windows", {}},  // case-sensitive
      {"nothing", {}},
  };
  for (const auto& [search, want] : cases) {
    EXPECT_EQ(Ids(search), want) << search.value_or("<none>");
  }
}

TEST_F(ListingTest, ItemsCarryTheTemplateFacts) {
  auto items = logic_->GetListVms(ctx_, std::nullopt);
  ASSERT_TRUE(items.has_value());
  // ubuntu is the first item, in the same order the search cases above expect.
  const VMListItem& ubuntu = items->front();
  EXPECT_EQ(ubuntu.Name, "Ubuntu");
  // None of SetUp's pushes gives an arch, yet the item reports amd64.
  EXPECT_EQ(ubuntu.Arch, "amd64");
  EXPECT_GT(ubuntu.LastPush, 0);
  // The wire form lists id, name, size, arch, last_pull and last_push in that order and ends with
  // one newline. The two times are read back from the item, since they depend on the clock.
  EXPECT_EQ(json::Marshal(ubuntu),
            "{\"id\":\"ubuntu\",\"name\":\"Ubuntu\",\"size\":0,\"arch\":\"amd64\",\"last_pull\":" +
                std::to_string(ubuntu.LastPull) +
                ",\"last_push\":" + std::to_string(ubuntu.LastPush) + "}\n");
}

TEST_F(ListingTest, CachedUntilInvalidated) {
  // This first call fills the cache that ListVms on the next line reads as well.
  EXPECT_EQ(Ids(std::nullopt).size(), 2u);
  ASSERT_EQ((*logic_->ListVms(ctx_))->size(), 2u);
  ASSERT_FALSE(DoPush("zeta", {.tag = "1", .name = "Zeta"}));  // a commit empties the cache
  EXPECT_EQ(Ids(std::nullopt).size(), 3u);
  ASSERT_EQ((*logic_->ListVms(ctx_))->size(), 3u);

  // The late template is written straight to disk, around the logic, so nothing empties the cache.
  std::filesystem::create_directories(Path("vm_dir/late/0"));
  WriteFile("vm_dir/late/0/late.yaml", "name: Late\n");
  for (const char* file : {"tag", "images", "state_files"})
    WriteFile(std::string("vm_dir/late/0/") + file, "");
  // Only three: the disk now holds four templates, but the cached listing is what comes back.
  EXPECT_EQ(Ids(std::nullopt).size(), 3u);  // served from the cache
  EXPECT_EQ((*logic_->ListVms(ctx_))->size(), 3u);
  logic_->InvalidateCache();
  // After InvalidateCache both listings read the disk again and find late as the fourth template.
  EXPECT_EQ(Ids(std::nullopt).size(), 4u);
  EXPECT_EQ((*logic_->ListVms(ctx_))->size(), 4u);
}

TEST_F(ListingTest, TemplatesWithoutNameAreLeftOut) {
  // This is a template directory with no version at all. The upload below has not committed.
  // Neither has a name, so neither appears in either listing.
  std::filesystem::create_directories(Path("vm_dir/empty"));
  StartUpload("fresh");  // a first push still running: no committed version, no name
  EXPECT_EQ(Ids(std::nullopt), (std::vector<std::string>{"ubuntu", "win"}));
  auto simple = logic_->ListVms(ctx_);
  ASSERT_TRUE(simple.has_value());
  // ListVms gives one id and name pair per template, in the same order as the detailed listing.
  EXPECT_EQ(**simple, (VMList{{{"ubuntu", "Ubuntu"}}, {{"win", "Windows"}}}));
}

TEST_F(ListingTest, RunningUploadTakesPartWithWhatItHasWritten) {
  // The upload on win stays open for the rest of the test, while the listing is read.
  auto upload = StartUpload("win");
  EXPECT_EQ(Ids("rc"), std::vector<std::string>{});  // no tag, no configuration yet
  ASSERT_FALSE(upload->SetTag(ctx_, "12-rc"));
  // The tag just set on the running upload is visible only once the cache is emptied. After that,
  // win matches "rc" through it.
  logic_->InvalidateCache();
  EXPECT_EQ(Ids("rc"), std::vector<std::string>{"win"});
  // Once written and closed, the configuration inside the running upload adds its description to
  // what the search sees.
  auto config = upload->OpenFileForWriting(ctx_, "win.yaml");
  ASSERT_TRUE(config.has_value());
  const std::string text = "name: Windows\ndescription: preview\n";
  ASSERT_FALSE((*config)->Write(text.data(), text.size()));
  ASSERT_FALSE((*config)->Close());
  logic_->InvalidateCache();
  EXPECT_EQ(Ids("preview"), std::vector<std::string>{"win"});
}

TEST_F(ListingTest, UnreadableTemplatesAndVersionsAreLeftOutOfTheDetailedListing) {
  // win gets a second, readable version, so breaking its first version still leaves one good
  // version.
  ASSERT_FALSE(DoPush("win", {.tag = "12", .name = "Windows"}));
  ASSERT_FALSE(DoPush("bsd", {.tag = "14", .name = "BSD"}));
  // Without its tag file, version 0 of win cannot be read. bsd loses its only configuration, and
  // it is replaced by YAML that does not parse.
  std::filesystem::remove(Path("vm_dir/win/0/tag"));  // the older version of win is broken
  std::filesystem::remove(Path("vm_dir/bsd/0/bsd.yaml"));
  WriteFile("vm_dir/bsd/0/other.yaml", "name: [unclosed\n");  // bsd cannot be read at all
  logic_->InvalidateCache();
  auto items = logic_->GetListVms(ctx_, std::nullopt);
  ASSERT_TRUE(items.has_value()) << items.error().Message();
  std::vector<std::string> ids;
  for (const VMListItem& item : *items) ids.push_back(item.Id);
  // win stays listed through its good version, while bsd is dropped entirely.
  EXPECT_TRUE(std::ranges::find(ids, "win") != ids.end());
  EXPECT_TRUE(std::ranges::find(ids, "bsd") == ids.end());
  // "11" was the tag of win's broken version, and nothing else carries it.
  EXPECT_EQ(Ids("11"), std::vector<std::string>{});  // the broken version's tag is not searched
}

}  // namespace
}  // namespace registry_logic::testing
