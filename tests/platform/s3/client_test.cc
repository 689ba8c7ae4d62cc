/*
 * Runs the S3 client against a live store named by the test environment. Each fixture test loads
 * the default configuration, makes a path-style client and creates a bucket. The tests put,
 * inspect, range-read, list and delete objects, delete keys in batches, read error details,
 * round-trip lifecycle rules, run multipart uploads and stop on a cancelled context. A last test
 * writes shared credentials and config files to a temporary directory and checks which source wins
 * as environment variables are set.
 */
#include "platform/s3/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/s3/config.h"
#include "testutil/s3_env.h"

namespace s3 {
namespace {

// Path style puts the bucket in the request path instead of the host name.
ClientOptions pathStyle() {
  ClientOptions o;
  o.UsePathStyle = true;
  return o;
}

class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    s3test::LoadEnv();
    auto config = LoadDefaultConfig();
    ASSERT_TRUE(config.has_value()) << config.error().Message();
    client = std::make_unique<Client>(*config, pathStyle());
    bucket = s3test::UniqueBucket("client");
    // Every fixture test starts with this bucket in place; a failure here stops the test.
    errors::Error err = client->CreateBucket(ctx, bucket);
    ASSERT_FALSE(err) << err.Message();
  }

  context::Context ctx;
  std::unique_ptr<Client> client;
  std::string bucket;
};

// Gives the S3 error detail carried by err, or null when it carries none.
const Error* s3Error(const errors::Error& err) { return errors::As<Error>(err); }

TEST_F(ClientTest, ObjectsArePutReadInRangesListedAndDeleted) {
  std::string body(300000, 'x');
  // One marked byte lets a range read be checked by position: the inclusive range 1230 to 1239 is
  // ten bytes, with the mark fifth.
  body[1234] = 'A';
  // Keys with characters that the signature must see encoded exactly once.
  const std::string key = "dir/a b+c=d&e~f:1.img";
  ASSERT_FALSE(client->PutObject(ctx, bucket, key, body));
  ASSERT_FALSE(client->PutObject(ctx, bucket, "dir/empty", ""));
  ASSERT_FALSE(client->PutObject(ctx, bucket, "dirx/other", "o"));

  auto head = client->HeadObject(ctx, bucket, key);
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(head->ContentLength, 300000);
  ASSERT_TRUE(head->LastModified.has_value());
  // Compared with the local clock within five minutes, which leaves room for clock skew with the
  // store.
  EXPECT_LT(std::chrono::abs(*head->LastModified - std::chrono::system_clock::now()),
            std::chrono::minutes(5));
  EXPECT_FALSE(head->ETag.empty());

  std::string got;
  // Called for each received chunk; returning an empty error lets the read go on.
  Sink sink = [&](const char* p, size_t n) {
    got.append(p, n);
    return errors::Error();
  };
  ASSERT_TRUE(client->GetObject(ctx, bucket, key, sink, std::make_pair(1230, 1239)).has_value());
  EXPECT_EQ(got, "xxxxAxxxxx");
  EXPECT_EQ(*client->GetObjectString(ctx, bucket, key), body);
  EXPECT_EQ(*client->GetObjectString(ctx, bucket, "dir/empty"), "");

  // The "dir/" prefix leaves out "dirx/other", and keys come back in byte order, so the spaced key
  // sorts before "dir/empty".
  auto listed = client->ListAll(ctx, bucket, "dir/");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Key, key);
  EXPECT_EQ((*listed)[0].Size, 300000);
  // A listing names each object's version as a read of it does.
  EXPECT_EQ((*listed)[0].ETag, head->ETag);
  EXPECT_FALSE((*listed)[0].LastModified.empty());
  EXPECT_EQ((*listed)[1].Key, "dir/empty");
  ASSERT_FALSE(client->PutObject(ctx, bucket, "dir/sub/a", "a"));
  ASSERT_FALSE(client->PutObject(ctx, bucket, "dir/sub/b", "b"));
  // With "/" as delimiter only the folder-like prefix is reported, not the two direct objects. The
  // sub objects are deleted afterwards so the later count stays right.
  EXPECT_EQ(*client->ListCommonPrefixes(ctx, bucket, "dir/", "/"),
            std::vector<std::string>{"dir/sub/"});
  ASSERT_FALSE(client->DeleteObject(ctx, bucket, "dir/sub/a"));
  ASSERT_FALSE(client->DeleteObject(ctx, bucket, "dir/sub/b"));

  ASSERT_FALSE(client->DeleteObject(ctx, bucket, key));
  EXPECT_FALSE(client->DeleteObject(ctx, bucket, key));  // a missing object deletes fine
  EXPECT_EQ(client->ListAll(ctx, bucket, "dir/")->size(), 1u);
}

// Keys beyond one request's limit, names that need escaping in the body and keys that do not
// exist: all go, and nothing else does.
TEST_F(ClientTest, DeleteObjectsRemovesManyKeysInBatches) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < kMaxDeleteKeys + 5; ++i) keys.push_back("many/" + std::to_string(i));
  // Only the last seven keys exist: two fall inside the first kMaxDeleteKeys and five beyond it.
  // Both sides of the one-request limit therefore hold real objects as well as missing keys.
  for (size_t i = kMaxDeleteKeys - 2; i < keys.size(); ++i) {
    ASSERT_FALSE(client->PutObject(ctx, bucket, keys[i], "x"));
  }
  const std::string odd = "many/a&b<c>\"d'e f";
  ASSERT_FALSE(client->PutObject(ctx, bucket, odd, "x"));
  ASSERT_FALSE(client->PutObject(ctx, bucket, "kept", "x"));
  // Its ampersand, angle brackets and quotes must be escaped in the request body.
  keys.push_back(odd);
  errors::Error err = client->DeleteObjects(ctx, bucket, keys);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(client->ListAll(ctx, bucket, "many/")->empty());
  EXPECT_EQ(client->ListAll(ctx, bucket, "")->size(), 1u);
  // An empty key list is not an error, but a missing bucket is.
  EXPECT_FALSE(client->DeleteObjects(ctx, bucket, {}));
  EXPECT_TRUE(client->DeleteObjects(ctx, "no-such-bucket-" + bucket, {"k"}));
}

TEST_F(ClientTest, ErrorsCarryStatusAndCode) {
  auto head = client->HeadObject(ctx, bucket, "missing");
  ASSERT_FALSE(head.has_value());
  ASSERT_NE(s3Error(head.error()), nullptr);
  // A HEAD reply has no body, yet the status still comes through and IsNotFound recognises it.
  EXPECT_EQ(s3Error(head.error())->StatusCode, 404);
  EXPECT_TRUE(IsNotFound(head.error()));

  auto get = client->GetObjectString(ctx, bucket, "missing");
  ASSERT_FALSE(get.has_value());
  // A GET carries the store's error code from the response body.
  EXPECT_EQ(s3Error(get.error())->Code, "NoSuchKey");

  errors::Error bucket_err = client->HeadBucket(ctx, bucket + "-none");
  ASSERT_TRUE(bucket_err);
  EXPECT_EQ(s3Error(bucket_err)->StatusCode, 404);
  EXPECT_FALSE(client->HeadBucket(ctx, bucket));

  auto list = client->ListObjectsV2(ctx, bucket + "-none", "");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(s3Error(list.error())->Code, "NoSuchBucket");

  // Wrong keys are refused by the store, which shows the requests are really signed.
  Config bad = *LoadDefaultConfig();
  bad.Creds.SecretAccessKey = "wrong";
  Client unsigned_client(bad, pathStyle());
  errors::Error denied = unsigned_client.PutObject(ctx, bucket, "k", "v");
  ASSERT_TRUE(denied);
  EXPECT_EQ(s3Error(denied)->StatusCode, 403);
}

TEST_F(ClientTest, LifecycleRulesRoundTripAndMissingConfigurationIsNotFound) {
  auto none = client->GetBucketLifecycle(ctx, bucket);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(s3Error(none.error())->Code, "NoSuchLifecycleConfiguration");
  // A missing lifecycle configuration counts as not found, as a missing object does.
  EXPECT_TRUE(IsNotFound(none.error()));

  std::vector<LifecycleRule> rules = {
      {"A",
       "<Rule><ID>A</ID><Filter><Prefix>tmp/</Prefix></Filter><Status>Enabled</Status>"
       "<Expiration><Days>3</Days></Expiration></Rule>"},
      {"B",
       "<Rule><ID>B</ID><Filter></Filter><Status>Enabled</Status>"
       "<AbortIncompleteMultipartUpload><DaysAfterInitiation>2</DaysAfterInitiation>"
       "</AbortIncompleteMultipartUpload></Rule>"}};
  ASSERT_FALSE(client->PutBucketLifecycle(ctx, bucket, rules));
  auto got = client->GetBucketLifecycle(ctx, bucket);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "A");
  EXPECT_NE((*got)[0].XML.find("<Days>3</Days>"), std::string::npos);
  // Rules read back can be written back unchanged.
  ASSERT_FALSE(client->PutBucketLifecycle(ctx, bucket, {(*got)[1]}));
  EXPECT_EQ(client->GetBucketLifecycle(ctx, bucket)->size(), 1u);
  ASSERT_FALSE(client->DeleteBucketLifecycle(ctx, bucket));
  EXPECT_FALSE(client->GetBucketLifecycle(ctx, bucket).has_value());
}

TEST_F(ClientTest, MultipartUploadCompletesAndAbortDiscards) {
  // The first part is 5 MiB, 5242880 bytes, the smallest size S3 accepts for a part that is not
  // last, so the object ends up 5242884 bytes.
  const std::string part1(5 << 20, 'a');
  const std::string part2 = "tail";
  auto id = client->CreateMultipartUpload(ctx, bucket, "big");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto e1 = client->UploadPart(ctx, bucket, "big", *id, 1, part1);
  auto e2 = client->UploadPart(ctx, bucket, "big", *id, 2, part2);
  ASSERT_TRUE(e1.has_value() && e2.has_value());
  // Parts are listed by number together with the ETag each upload returned.
  ASSERT_FALSE(client->CompleteMultipartUpload(ctx, bucket, "big", *id, {{1, *e1}, {2, *e2}}));
  EXPECT_EQ(client->HeadObject(ctx, bucket, "big")->ContentLength, (5 << 20) + 4);

  auto aborted = client->CreateMultipartUpload(ctx, bucket, "gone");
  ASSERT_TRUE(aborted.has_value());
  ASSERT_TRUE(client->UploadPart(ctx, bucket, "gone", *aborted, 1, "x").has_value());
  ASSERT_FALSE(client->AbortMultipartUpload(ctx, bucket, "gone", *aborted));
  // An aborted upload leaves no object behind.
  EXPECT_TRUE(IsNotFound(client->HeadObject(ctx, bucket, "gone").error()));
}

TEST_F(ClientTest, CancelledContextStopsARequest) {
  auto [cancelled, cancel] = context::WithCancel(ctx);
  // Cancelled before the call, so PutObject must fail with an error matching context::Canceled.
  cancel();
  errors::Error err = client->PutObject(cancelled, bucket, "k", "v");
  EXPECT_TRUE(errors::Is(err, context::Canceled)) << err.Message();
}

// The shared files and the environment, with the precedence the client documents.
TEST(ConfigTest, EnvironmentComesBeforeProfileFiles) {
  // A directory named by process id keeps parallel runs apart.
  std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                    "/s3-config-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/credentials") << "[default]\naws_access_key_id = D\naws_secret_access_key"
                                         " = DS\n[work]\naws_access_key_id=W\n"
                                         "aws_secret_access_key=WS\naws_session_token=WT\n";
  std::ofstream(dir + "/config") << "[profile work]\nregion = eu-west-3\n"
                                    "endpoint_url = http://127.0.0.1:9/\n";
  // Clearing every variable the loader reads makes the two files the only source at first.
  for (const char* name :
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION",
        "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_PROFILE"}) {
    ::unsetenv(name);
  }
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (dir + "/credentials").c_str(), 1);
  ::setenv("AWS_CONFIG_FILE", (dir + "/config").c_str(), 1);

  auto c = LoadDefaultConfig();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Creds.AccessKeyId, "D");
  // The default profile has no region in the config file, so the fallback us-east-1 applies and no
  // endpoint is set.
  EXPECT_EQ(c->Region, "us-east-1");
  EXPECT_EQ(c->Endpoint, "");

  ::setenv("AWS_PROFILE", "work", 1);
  c = LoadDefaultConfig();
  EXPECT_EQ(c->Creds.AccessKeyId, "W");
  EXPECT_EQ(c->Creds.SessionToken, "WT");
  EXPECT_EQ(c->Region, "eu-west-3");
  // The config file names the profile as "profile work", and the endpoint loses its trailing
  // slash.
  EXPECT_EQ(c->Endpoint, "http://127.0.0.1:9");

  ::setenv("AWS_ACCESS_KEY_ID", "E", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "ES", 1);
  ::setenv("AWS_DEFAULT_REGION", "ap-south-1", 1);
  ::setenv("AWS_ENDPOINT_URL", "http://a", 1);
  ::setenv("AWS_ENDPOINT_URL_S3", "http://b", 1);
  c = LoadDefaultConfig();
  EXPECT_EQ(c->Creds.AccessKeyId, "E");
  // Environment keys replace the profile's whole credential set, so its session token is dropped.
  // AWS_DEFAULT_REGION serves when AWS_REGION is unset, and AWS_ENDPOINT_URL_S3 wins over
  // AWS_ENDPOINT_URL.
  EXPECT_EQ(c->Creds.SessionToken, "");
  EXPECT_EQ(c->Region, "ap-south-1");
  EXPECT_EQ(c->Endpoint, "http://b");

  ::setenv("AWS_PROFILE", "nobody", 1);
  ::unsetenv("AWS_ACCESS_KEY_ID");
  // A profile found in neither file, with no access key in the environment, makes loading fail
  // even though a secret is still set.
  EXPECT_FALSE(LoadDefaultConfig().has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace s3
