// What the client's failures are, and the exit code each one ends the command with.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace client {

// Exit codes of the command (listed in --help).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;     // the server or a transfer failed
inline constexpr int kExitUsage = 2;      // the command line is wrong
inline constexpr int kExitVerify = 3;     // a file's digest or size did not check out
inline constexpr int kExitDenied = 4;     // authentication or permission refused
inline constexpr int kExitStopped = 130;  // interrupted by a signal

// An answer of the registry other than 2xx, with the message of its body.
class ServerError : public errors::ErrorNode {
 public:
  ServerError(int status, std::string message) : status(status), message(std::move(message)) {}
  std::string Message() const override;
  int status;
  std::string message;
};

// A downloaded or uploaded file whose bytes are not what they should be.
class VerifyError : public errors::ErrorNode {
 public:
  VerifyError(std::string file, std::string detail)
      : file(std::move(file)), detail(std::move(detail)) {}
  std::string Message() const override { return "verification failed for " + file + ": " + detail; }
  std::string file;
  std::string detail;
};

// A command line that cannot run.
class UsageError : public errors::TextError {
 public:
  using TextError::TextError;
};

// The command was stopped (Ctrl-C); what was downloaded stays for a later resume.
class StoppedError : public errors::TextError {
 public:
  StoppedError() : TextError("stopped") {}
};

int ExitCodeFor(const errors::Error& err);

}  // namespace client
