#include "client/part_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/crypto/sha256.h"

namespace client {
namespace {

std::string Pattern(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 / 7);
  return data;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class PartWriterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void Open(int flags) {
    fd_ = ::open(path_.c_str(), flags | O_CREAT, 0644);
    ASSERT_GE(fd_, 0);
  }
  // Writes data[from, end) in pieces of a size that does not divide the writer's chunks.
  bool Feed(PartWriter& w, const std::string& data, size_t from) {
    for (size_t at = from; at < data.size(); at += 300000) {
      if (!w.Write(data.data() + at, std::min<size_t>(300000, data.size() - at))) return false;
    }
    return true;
  }

  std::string path_ = ::testing::TempDir() + "/part-writer.part";
  int fd_ = -1;
};

TEST_F(PartWriterTest, StoresAndHashesABodyLargerThanItsQueue) {
  ASSERT_NO_FATAL_FAILURE(Open(O_RDWR | O_TRUNC));
  std::string data = Pattern(9 << 20);
  PartWriter w(fd_, path_, 0);
  ASSERT_TRUE(Feed(w, data, 0));
  EXPECT_EQ(*w.Finish(), crypto::Sha256Hex(data));
  EXPECT_EQ(Contents(path_), data);
}

TEST_F(PartWriterTest, AResumedPartIsHashedWhole) {
  std::string data = Pattern(3 << 20);
  const size_t held = 1234567;
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << data.substr(0, held);
  ASSERT_NO_FATAL_FAILURE(Open(O_RDWR));
  PartWriter w(fd_, path_, held);
  ASSERT_TRUE(Feed(w, data, held));
  EXPECT_EQ(*w.Finish(), crypto::Sha256Hex(data));
  EXPECT_EQ(Contents(path_), data);
}

TEST_F(PartWriterTest, FailuresEndWithTheError) {
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << "abc";
  {
    ASSERT_NO_FATAL_FAILURE(Open(O_RDWR));
    PartWriter w(fd_, path_, 10);  // told of more than the file holds
    auto got = w.Finish();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("read"), std::string::npos) << got.error().Message();
    ::close(fd_);
  }
  ASSERT_NO_FATAL_FAILURE(Open(O_RDONLY));
  PartWriter w(fd_, path_, 0);
  std::string data = Pattern(16 << 20);
  EXPECT_FALSE(Feed(w, data, 0)) << "writing stops once a write failed";
  auto got = w.Finish();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("write"), std::string::npos) << got.error().Message();
  { PartWriter abandoned(fd_, path_, 0); }  // ends without Finish
}

// The receiving side asks before it hands bytes over: a full queue says so, and the writer
// calls back once it has room again.
TEST_F(PartWriterTest, AFullQueueSaysSoAndCallsBackOnceThereIsRoom) {
  std::string data = Pattern(70 << 20);
  const size_t held = 30 << 20;  // read back and hashed first: the queue fills meanwhile
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << data.substr(0, held);
  ASSERT_NO_FATAL_FAILURE(Open(O_RDWR));
  std::mutex mu;
  std::condition_variable cv;
  bool room = false;
  PartWriter w(fd_, path_, held, [&] {
    std::lock_guard lock(mu);
    room = true;
    cv.notify_all();
  });
  constexpr size_t kPiece = 300000;
  size_t at = held;
  while (at < data.size() && w.Fits(kPiece)) {
    ASSERT_TRUE(w.Write(data.data() + at, kPiece));
    at += kPiece;
  }
  ASSERT_LT(at, data.size()) << "the queue never filled";
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return room; }));
  }
  EXPECT_TRUE(w.Fits(kPiece));
  ASSERT_TRUE(Feed(w, data, at));
  EXPECT_EQ(*w.Finish(), crypto::Sha256Hex(data));
  EXPECT_EQ(Contents(path_), data);

  // A writer that fails while the queue is full still calls back, and then says the bytes fit
  // so that Write reports the failure: a paused transfer does not wait for good.
  ::close(fd_);
  ASSERT_NO_FATAL_FAILURE(Open(O_RDONLY));
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << data.substr(0, held);
  room = false;
  PartWriter failing(fd_, path_, held, [&] {
    std::lock_guard lock(mu);
    room = true;
    cv.notify_all();
  });
  bool failed = false;
  for (at = held; at < data.size() && !failed; at += kPiece) {
    if (!failing.Fits(kPiece)) {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return room; }));
      room = false;
      ASSERT_TRUE(failing.Fits(kPiece));
    }
    failed = !failing.Write(data.data() + at, kPiece);
  }
  EXPECT_TRUE(failed);
  EXPECT_FALSE(failing.Finish());
}

}  // namespace
}  // namespace client
