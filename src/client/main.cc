// kivo: the registry's command-line client.
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "client/cli.h"
#include "client/commands.h"
#include "client/status.h"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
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
  struct sigaction stop {};
  stop.sa_handler = [](int) { stop_requested = 1; };
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::jthread watcher([cancel = cancel](std::stop_token token) {
    while (!token.stop_requested()) {
      if (stop_requested) {
        cancel();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  return client::RunCommand(ctx, *inv, stdout, stderr);
}
