// kivo: the registry's command-line client.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <thread>

#include "client/cli.h"
#include "client/commands.h"
#include "client/status.h"

namespace {
int stop_pipe[2] = {-1, -1};
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto inv = client::ParseArgs(args);
  if (!inv) {
    std::fprintf(stderr, "kivo: %s\nRun 'kivo --help' for usage.\n", inv.error().Message().c_str());
    return client::kExitUsage;
  }
  if (!inv->help.empty()) {
    std::fputs(inv->help.c_str(), stdout);
    return client::kExitOk;
  }
  // Ctrl-C and SIGTERM cancel the command's context: transfers stop and keep their .part files.
  // The handler only writes to a pipe (whichever thread it runs on); a thread that waits on the
  // pipe cancels. That thread is left waiting at exit, which ends it.
  signal(SIGPIPE, SIG_IGN);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  if (pipe2(stop_pipe, O_CLOEXEC) == 0) {
    struct sigaction stop {};
    stop.sa_handler = [](int) {
      char c = 0;
      (void)!write(stop_pipe[1], &c, 1);
    };
    stop.sa_flags = SA_RESTART;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    std::thread([cancel = cancel] {
      char c;
      while (read(stop_pipe[0], &c, 1) < 0 && errno == EINTR) {
      }
      cancel();
    }).detach();
  }
  return client::RunCommand(ctx, *inv, stdout, stderr);
}
