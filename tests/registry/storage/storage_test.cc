/*
 * Unit tests for the storage name and path checks, the buffered Copy and the conversion of times
 * to Unix seconds. Names are checked both as single path elements and against the names the store
 * keeps for its own files. Copy is driven by a reader that returns few bytes per call, to show
 * that Copy gathers reads into large writes and asks for large reads, and by an already-cancelled
 * context.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "registry/storage/errors.h"
#include "registry/storage/names.h"
#include "registry/storage/stream.h"
#include "registry/storage/time.h"

namespace storage {
namespace {

// Only the exact names "." and ".." are refused, so "..a" and "a.." pass; for each refused name,
// the InvalidNameError records the name exactly as given.
TEST(NameTest, AcceptsSinglePathElementsOnly) {
  for (std::string good : {"a", "vm-1.2", "..a", "a..", ".hidden", "x y", "名前"}) {
    EXPECT_FALSE(CheckName(good)) << good;
  }
  for (std::string bad :
       std::vector<std::string>{"", ".", "..", "a/b", "/a", "a\\b", std::string("a\0", 2)}) {
    errors::Error err = CheckName(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(errors::As<InvalidNameError>(err)->Name, bad);
  }
  EXPECT_FALSE(CheckPath("t/0/nvram"));
  // CheckPath allows empty segments and a trailing slash but refuses "." and ".." segments,
  // including in backslash form.
  EXPECT_FALSE(CheckPath("t//0/"));
  for (const char* bad : {"", "/", "t/../x", "../x", "t/./x", "t\\..\\x"}) {
    EXPECT_TRUE(CheckPath(bad)) << bad;
  }
}

// Client-chosen names never take the place of the store's own files.
TEST(NameTest, ClientNamesStayApartFromTheStoresOwn) {
  // Template ids may reuse names such as "tags" or "images", but a leading dot, the reserved names
  // arch, size.cache and tmpsize_*, path separators and control characters are refused.
  for (const char* id : {"abc", "a.b", "a b", "a..", "tags", "images", "x.upload", "archive"}) {
    EXPECT_FALSE(CheckTemplateId(id)) << id;
  }
  for (const char* id : {"", "..", "a/b", ".t", "..a", "arch", "size.cache", "tmpsize_1", "a\nb",
                         "tab\there", "del\x7f"}) {
    EXPECT_NE(errors::As<InvalidNameError>(CheckTemplateId(id)), nullptr) << id;
  }

  // Usable anywhere; usable in the shared stores only; refused everywhere.
  for (std::string name : {"disk.img", "t.yaml", "nvram", "a..b"}) {
    EXPECT_FALSE(CheckFileName(name, FileKind::kVersionFile)) << name;
    EXPECT_FALSE(CheckFileName(name, FileKind::kSharedFile)) << name;
  }
  // The store's own names are refused inside a version but allowed in the shared stores.
  for (std::string name : {".hidden", "arch", "size.cache", "tmpsize_x", "tag", "images",
                           "state_files", "last_pull", "last_push", "upload"}) {
    EXPECT_TRUE(CheckFileName(name, FileKind::kVersionFile)) << name;
    EXPECT_FALSE(CheckFileName(name, FileKind::kSharedFile)) << name;
  }
  // The ".upload" suffix, control characters and path forms are refused in both kinds of file.
  for (std::string name :
       {"disk.img.upload", ".upload", "a\nb", "tab\there", "del\x7f", "..", "a/b", ""}) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_NE(errors::As<InvalidNameError>(CheckFileName(name, FileKind::kVersionFile)), nullptr);
    EXPECT_NE(errors::As<InvalidNameError>(CheckFileName(name, FileKind::kSharedFile)), nullptr);
  }
}

// Hands out its content a few bytes (piece) at a time and notes the smallest read asked for.
class TrickleReader : public Reader {
 public:
  // Each Read returns at most piece bytes, and 0 once the data is used up.
  explicit TrickleReader(std::string data, size_t piece = 3)
      : data_(std::move(data)), piece_(piece) {}
  errors::Result<size_t> Read(char* buf, size_t n) override {
    // Starts at SIZE_MAX, so the first call always sets it.
    smallest_ask = std::min(smallest_ask, n);
    size_t take = std::min({n, piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  size_t smallest_ask = SIZE_MAX;

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

class CollectingWriter : public Writer {
 public:
  errors::Error Write(const char* data, size_t n) override {
    ++writes;
    out.append(data, n);
    return {};
  }
  errors::Error Close() override { return {}; }
  std::string out;
  int writes = 0;
};

// 10'000 bytes that arrive 3 at a time reach the writer in a single write, so Copy fills its
// buffer before writing.
TEST(CopyTest, GathersShortReadsIntoLargeWrites) {
  std::string data(10'000, 'q');
  TrickleReader src(data);
  CollectingWriter dst;
  auto n = Copy(context::Background(), dst, src);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 10'000);
  EXPECT_EQ(dst.out, data);
  EXPECT_EQ(dst.writes, 1);
}

// Upload parts hand large reads straight from the network to the caller; small ones cost an
// extra copy, so Copy never asks for little.
TEST(CopyTest, AsksForLargeReadsOnly) {
  // 3 MiB read 100'000 bytes at a time: no read asks for under 64 KiB, and Copy needs at most 4
  // writes.
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  TrickleReader src(data, 100'000);
  CollectingWriter dst;
  auto n = Copy(context::Background(), dst, src);
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(dst.out == data);
  EXPECT_GE(src.smallest_ask, 64u << 10);
  EXPECT_LE(dst.writes, 4);
}

TEST(CopyTest, StopsWhenTheContextEnds) {
  // The context is cancelled before Copy starts; the expected error is context::Canceled itself.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  TrickleReader src("abc");
  CollectingWriter dst;
  auto n = Copy(ctx, dst, src);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), context::Canceled);
}

// Times before the epoch round toward minus infinity: -1 ms gives -1, not 0, while 1999 ms gives
// 1; kZeroTime maps to -62135596800.
TEST(TimeTest, UnixSecondsRoundsDownAndKnowsTheZeroTime) {
  using std::chrono::milliseconds;
  EXPECT_EQ(UnixSeconds(kZeroTime), -62135596800);
  EXPECT_EQ(UnixSeconds(Time(milliseconds(1999))), 1);
  EXPECT_EQ(UnixSeconds(Time(milliseconds(-1))), -1);
}

}  // namespace
}  // namespace storage
