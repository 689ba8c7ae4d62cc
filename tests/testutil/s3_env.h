// Test support: points the S3 client at the test run's RADOS Gateway, whose variables the test
// fixture wrote to the file named by KIVO_S3_ENV ("export NAME=value" lines).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace s3test {

// Sets the variables of the env file; fails the test when there is none.
inline void LoadEnv() {
  const char* file = std::getenv("KIVO_S3_ENV");
  ASSERT_NE(file, nullptr) << "KIVO_S3_ENV is not set: run through ctest (fixture s3)";
  std::ifstream in(file);
  ASSERT_TRUE(in) << "cannot read " << file;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("export ")) line = line.substr(7);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }
}

// A bucket name no other test of this run uses.
inline std::string UniqueBucket(const std::string& what) {
  static std::atomic<int> n{0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return "t-" + what + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count() %
                        1000000000) +
         "-" + std::to_string(n++);
}

}  // namespace s3test
