// A logger set up for one test: files in a fresh directory, a fixed identity, a clock the test
// moves, and nothing on standard error unless the test asks for it.
#pragma once

#include <gtest/gtest.h>
#include <time.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kivoCloud/utils/flag/flag.h"
#include "klog/klog.h"
#include "klog/klog_testing.h"
#include "testutil/temp_dir.h"

namespace klog {

class KlogTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::system_clock;

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ResetForTesting();
    InitFlags(flags_);
    SetFlag("log_dir", dir_.string());
    SetFlag("alsologtostderr", "false");
    SetIdentityForTesting(123, "prog", "host", "user");
    SetClockForTesting([this] { return now_; });
  }

  void TearDown() override { ResetForTesting(); }

  void SetFlag(const std::string& name, const std::string& value) {
    ASSERT_FALSE(flags_.Set(name, value)) << name << "=" << value;
  }

  // 2024-03-05 14:07:09.000042 UTC plus d.
  static Clock::time_point At(std::chrono::microseconds d = {}) {
    return Clock::from_time_t(1709647629) + std::chrono::microseconds(42) + d;
  }

  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::string ReadGzip(const std::filesystem::path& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    EXPECT_NE(gz, nullptr) << path;
    if (gz == nullptr) return {};
    std::string out;
    char buf[4096];
    for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) out.append(buf, n);
    gzclose(gz);
    return out;
  }

  // The file a link of dir_ points at, read after flushing.
  std::string ReadLink(const std::string& link) {
    Flush();
    return Read(dir_ / std::filesystem::read_symlink(dir_ / link));
  }

  // Names in dir_, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  flag::FlagSet flags_;
  testutil::TempDir tmp_{"klog-test"};
  const std::filesystem::path& dir_ = tmp_.path();
  Clock::time_point now_ = At();
};

}  // namespace klog
