/*
 * Exercises the S3 blob reader and writer against a live bucket, counting every request through a
 * Recorder installed as the client's transport. Each test gets a fresh unique bucket, and the
 * tests clear the counts after their own setup calls, so only the reader's or the writer's
 * requests are checked. The reader is tested for ranged GETs and seeking. The writer is tested for
 * choosing a single PUT or a multipart upload, for empty bodies, and for keeping the old object
 * unless Close finishes the body under a live context.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "internal/backend/s3/blob_reader.h"
#include "internal/backend/s3/blob_writer.h"
#include "platform/s3/config.h"
#include "s3_fixture.h"

namespace internal::backend::s3 {
namespace {

// Counts the requests that pass, by method, and those of multipart uploads ("POST uploadId"
// completes one, "DELETE uploadId" aborts one) by method too.
class Recorder : public ::s3::Middleware {
 public:
  // The request is counted before next runs, so it is counted even when sending it fails.
  errors::Result<int> RoundTrip(const ::s3::RequestLine& req, const ::s3::SendFunc& next) override {
    ++count[req.Method];
    // The second key counts only multipart requests, which carry uploadId in their query; a part
    // upload therefore counts under both "PUT" and "PUT uploadId".
    if (req.RawQuery.find("uploadId=") != std::string::npos) ++count[req.Method + " uploadId"];
    return next();
  }
  std::map<std::string, std::atomic<int>> count;
};

class BlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s3test::LoadEnv();
    ::s3::ClientOptions options;
    options.UsePathStyle = true;
    options.Transport = recorder;
    client = std::make_shared<::s3::Client>(*::s3::LoadDefaultConfig(), options);
    bucket = s3test::UniqueBucket("blob");
    ASSERT_FALSE(client->CreateBucket(ctx, bucket));
  }

  std::string Content(size_t n) {
    std::string s(n, '\0');
    // The letter pattern shifts every 4096 bytes, so a range read from the wrong offset shows up.
    // Byte 0 is 'a' and byte 1 is 'h'. Byte 4096 is 'v', since (28672 + 1) % 26 = 21, where
    // without the shift it would be 'u'.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
  }

  WriterConfig Writer(const std::string& key, bool save_empty = false) {
    return WriterConfig{
        client, bucket, key, kMinPartSize, 2, save_empty, std::chrono::milliseconds(600)};
  }

  context::Context ctx;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<::s3::Client> client;
  std::string bucket;
};

TEST_F(BlobTest, FiveMiBAreReadInThreeRangesAndSeekingIsLocal) {
  const std::string body = Content(5 << 20);
  ASSERT_FALSE(client->PutObject(ctx, bucket, "obj", body));
  recorder->count.clear();
  auto reader = NewBlobReader(ctx, {client, bucket, "obj", Downloader{}.BufferSize});
  ASSERT_TRUE(reader.has_value());
  std::string got;
  char buf[100000];
  for (;;) {
    auto n = (*reader)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == body);
  EXPECT_EQ(recorder->count["HEAD"], 1);
  EXPECT_EQ(recorder->count["GET"], 3);  // 2 MiB, 2 MiB, 1 MiB

  // Offsets from the end are taken against the object's size, 5 MiB = 5242880 bytes, so -10 lands
  // on 5242870 and the read after it returns only the last 10 bytes.
  EXPECT_EQ(*(*reader)->Seek(0, storage::Whence::kEnd), 5242880);
  EXPECT_EQ(*(*reader)->Seek(-10, storage::Whence::kEnd), 5242870);
  ASSERT_EQ(*(*reader)->Read(buf, 100), 10u);
  EXPECT_EQ(std::string(buf, 10), body.substr(5242870));
  // Positions past the end or before the start are refused, not clamped.
  EXPECT_FALSE((*reader)->Seek(1, storage::Whence::kEnd).has_value());
  EXPECT_FALSE((*reader)->Seek(-1, storage::Whence::kStart).has_value());
  ASSERT_FALSE((*reader)->Close());
  EXPECT_EQ((*reader)->Read(buf, 1).error().Message(), "read on closed reader");

  auto missing = NewBlobReader(ctx, {client, bucket, "none", 4096});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "object \"none\" doesnt exist");
}

TEST_F(BlobTest, LargeWritesGoUpInPartsAndSmallOnesInOnePut) {
  const std::string big = Content((12 << 20) + 5);
  BlobWriter w(ctx, Writer("big"));
  // The body is written in 1000003-byte pieces, so the writes never line up with a part boundary
  // and the last piece is short.
  for (size_t at = 0; at < big.size(); at += 1000003) {
    ASSERT_FALSE(w.Write(big.data() + at, std::min<size_t>(1000003, big.size() - at)));
  }
  ASSERT_FALSE(w.Close());
  EXPECT_TRUE(*client->GetObjectString(ctx, bucket, "big") == big);
  EXPECT_EQ(recorder->count["POST"], 2);  // create and complete

  recorder->count.clear();
  BlobWriter small(ctx, Writer("small"));
  ASSERT_FALSE(small.Write("abc", 3));
  ASSERT_FALSE(small.Close());
  EXPECT_EQ(*client->GetObjectString(ctx, bucket, "small"), "abc");
  // A body smaller than one part goes up in a single PUT, so no multipart create or complete is
  // sent.
  EXPECT_EQ(recorder->count["POST"], 0);
}

TEST_F(BlobTest, EmptyWriteKeepsAnExistingObjectAndFailsForAMissingOne) {
  ASSERT_FALSE(client->PutObject(ctx, bucket, "held", "content"));
  BlobWriter kept(ctx, Writer("held"));
  // A writer closed with nothing written and save_empty off puts nothing, reports Skipped, and
  // leaves the existing content.
  ASSERT_FALSE(kept.Close());
  EXPECT_TRUE(kept.Skipped());
  EXPECT_EQ(*client->GetObjectString(ctx, bucket, "held"), "content");

  BlobWriter missing(ctx, Writer("absent"));
  // The same empty Close on a missing key is an error and creates no object.
  EXPECT_TRUE(missing.Close());
  EXPECT_TRUE(::s3::IsNotFound(client->HeadObject(ctx, bucket, "absent").error()));

  // With save_empty set, the same empty Close stores a zero-length object.
  BlobWriter saved(ctx, Writer("empty", true));
  ASSERT_FALSE(saved.Close());
  EXPECT_EQ(*client->GetObjectString(ctx, bucket, "empty"), "");
}

TEST_F(BlobTest, AFailedUploadIsReportedAndLeavesTheOldObject) {
  ASSERT_FALSE(client->PutObject(ctx, bucket, "obj", "old"));
  auto [cancelled, cancel] = context::WithCancel(ctx);
  {
    BlobWriter w(cancelled, Writer("obj"));
    const std::string part = Content(kMinPartSize + 1);
    // The context is cancelled before a body larger than kMinPartSize is written, so the failure
    // already shows at Write, not only at Close.
    cancel();
    EXPECT_TRUE(w.Write(part.data(), part.size()));
    EXPECT_TRUE(w.Close());
  }
  EXPECT_EQ(*client->GetObjectString(ctx, bucket, "obj"), "old");
}

// A body is finished only by Close with a live context: a writer given up before Close (its
// source broke off) or closed after its context ended puts nothing and completes no upload.
TEST_F(BlobTest, AnUnfinishedBodyLeavesTheOldObject) {
  struct Case {
    const char* name;
    size_t size;
    bool close_after_cancel;  // else the writer is destroyed without Close
    int aborts;               // multipart uploads aborted
  };
  // 1000 bytes fit in one part, so no multipart upload is begun and none is aborted. 2 *
  // kMinPartSize + 1 bytes begin one, which must be aborted exactly once.
  const Case cases[] = {
      {"one part, given up", 1000, false, 0},
      {"several parts, given up", 2 * kMinPartSize + 1, false, 1},
      {"one part, context ended", 1000, true, 0},
      {"several parts, context ended", 2 * kMinPartSize + 1, true, 1},
  };
  const std::string body = Content(2 * kMinPartSize + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restores "old" and clears the counts after that PUT, so the checks below see only
    // this writer's requests.
    ASSERT_FALSE(client->PutObject(ctx, bucket, "obj", "old"));
    recorder->count.clear();
    {
      auto [live, cancel] = context::WithCancel(ctx);
      BlobWriter w(live, Writer("obj"));
      ASSERT_FALSE(w.Write(body.data(), c.size));
      if (c.close_after_cancel) {
        cancel();
        EXPECT_TRUE(w.Close());
      }
    }
    EXPECT_EQ(*client->GetObjectString(ctx, bucket, "obj"), "old");
    // Plain PUTs are all PUTs minus the part uploads; zero means no PutObject replaced the object.
    EXPECT_EQ(recorder->count["PUT"] - recorder->count["PUT uploadId"], 0);
    EXPECT_EQ(recorder->count["POST uploadId"], 0);
    EXPECT_EQ(recorder->count["DELETE uploadId"], c.aborts);
  }
}

}  // namespace
}  // namespace internal::backend::s3
