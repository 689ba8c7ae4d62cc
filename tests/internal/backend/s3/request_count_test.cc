// How many S3 requests the registry operations make on a template as its history grows: a cost
// that follows the number of versions shows as a count that grows with it.
#include <gtest/gtest.h>

#include "internal/registry/metrics/metrics.h"
#include "registry/registry_logic/registry_logic.h"
#include "s3_fixture.h"
#include "testutil/push.h"

namespace registry_logic {
namespace {

// Every S3 request counted so far.
int Requests() {
  std::vector<prometheus::MetricFamily> families;
  internal::registry::metrics::BackendS3TotalRequests->Collect(families);
  double n = 0;
  for (const auto& family : families) {
    for (const auto& metric : family.Metrics) n += metric.Value;
  }
  return static_cast<int>(n);
}

class RequestCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = internal::backend::s3::testing::MakeS3Stores(
        internal::backend::s3::testing::TestConfig("count"));
    ASSERT_TRUE(s.vms);
    logic = std::make_unique<RegistryLogic>("s3", s.vms, s.images, s.stateFiles);
  }

  // A small push as the handlers make it: the check reads the template afresh and shares its
  // look-up with the in-progress check; the upload reads the template (cached by the check),
  // then builds the version.
  void Push(const std::string& id, const std::string& tag) {
    {
      const context::Context check = WithSharedLookups(ctx);
      logic->InvalidateCache();
      auto target = logic->GetPushTarget(check, id);
      ASSERT_TRUE(target.has_value()) << target.error().Message();
      auto answer = logic->CheckVersionCreationRequest(check, target->get(), tag, {}, {id + ".img"},
                                                       logic->UploadHeartbeat());
      ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    }
    ASSERT_TRUE(logic->GetPushTarget(ctx, id).has_value());
    ASSERT_FALSE(testutil::PushVersion(*logic, ctx, id, tag, "amd64",
                                       {{"vm_files", id + ".yaml", "name: " + id + "\n"},
                                        {"vm_files", "nvram", "n"},
                                        {"image_files", id + ".img", "image " + tag}}));
  }

  // Pushes versions until the template has n.
  void PushUpTo(const std::string& id, int n) {
    auto vm = s.vms->Get(ctx, id);
    int have = vm ? static_cast<int>((*vm)->Versions(ctx)->size()) : 0;
    for (int i = have; i < n; ++i) Push(id, "v" + std::to_string(i));
  }

  // The requests of fn.
  template <typename F>
  int Cost(F fn) {
    int before = Requests();
    fn();
    return Requests() - before;
  }

  int PushCost(const std::string& id, int version) {
    PushUpTo(id, version);
    return Cost([&] { Push(id, "v" + std::to_string(version)); });
  }

  int PullCost(const std::string& id) {
    return Cost([&] {
      auto version = logic->GetVersion(ctx, id, "", kNoNumber);
      ASSERT_TRUE(version.has_value()) << version.error().Message();
      for (const std::string& file : {version->ConfigFile, version->NvRamFile}) {
        EXPECT_TRUE(logic->GetDownloadPath(ctx, "vm_file", file, id, version->Number));
      }
      EXPECT_TRUE(logic->GetDownloadPath(ctx, "image_file", version->Images.at(0), "", -1));
      EXPECT_FALSE(logic->TouchLastPull(ctx, id, "", version->Number));
    });
  }

  int ListingCost() {
    logic->InvalidateCache();
    return Cost([&] {
      auto list = logic->GetListVms(ctx, std::nullopt);
      ASSERT_TRUE(list.has_value()) << list.error().Message();
    });
  }

  int RevertCost(const std::string& id, int versions, int reverted) {
    PushUpTo(id, versions);
    return Cost([&] { EXPECT_FALSE(logic->DeleteVersion(ctx, id, "", versions - reverted)); });
  }

  int DeleteCost(const std::string& id, int versions) {
    PushUpTo(id, versions);
    return Cost([&] { EXPECT_FALSE(logic->DeleteVmAndFiles(ctx, id)); });
  }

  context::Context ctx;
  internal::backend::s3::testing::S3Stores s;
  std::unique_ptr<RegistryLogic> logic;
};

// The bounds hold for any number of versions. The counts at 2 and at 12 versions must match,
// give or take the odd retried request: a cost per version would add ten or more.
constexpr int kPushRequests = 30;
constexpr int kPullRequests = 11;
constexpr int kSlack = 5;
// A detailed listing: the listing of the template set, then per template its own listing and
// the first reads of what its last push wrote.
constexpr int kListingPerTemplate = 5;
// A revert of R versions: a fixed part (the template, the retired records, the templates that
// may still list the released files) and a part per reverted version (its marker, its record,
// its objects deleted in one request, its released files and record).
constexpr int kRevertBase = 8;
constexpr int kRevertPerVersion = 9;

TEST_F(RequestCountTest, APushAndAPullCostTheSameAtVersion2AndAtVersion12) {
  int push2 = PushCost("t", 2);
  int pull2 = PullCost("t");
  int push12 = PushCost("t", 12);
  int pull12 = PullCost("t");
  RecordProperty("push_at_2", push2);
  RecordProperty("push_at_12", push12);
  RecordProperty("pull_at_2", pull2);
  RecordProperty("pull_at_12", pull12);
  EXPECT_LE(push12, push2 + kSlack);
  EXPECT_LE(push12, kPushRequests);
  EXPECT_LE(pull12, pull2 + kSlack);
  EXPECT_LE(pull12, kPullRequests);
}

// A detailed listing costs a few requests per template, however many versions each has: its
// listing, and the first reads of what the last push wrote (the newest configuration, its marker
// times, the template size that the push forgot). From the listing cache it costs nothing.
TEST_F(RequestCountTest, ADetailedListingCostsPerTemplateNotPerVersion) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  for (const std::string& id : ids) PushUpTo(id, 1);
  int shallow = ListingCost();
  for (const std::string& id : ids) PushUpTo(id, 8);
  int deep = ListingCost();
  RecordProperty("listing_1_version", shallow);
  RecordProperty("listing_8_versions", deep);
  EXPECT_LE(deep, shallow + kSlack);
  EXPECT_LE(deep, kListingPerTemplate * static_cast<int>(ids.size()) + 1);
  EXPECT_EQ(Cost([&] { ASSERT_TRUE(logic->GetListVms(ctx, std::nullopt).has_value()); }), 0);
}

// A revert costs what the reverted versions hold, not what stays.
TEST_F(RequestCountTest, ARevertCostsTheRevertedVersionsOnly) {
  int short_history = RevertCost("short", 3, 2);
  int long_history = RevertCost("long", 12, 2);
  RecordProperty("revert_2_of_3", short_history);
  RecordProperty("revert_2_of_12", long_history);
  EXPECT_LE(long_history, short_history + kSlack);
}

// A revert's cost grows with the versions it reverts, by a bounded amount each.
TEST_F(RequestCountTest, ARevertCostsABoundedAmountPerRevertedVersion) {
  for (int reverted : {1, 4}) {
    const std::string id = "r" + std::to_string(reverted);
    int cost = RevertCost(id, 6, reverted);
    RecordProperty("revert_" + std::to_string(reverted) + "_of_6", cost);
    EXPECT_LE(cost, kRevertBase + kRevertPerVersion * reverted) << reverted << " reverted";
  }
}

// The objects of a deleted template go in one request per thousand, not one each.
TEST_F(RequestCountTest, DeletingATemplateCostsTheSameAt2AndAt12Versions) {
  int small = DeleteCost("small", 2);
  int large = DeleteCost("large", 12);
  RecordProperty("delete_2_versions", small);
  RecordProperty("delete_12_versions", large);
  EXPECT_LE(large, small + kSlack);
}

}  // namespace
}  // namespace registry_logic
