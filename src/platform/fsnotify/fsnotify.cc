/*
 * Turns inotify events on one directory into Event notices for a callback. Watch opens a
 * nonblocking inotify descriptor and an eventfd. The constructor starts a thread in run that polls
 * both. The destructor writes to the eventfd, joins the thread and only then closes both
 * descriptors, so no callback runs after it. OpsOf translates each raw mask to Op bits, and events
 * with no mapped bits are dropped.
 */
#include "platform/fsnotify/fsnotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fmt/fmt.h"

namespace fsnotify {
namespace {

// IN_DELETE_SELF and IN_MOVE_SELF report on the watched directory itself; their events carry no
// name, so run reports them under the directory's own path.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// One mask can yield several Ops, and two inotify bits can give the same Op. For example,
// IN_MOVED_TO gives Create and IN_MOVED_FROM gives Rename. Bits outside these five tests, such as
// IN_IGNORED, yield 0.
unsigned OpsOf(uint32_t mask) {
  unsigned ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= Create;
  if (mask & IN_MODIFY) ops |= Write;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= Remove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= Rename;
  if (mask & IN_ATTRIB) ops |= Chmod;
  return ops;
}

// Reads errno, so it must run before anything that may change it; this is why Watch builds the
// error before calling close.
errors::Error SystemError(std::string_view what) {
  return fmt::Errorf("%s: %s", what, std::strerror(errno));
}

}  // namespace

// Names come out in the table's order whatever the bit order. For example, Write|Create (3) gives
// "CREATE|WRITE", and 0 gives "".
std::string OpString(unsigned ops) {
  static constexpr std::pair<Op, const char*> kNames[] = {{Create, "CREATE"},
                                                          {Write, "WRITE"},
                                                          {Remove, "REMOVE"},
                                                          {Rename, "RENAME"},
                                                          {Chmod, "CHMOD"}};
  std::string out;
  for (const auto& [op, name] : kNames) {
    if (!(ops & op)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

errors::Result<std::unique_ptr<Watcher>> Watcher::Watch(const std::string& dir, Callback on_event) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("inotify_init1"));
  if (inotify_add_watch(fd, dir.c_str(), kMask) < 0) {
    errors::Error err = SystemError(fmt::Sprintf("watching %s", dir));
    close(fd);
    return std::unexpected(err);
  }
  // Becomes readable once the destructor writes to it, which wakes the thread's poll.
  int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    errors::Error err = SystemError("eventfd");
    close(fd);
    return std::unexpected(err);
  }
  return std::unique_ptr<Watcher>(new Watcher(fd, stop, dir, std::move(on_event)));
}

// thread_ is declared last, so it starts only after the descriptors, dir_ and on_event_ that run
// uses are initialized.
Watcher::Watcher(int inotify_fd, int stop_fd, std::string dir, Callback on_event)
    : inotify_fd_(inotify_fd),
      stop_fd_(stop_fd),
      dir_(std::move(dir)),
      on_event_(std::move(on_event)),
      thread_([this] { run(); }) {}

// The thread is joined before the descriptors are closed, so run never polls or reads a closed
// descriptor.
Watcher::~Watcher() {
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  thread_.join();
  close(inotify_fd_);
  close(stop_fd_);
}

void Watcher::run() {
  // The alignment makes the inotify_event casts below aligned; one read of 64 KiB takes many
  // queued events.
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop signal wins over pending inotify events, which are then dropped.
    if (fds[1].revents != 0) return;
    ssize_t n = read(inotify_fd_, buf, sizeof buf);
    // A failed or empty read, such as EAGAIN on the nonblocking descriptor, just polls again.
    if (n <= 0) continue;
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      // Each record is a header followed by len bytes of NUL-padded name, so stepping by header
      // size plus len reaches the next record.
      p += sizeof(inotify_event) + ev->len;
      unsigned ops = OpsOf(ev->mask);
      if (ops == 0) continue;
      std::string name = dir_;
      // len counts padding, but the name is NUL-terminated, so the string stops at the name's end.
      if (ev->len > 0) name += "/" + std::string(ev->name);
      on_event_(Event{std::move(name), ops});
    }
  }
}

}  // namespace fsnotify
