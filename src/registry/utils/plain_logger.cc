/*
 * A process-wide line logger that serialises writes under mu_ and appends a newline when a line
 * lacks one.
 */
#include "registry/utils/plain_logger.h"

#include <iostream>

namespace utils {

void Logger::SetOutput(std::ostream* out) {
  std::lock_guard lock(mu_);
  out_ = out;
}

void Logger::Write(const std::string& line) {
  std::lock_guard lock(mu_);
  std::ostream* out = out_.load();
  if (out == nullptr) return;
  *out << line;
  if (line.empty() || line.back() != '\n') *out << '\n';
  out->flush();
}

Logger& PlainLogger() {
  // The logger is allocated once and never deleted, so it stays usable during static destruction.
  static Logger* logger = [] {
    auto* l = new Logger();
    l->SetOutput(&std::cerr);
    return l;
  }();
  return *logger;
}

}  // namespace utils
