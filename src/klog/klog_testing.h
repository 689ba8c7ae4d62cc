// Hooks for tests of the logger and of code that logs. Not for use by the service.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace klog {

// Closes every log file (flushing it) and puts the options back to their values at process
// start: no log_dir or log_file, no vmodule or trace location, verbosity 0, ERROR threshold,
// compression off (InitFlags turns it on), the log directories to be chosen again with "/tmp" as
// the fallback, and the system clock.
void ResetForTesting();

// Replaces the clock that stamps records and drives day rotation; empty for the system clock.
void SetClockForTesting(std::function<std::chrono::system_clock::time_point()> clock);

// Replaces the directory that log files go to when neither log_dir nor TMPDIR names one ("/tmp"
// at process start), so that a test of that case writes elsewhere; answers the one it replaced.
std::string SetFallbackDirForTesting(std::string dir);

// Replaces the process facts that go into file names and headers.
void SetIdentityForTesting(int pid, std::string program, std::string host, std::string user);

}  // namespace klog
