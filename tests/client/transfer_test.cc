// The pieces of push and pull that decide what goes over the wire.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/digest.h"
#include "client/download.h"
#include "client/multipart_body.h"
#include "client/pull.h"
#include "client/push.h"
#include "platform/crypto/sha256.h"
#include "platform/http/multipart.h"

namespace client {
namespace {
namespace fs = std::filesystem;

// Each case gives the status, the .part's current length as offset, the Content-Range and
// Content-Length, and the expected start and total. Empty optionals mean PlaceBody must refuse the
// answer.
TEST(PlaceBody, ResumeAnswers) {
  struct Case {
    long status;
    int64_t offset;
    std::string content_range;
    int64_t content_length;
    std::optional<int64_t> start, total;
  } cases[] = {
      {200, 0, "", 1000, 0, 1000},    // a fresh download
      {200, 400, "", 1000, 0, 1000},  // range ignored: start over
      {206, 400, "bytes 400-999/1000", 600, 400, 1000},
      {206, 400, "bytes 400-999/*", 600, 400, -1},   // size unknown
      {206, 400, "bytes 0-999/1000", 1000, {}, {}},  // not where the .part ends
      {206, 400, "bytes 400-999", 600, {}, {}},      // malformed
      {206, 400, "", 600, {}, {}},
  };
  for (const Case& c : cases) {
    auto got = PlaceBody(c.status, c.offset, c.content_range, c.content_length);
    SCOPED_TRACE(c.content_range);
    // A refusal is an empty result. When the answer is accepted, a total of -1 stands for a "*"
    // size in Content-Range.
    ASSERT_EQ(got.has_value(), c.start.has_value());
    if (got) {
      EXPECT_EQ(got->start, *c.start);
      EXPECT_EQ(got->total, *c.total);
    }
  }
}

// Each test gets a fresh directory named after itself, with an images subdirectory. Anything left
// from an earlier run is removed first.
class Files : public testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(testing::TempDir()) /
          testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir);
    fs::create_directories(dir / "images");
  }
  // Writes data under dir and returns the full path, which parts and scans take as their file
  // location.
  std::string Write(const fs::path& rel, const std::string& data) {
    std::ofstream(dir / rel, std::ios::binary) << data;
    return (dir / rel).string();
  }
  fs::path dir;
};

// Wraps a value in an already-satisfied shared future, the form BodyPart takes for its digest, so
// reading never waits on it.
std::shared_future<errors::Result<std::string>> Ready(errors::Result<std::string> value) {
  std::promise<errors::Result<std::string>> p;
  p.set_value(std::move(value));
  return p.get_future().share();
}

TEST_F(Files, MultipartBodyReadsBackAsTheRegistryParsesIt) {
  std::string a = Write("a.img", std::string(300000, 'a'));
  const std::string digest = DigestField(crypto::Sha256Hex(std::string(300000, 'a')));
  Write("empty", "");
  // Four parts: a text field, a file with a digest, a part with neither path nor text, and an
  // empty file.
  std::vector<BodyPart> parts{
      {.field = "tag", .filename = "tag", .text = "v1"},
      {.field = "image_files",
       .filename = "a.img",
       .path = a,
       .size = 300000,
       .digest = Ready(digest)},
      {.field = "image_files", .filename = "held.img"},
      {.field = "vm_files", .filename = "empty", .path = (dir / "empty").string(), .size = 0},
  };
  std::vector<int64_t> seen(parts.size());
  // The callback adds up the bytes sent per part index, and only the file part is checked, at
  // 300000.
  MultipartBody body("B0undary", parts, [&](size_t i, int64_t n) { seen[i] += n; });
  // The declared length is what is read, in pieces as small as the transport asks for.
  struct Counting : http::Reader {
    MultipartBody& inner;
    int64_t n = 0;
    explicit Counting(MultipartBody& b) : inner(b) {}
    errors::Result<size_t> Read(char* buf, size_t want) override {
      // Each read is capped at 7777 bytes, so parts and boundaries must carry across many small
      // reads.
      auto got = inner.Read(buf, std::min<size_t>(want, 7777));
      if (got) n += static_cast<int64_t>(*got);
      return got;
    }
  } counting(body);
  http::MultipartReader reader(counting, "B0undary");
  std::vector<std::tuple<std::string, std::string, size_t, std::string>> got;
  while (true) {
    auto part = reader.NextPart();
    ASSERT_TRUE(part) << part.error().Message();
    if (*part == nullptr) break;
    std::string content;
    char buf[65536];
    for (;;) {
      auto n = (*part)->Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      content.append(buf, *n);
    }
    got.emplace_back((*part)->FormName(), (*part)->FileName(), content.size(),
                     (*part)->Header().Get("Content-Digest"));
  }
  // The bytes read add up to Length, so the declared length matches what the body streams.
  EXPECT_EQ(counting.n, body.Length());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], std::make_tuple("tag", "tag", size_t{2}, ""));
  EXPECT_EQ(got[1], std::make_tuple("image_files", "a.img", size_t{300000}, digest));
  // A part with no path or text arrives empty, and without a digest it carries no Content-Digest
  // header.
  EXPECT_EQ(got[2], std::make_tuple("image_files", "held.img", size_t{0}, ""));
  EXPECT_EQ(got[3], std::make_tuple("vm_files", "empty", size_t{0}, ""));
  EXPECT_EQ(seen[1], 300000);
}

// A digest future that holds an error must make Read return that error instead of ending the body.
TEST_F(Files, MultipartBodyFailsWhenADigestCannotBeMade) {
  std::string a = Write("a.img", "abc");
  MultipartBody body("B", {{.field = "vm_files", .filename = "x", .text = "x"},
                           {.field = "image_files",
                            .filename = "a.img",
                            .path = a,
                            .size = 3,
                            .digest = Ready(std::unexpected(errors::New("read a.img: gone")))}});
  char buf[4096];
  errors::Error failure;
  // Up to 100 reads of 4096 bytes is far more than this small body needs. A clean end of the body
  // trips the assertion below instead of the loop running out.
  for (int i = 0; i < 100 && !failure; ++i) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) failure = n.error();
    // A zero-length read would mean the body ended without reporting the digest failure.
    ASSERT_TRUE(!n || *n > 0) << "the body ended without its digest";
  }
  EXPECT_EQ(failure.Message(), "read a.img: gone");
}

// The expectations are: top-level files except dotfiles become vm_files, and images come from
// images/ sorted by name with .part files skipped. The scan fails without ubuntu.yaml or when the
// directory does not exist.
TEST_F(Files, ScanTemplateDir) {
  Write("ubuntu.yaml", "name: U\n");
  Write("nvram", "n");
  Write(".hidden", "h");
  Write("images/b.img", "bb");
  Write("images/a.img", "a");
  Write("images/c.img.part", "half");
  auto t = ScanTemplateDir(dir.string());
  ASSERT_TRUE(t) << t.error().Message();
  auto names = [](const std::vector<LocalFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.name);
    return out;
  };
  EXPECT_EQ(names(t->vm_files), (std::vector<std::string>{"nvram", "ubuntu.yaml"}));
  EXPECT_EQ(names(t->images), (std::vector<std::string>{"a.img", "b.img"}));
  EXPECT_EQ(t->images[1].size, 2);
  EXPECT_TRUE(t->state_files.empty());
  fs::remove(dir / "ubuntu.yaml");
  EXPECT_FALSE(ScanTemplateDir(dir.string()));  // no configuration
  EXPECT_FALSE(ScanTemplateDir((dir / "nosuch").string()));
}

// The size callback counts its calls in asked, which shows when the remote size is consulted.
TEST_F(Files, AlreadyPresent) {
  auto ctx = context::Background();
  std::string path = Write("images/a.img", "abc");
  std::string right = crypto::Sha256Hex("abc"), wrong = crypto::Sha256Hex("abd");
  int asked = 0;
  auto size = [&](int64_t n) {
    return [&asked, n]() -> errors::Result<int64_t> {
      ++asked;
      return n;
    };
  };
  // With a digest, the file's hash alone decides, so the size of 99 is never asked for.
  EXPECT_TRUE(*AlreadyPresent(ctx, path, right, true, size(99)));
  EXPECT_FALSE(*AlreadyPresent(ctx, path, wrong, true, size(3)));
  EXPECT_EQ(asked, 0);  // a known digest decides alone
  // Without a digest, the file counts as present when its size of 3 matches. Passing false in
  // place of true makes that size match count for nothing.
  EXPECT_TRUE(*AlreadyPresent(ctx, path, "", true, size(3)));
  EXPECT_FALSE(*AlreadyPresent(ctx, path, "", true, size(4)));
  EXPECT_FALSE(*AlreadyPresent(ctx, path, "", false, size(3)));  // a version's own file
  // A missing file is reported as not present, not as an error.
  EXPECT_FALSE(*AlreadyPresent(ctx, path + ".missing", right, true, size(3)));
}

// The value doubles with each attempt (attempt 0 gives 1, attempt 3 gives 8), and attempt 30 is
// capped at 16.
TEST(BusyBackoff, DoublesUpToACap) {
  EXPECT_EQ(BusyBackoff(0).count(), 1);
  EXPECT_EQ(BusyBackoff(3).count(), 8);
  EXPECT_EQ(BusyBackoff(30).count(), 16);
}

}  // namespace
}  // namespace client
