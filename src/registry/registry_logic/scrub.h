// Scrubber: a background pass that re-reads every stored file, computes its SHA-256 and compares
// it with the digest recorded when it was pushed. A mismatch is logged at ERROR with the file and
// both digests and counted in kivo_registry_scrub_corrupt_files; it is never repaired. Shared
// image and state files stored before digests were kept get their digest recorded. The pass
// reads at a bounded rate, so that it does not starve pulls, and stops when the scrubber is
// destroyed (at shutdown). One pass at a time. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/json/writer.h"

namespace registry_logic {

class RegistryLogic;

// A file whose bytes do not match its recorded digest.
struct ScrubFinding {
  std::string File;  // its download path
  std::string Recorded;
  std::string Computed;

  void ToJSON(json::Writer& w) const {
    w.Object().Field("file", File).Field("recorded", Recorded).Field("computed", Computed);
  }
};

// Progress and findings of the current or last pass.
struct ScrubStatus {
  bool Running = false;
  int64_t Started = 0;   // Unix seconds; 0 before the first pass
  int64_t Finished = 0;  // Unix seconds; 0 while running or before the first pass
  int64_t FilesChecked = 0;
  int64_t BytesRead = 0;
  int64_t DigestsRecorded = 0;  // files that had no digest and have one now
  std::vector<ScrubFinding> Corrupt = {};
  std::vector<std::string> Errors = {};  // files that could not be read

  void ToJSON(json::Writer& w) const {
    w.Object()
        .Field("running", Running)
        .Field("started", Started)
        .Field("finished", Finished)
        .Field("files_checked", FilesChecked)
        .Field("bytes_read", BytesRead)
        .Field("digests_recorded", DigestsRecorded)
        .Field("corrupt", Corrupt)
        .Field("errors", Errors);
  }
};

// A pass is already running.
class ScrubRunningError : public errors::ErrorNode {
 public:
  std::string Message() const override { return "a scrub is already running"; }
};

class Scrubber {
 public:
  // Reads through logic, at most bytes_per_second (unbounded when 0 or less).
  Scrubber(RegistryLogic& logic, int64_t bytes_per_second);
  // Stops a running pass and waits for it.
  ~Scrubber();
  Scrubber(const Scrubber&) = delete;
  Scrubber& operator=(const Scrubber&) = delete;

  // Starts a pass in the background; ScrubRunningError while one runs.
  errors::Error Start();
  ScrubStatus Status() const;

 private:
  class pass;
  void run(const context::Context& ctx);

  RegistryLogic& logic_;
  const int64_t rate_;
  mutable std::mutex mu_;
  ScrubStatus status_;
  context::CancelFunc cancel_;
  std::jthread thread_;
};

}  // namespace registry_logic
