/*
 * Checks that NewBackend refuses settings outside their bounds, a null config and an empty bucket
 * name, each with an exact message, and that it sets up the bucket's lifecycle rule on a live S3
 * endpoint. LifecycleTest opens its own path-style client to inspect buckets and rules directly,
 * so what NewBackend did is seen from outside. Calls that return only an error are checked with
 * ASSERT_FALSE, because they return an empty error on success.
 */
#include "internal/backend/s3/backend.h"

#include <gtest/gtest.h>

#include "platform/s3/config.h"
#include "s3_fixture.h"

namespace internal::backend::s3 {
namespace {

using testing::TestConfig;

TEST(NewBackendTest, SettingsOutsideTheirBoundsAreRefused) {
  struct Case {
    const char* what;
    int64_t part;
    int concurrency;
    int buffer;
    const char* error;  // empty: accepted
  };
  // The message names both bounds. The cases one byte outside either bound expect it, and the
  // cases on 5242880 and 549755813 themselves expect acceptance.
  const char* part_error = "upload part size must be between 5242880 and 549755813";
  const Case cases[] = {
      {"part one below", 5242879, 2, 4096, part_error},
      {"part one above", 549755814, 2, 4096, part_error},
      {"concurrency 0", 5242880, 0, 4096, "upload concurrency must be at least 1"},
      {"buffer 4095", 5242880, 1, 4095, "download buffer size must be at least 4kb"},
      {"the bounds themselves", 5242880, 1, 4096, ""},
      {"upper part bound", 549755813, 1, 4096, ""},
  };
  s3test::LoadEnv();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config = TestConfig("bounds");
    config.Uploader = {c.part, c.concurrency};
    config.Downloader.BufferSize = c.buffer;
    auto backend = NewBackend(&config);
    // *c.error tests the first character, so an empty string marks the cases that must be
    // accepted.
    if (*c.error) {
      ASSERT_FALSE(backend.has_value());
      EXPECT_EQ(backend.error().Message(), c.error);
    } else {
      EXPECT_TRUE(backend.has_value()) << backend.error().Message();
    }
  }
  // These checks need no bounds table, only a missing config or a config with its bucket cleared.
  EXPECT_EQ(NewBackend(nullptr).error().Message(), "s3 config is nil");
  Config empty = TestConfig("bounds");
  empty.Bucket = "";
  EXPECT_EQ(NewBackend(&empty).error().Message(), "bucket name is empty");
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s3test::LoadEnv();
    auto loaded = ::s3::LoadDefaultConfig();
    ASSERT_TRUE(loaded.has_value());
    ::s3::ClientOptions options;
    options.UsePathStyle = true;
    client = std::make_shared<::s3::Client>(*loaded, options);
  }

  // The days of our rule in the bucket, 0 without it, and the IDs of all rules.
  std::pair<std::string, std::vector<std::string>> rules(const std::string& bucket) {
    // A failed read, such as on a bucket with no lifecycle configuration, yields an empty XML
    // string and no IDs.
    auto got = client->GetBucketLifecycle(ctx, bucket);
    if (!got) return {"", {}};
    std::string ours;
    std::vector<std::string> ids;
    for (const auto& r : *got) {
      ids.push_back(r.ID);
      if (r.ID == kLifecycleRuleID) ours = r.XML;
    }
    // The IDs are sorted so tests can compare them with a fixed vector, whatever order the server
    // lists them in.
    std::sort(ids.begin(), ids.end());
    return {ours, ids};
  }

  context::Context ctx;
  std::shared_ptr<::s3::Client> client;
};

TEST_F(LifecycleTest, MissingBucketIsCreatedWithTheRule) {
  Config config = TestConfig("created");
  // The bucket must not exist beforehand, so this test sees NewBackend create it; an empty
  // HeadBucket error afterwards means it now exists.
  ASSERT_TRUE(::s3::IsNotFound(client->HeadBucket(ctx, config.Bucket)));
  auto backend = NewBackend(&config);
  ASSERT_TRUE(backend.has_value()) << backend.error().Message();
  EXPECT_FALSE(client->HeadBucket(ctx, config.Bucket));
  auto [ours, ids] = rules(config.Bucket);
  // The rule's XML is searched for the one-day abort that comes with TestConfig's settings.
  EXPECT_NE(ours.find("<DaysAfterInitiation>1</DaysAfterInitiation>"), std::string::npos) << ours;
}

TEST_F(LifecycleTest, RuleIsKeptAsItIsAndRemovedWithDaysZeroWhileOtherRulesStay) {
  Config config = TestConfig("lifecycle");
  ASSERT_FALSE(client->CreateBucket(ctx, config.Bucket));
  const ::s3::LifecycleRule other{
      "Other",
      "<Rule><ID>Other</ID><Filter><Prefix>tmp/</Prefix></Filter>"
      "<Status>Enabled</Status><Expiration><Days>7</Days></Expiration></Rule>"};
  // The foreign rule "Other" is put first, to show that NewBackend adds its rule beside it rather
  // than replacing the configuration.
  ASSERT_FALSE(client->PutBucketLifecycle(ctx, config.Bucket, {other}));

  config.AbortIncompleteMultipartUploadDays = 3;
  ASSERT_TRUE(NewBackend(&config).has_value());
  auto [ours, ids] = rules(config.Bucket);
  EXPECT_NE(ours.find("<DaysAfterInitiation>3</DaysAfterInitiation>"), std::string::npos);
  EXPECT_EQ(ids, (std::vector<std::string>{kLifecycleRuleID, "Other"}));

  // Another number of days leaves the existing rule alone.
  config.AbortIncompleteMultipartUploadDays = 5;
  ASSERT_TRUE(NewBackend(&config).has_value());
  EXPECT_NE(rules(config.Bucket).first.find("<DaysAfterInitiation>3<"), std::string::npos);

  config.AbortIncompleteMultipartUploadDays = 0;
  ASSERT_TRUE(NewBackend(&config).has_value());
  std::tie(ours, ids) = rules(config.Bucket);
  EXPECT_EQ(ours, "");
  EXPECT_EQ(ids, (std::vector<std::string>{"Other"}));

  // Removing the last rule removes the configuration; with no rule, days 0 changes nothing.
  ASSERT_FALSE(ensureLifecycleRule(ctx, *client, config.Bucket, 2));
  ASSERT_FALSE(client->PutBucketLifecycle(ctx, config.Bucket,
                                          {{kLifecycleRuleID, rules(config.Bucket).first}}));
  ASSERT_FALSE(ensureLifecycleRule(ctx, *client, config.Bucket, 0));
  // With no rule left, the whole lifecycle configuration is gone, so reading it reports not found.
  EXPECT_TRUE(::s3::IsNotFound(client->GetBucketLifecycle(ctx, config.Bucket).error()));
  // A negative day count on a bucket without a configuration also returns no error.
  EXPECT_FALSE(ensureLifecycleRule(ctx, *client, config.Bucket, -1));
}

}  // namespace
}  // namespace internal::backend::s3
