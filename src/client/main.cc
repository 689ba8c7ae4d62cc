// kivo: the registry's command-line client.
#include <pthread.h>
#include <signal.h>

#include <csignal>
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
  // They are blocked in every thread (those started later inherit the mask) and taken by one
  // that waits for them; it is left running at exit, which ends it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread([stop, cancel = cancel] {
    for (int sig; sigwait(&stop, &sig) == 0;) cancel();
  }).detach();
  return client::RunCommand(ctx, *inv, stdout, stderr);
}
