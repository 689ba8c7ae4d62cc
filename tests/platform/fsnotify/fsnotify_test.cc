// The one-directory watcher: entries appearing, changing and going, and nothing from below.
#include "platform/fsnotify/fsnotify.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "testutil/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Collects the watcher's events as "OPS name" strings; Add runs on the watcher's thread while the
// test reads on its own, so each step holds mu_.
class Events {
 public:
  void Add(const fsnotify::Event& e) {
    std::lock_guard guard(mu_);
    seen_.push_back(fsnotify::OpString(e.Ops) + " " + e.Name);
    cv_.notify_all();
  }
  // Waits up to 5 s for an event with this text.
  bool WaitFor(const std::string& text) {
    std::unique_lock guard(mu_);
    // The predicate is checked before waiting, so an event that came before this call is found at
    // once.
    return cv_.wait_for(guard, 5s,
                        [&] { return std::find(seen_.begin(), seen_.end(), text) != seen_.end(); });
  }
  std::vector<std::string> Seen() {
    std::lock_guard guard(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

TEST(Watcher, ReportsChangesOfTheDirectoryEntriesOnly) {
  testutil::TempDir dir;
  std::string base = dir.path().string();
  Events events;
  auto watcher = fsnotify::Watcher::Watch(base, [&](const fsnotify::Event& e) { events.Add(e); });
  ASSERT_TRUE(watcher) << watcher.error().Message();

  std::filesystem::create_directory(base + "/admins");
  // Names are full paths: the watched directory joined with the entry.
  EXPECT_TRUE(events.WaitFor("CREATE " + base + "/admins"));
  std::ofstream(base + "/admins/1") << "x";  // inside a subdirectory: not watched
  std::filesystem::remove_all(base + "/admins");
  EXPECT_TRUE(events.WaitFor("REMOVE " + base + "/admins"));
  // No event may name the file written inside the subdirectory.
  for (const std::string& e : events.Seen()) EXPECT_EQ(e.find("admins/1"), std::string::npos) << e;

  watcher->reset();  // stops the thread; later changes reach nobody
  std::filesystem::create_directory(base + "/late");
}

TEST(Watcher, NamesSeveralOperationsWithBars) {
  EXPECT_EQ(fsnotify::OpString(fsnotify::Create | fsnotify::Chmod), "CREATE|CHMOD");
  EXPECT_EQ(fsnotify::OpString(fsnotify::Write), "WRITE");
  // Watching a directory that does not exist fails at once.
  EXPECT_FALSE(fsnotify::Watcher::Watch("/nonexistent/dir", [](const fsnotify::Event&) {}));
}

}  // namespace
