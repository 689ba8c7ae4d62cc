/*
 * Checks that PartHasher hashes a part file as a writer extends it. The test writes with pwrite
 * and reports each new end offset through Written, and Finish must return the SHA-256 of all the
 * bytes. Claiming more bytes than the file holds makes Finish fail. A hasher may also be destroyed
 * without Finish being called.
 */
#include "client/part_hasher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/crypto/sha256.h"

namespace client {
namespace {

TEST(PartHasher, FollowsTheWriterAndReportsAShortFile) {
  std::string path = testing::TempDir() + "/part-hasher.part";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string data(5 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 / 7);
  {
    PartHasher hasher(fd, path);
    // 300000 does not divide 5 MiB, so 17 pieces are full and the last one is 142880 bytes.
    for (size_t at = 0; at < data.size(); at += 300000) {
      size_t n = std::min<size_t>(300000, data.size() - at);
      ASSERT_EQ(::pwrite(fd, data.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
      hasher.Written(static_cast<int64_t>(at + n));
    }
    EXPECT_EQ(*hasher.Finish(), crypto::Sha256Hex(data));
  }
  {
    PartHasher hasher(fd, path);  // told of more than the file holds
    hasher.Written(static_cast<int64_t>(data.size()) + 10);
    EXPECT_FALSE(hasher.Finish());
  }
  { PartHasher abandoned(fd, path); }  // ends without Finish
  ::close(fd);
}

}  // namespace
}  // namespace client
