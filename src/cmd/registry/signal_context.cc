/*
 * Turns SIGINT and SIGTERM into cancellation of a context through a pipe. The handler only writes
 * a byte; a watcher thread reads it and calls cancel outside the handler. Stop restores default
 * handling, then writes a different byte to end the watcher.
 */
#include "cmd/registry/signal_context.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace cmd::registry {
namespace {

constexpr char kSignalled = 's';
constexpr char kStopped = 'q';

// Write end of the pipe to the watching thread; the handler may run on any thread.
int signal_pipe = -1;

void OnSignal(int) {
  // errno is saved and restored because write may change it under the interrupted code.
  int saved = errno;
  char byte = kSignalled;
  [[maybe_unused]] ssize_t n = write(signal_pipe, &byte, 1);
  errno = saved;
}

void SetHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

SignalContext::SignalContext() {
  if (pipe2(pipe_, O_CLOEXEC) != 0) {
    std::perror("signal pipe");
    std::abort();
  }
  std::tie(ctx_, cancel_) = context::WithCancel(context::Background());
  signal_pipe = pipe_[1];
  SetHandler(OnSignal);
  watcher_ = std::thread([this] {
    char byte = 0;
    while (true) {
      ssize_t n = read(pipe_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      // A read error, end of input or the stop byte ends the watcher. A signal byte cancels and
      // keeps reading, so repeated signals only cancel again.
      if (n <= 0 || byte == kStopped) return;
      cancel_();
    }
  });
}

void SignalContext::Stop() {
  if (!watcher_.joinable()) return;
  // The default handlers go back before the pipe is closed, so OnSignal never writes to a closed
  // descriptor.
  SetHandler(SIG_DFL);
  char byte = kStopped;
  while (write(pipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  watcher_.join();
  signal_pipe = -1;
  close(pipe_[0]);
  close(pipe_[1]);
}

}  // namespace cmd::registry
