// Watcher: change notices for the entries of one directory (not its subdirectories), through
// inotify. Notices go to a callback on the watcher's own thread, which runs until the watcher is
// destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/errors/errors.h"

namespace fsnotify {

// Operations of a change, as bits.
enum Op : unsigned {
  Create = 1,
  Write = 2,
  Remove = 4,
  Rename = 8,
  Chmod = 16,
};

// "CREATE", "WRITE", "REMOVE", "RENAME", "CHMOD", several joined with "|".
std::string OpString(unsigned ops);

struct Event {
  std::string Name;  // the changed path: the directory joined with the entry's name
  unsigned Ops = 0;
};

class Watcher {
 public:
  using Callback = std::function<void(const Event&)>;

  // Watches dir; each change of one of its entries calls on_event, one call at a time.
  static errors::Result<std::unique_ptr<Watcher>> Watch(const std::string& dir, Callback on_event);
  // Stops the thread; no call of the callback runs after this returns.
  ~Watcher();

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  Watcher(int inotify_fd, int stop_fd, std::string dir, Callback on_event);
  void run();

  int inotify_fd_;
  int stop_fd_;  // an eventfd that ends the thread
  std::string dir_;
  Callback on_event_;
  std::thread thread_;
};

}  // namespace fsnotify
