/*
 * Checks how SharedFiles hands out readers. Readers opened on the same file share one descriptor,
 * yet each keeps its own offset, and the descriptor stays open until the last reader is gone. A
 * file renamed over the same name is opened again with a new descriptor, while older readers keep
 * reading the old content. A removed name fails with NotFoundError. The fixture writes files into
 * a temporary directory, and ReadAll drains a stream in 3-byte steps.
 */
#include "registry/backend/disk/shared_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "registry/storage/errors.h"
#include "testutil/temp_dir.h"

namespace disk {
namespace {

namespace fs = std::filesystem;

class SharedFilesTest : public ::testing::Test {
 protected:
  // The temporary ofstream is flushed and closed at the end of its statement, so the content is on
  // disk before the path is returned.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Stops at a zero-byte read, the end of the stream, or at a failed read, which the EXPECT
  // records.
  static std::string ReadAll(storage::Stream& s) {
    std::string out;
    char buf[3];  // small reads, so that the readers below interleave
    for (;;) {
      auto n = s.Read(buf, sizeof buf);
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }
  // F_GETFD fails on a descriptor that is not open.
  static bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

  testutil::TempDir dir_;
  SharedFiles files_;
};

TEST_F(SharedFilesTest, ReadersOfOneFileShareADescriptorAndKeepTheirOwnPlace) {
  std::string path = Write("a.img", "abcdefgh");
  auto first = files_.Open(path), second = files_.Open(path);
  ASSERT_TRUE(first && second);
  int fd = (*first)->FileDescriptor();
  EXPECT_EQ((*second)->FileDescriptor(), fd);

  char buf[4];
  // "abc" taken by the first reader leaves the second at offset 0, so it still reads all eight
  // bytes.
  EXPECT_EQ(*(*first)->Read(buf, 3), 3u);
  EXPECT_EQ(ReadAll(**second), "abcdefgh");
  EXPECT_EQ(ReadAll(**first), "defgh");
  // Two before the end of eight bytes is offset 6.
  EXPECT_EQ(*(*first)->Seek(-2, storage::Whence::kEnd), 6);
  EXPECT_EQ(ReadAll(**first), "gh");
  EXPECT_EQ(*(*second)->Seek(1, storage::Whence::kStart), 1);
  // From 1, two further on is 3.
  EXPECT_EQ(*(*second)->Seek(2, storage::Whence::kCurrent), 3);
  EXPECT_EQ(ReadAll(**second), "defgh");
  // A negative absolute offset is refused.
  EXPECT_FALSE((*second)->Seek(-1, storage::Whence::kStart).has_value());

  // The descriptor closes with its last reader.
  first->reset();
  EXPECT_TRUE(IsOpen(fd));
  EXPECT_FALSE((*second)->Close());
  // Reads fail after Close; the descriptor is checked closed only once this last reader is
  // destroyed.
  EXPECT_FALSE((*second)->Read(buf, 1).has_value());
  second->reset();
  EXPECT_FALSE(IsOpen(fd));
}

TEST_F(SharedFilesTest, AFileReplacedUnderItsNameIsOpenedAnew) {
  std::string path = Write("a.img", "old");
  auto old_reader = files_.Open(path);
  ASSERT_TRUE(old_reader);
  // The rename gives the name a new file, while the old reader still holds the old one.
  fs::rename(Write("a.img.upload", "new"), path);
  auto new_reader = files_.Open(path);
  ASSERT_TRUE(new_reader);
  EXPECT_NE((*new_reader)->FileDescriptor(), (*old_reader)->FileDescriptor());
  EXPECT_EQ(ReadAll(**new_reader), "new");
  // The old reader still reads what its file held when it was opened.
  EXPECT_EQ(ReadAll(**old_reader), "old");

  fs::remove(path);
  auto gone = files_.Open(path);
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(errors::As<storage::NotFoundError>(gone.error()), nullptr) << gone.error().Message();
}

}  // namespace
}  // namespace disk
