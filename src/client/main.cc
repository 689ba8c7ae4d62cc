// kivo: the registry's command-line client.
#include <signal.h>

#include <cstdio>
#include <thread>

#include "client/cli.h"
#include "client/commands.h"
#include "client/status.h"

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
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::jthread watcher([&, cancel = cancel](std::stop_token stop) {
    timespec tick{0, 200'000'000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
        cancel();
        return;
      }
    }
  });
  return client::RunCommand(ctx, *inv, stdout, stderr);
}
