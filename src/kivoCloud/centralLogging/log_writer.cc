/*
 * Routes each formatted entry to one logFileBuffer per reduced service name, with every access
 * under dLock. A thread started by the constructor wakes every writeOutInterval. On every fifth
 * tick (flushInterval / writeOutInterval) it calls Flush, which syncs; on the other ticks it calls
 * WriteOut.
 */
#include "kivoCloud/centralLogging/log_writer.h"

#include "klog/klog.h"

namespace kivoCloud::centralLogging {

LogWriter::LogWriter(std::string logDir, LogWriterOptions options, NowFunc now)
    : logDir(std::move(logDir)), options(options), now(std::move(now)) {
  flusher = std::jthread([this](std::stop_token stop) {
    for (int tick = 1;; ++tick) {
      {
        std::unique_lock lock(stopMu);
        // The predicate is always false, so the wait ends only on timeout or when stop is
        // requested. The stop_token overload wakes it as soon as the destructor asks.
        if (stopCv.wait_for(lock, stop, writeOutInterval, [] { return false; }) ||
            stop.stop_requested()) {
          return;
        }
      }
      if (tick % (flushInterval / writeOutInterval) == 0) {
        Flush();
      } else {
        WriteOut();
      }
    }
  });
}

// The flusher is stopped and joined first, so the final Flush does not overlap with its work.
LogWriter::~LogWriter() {
  flusher.request_stop();
  if (flusher.joinable()) flusher.join();
  Flush();
}

errors::Error LogWriter::Write(const Formatable& entry) {
  std::string service = entry.Name();
  std::string line = entry.Format();
  if (line.empty() || line.back() != '\n') line += '\n';
  // Names that reduce to the same directory share one file set.
  auto key = ServiceName(service);
  // A name that does not reduce is refused before locking, and nothing is created.
  if (!key) return key.error();
  std::lock_guard lock(dLock);
  auto it = files.find(*key);
  if (it == files.end()) {
    klog::V(6).Infof("creating file %s", service);
    auto created = logFileBuffer::New(service, logDir, options, now);
    if (!created) return created.error();
    // Creation happens under dLock, so two first writes for the same service cannot both open a
    // file set.
    it = files.emplace(*key, std::move(*created)).first;
  }
  return it->second->Write(line);
}

void LogWriter::Flush() {
  std::lock_guard lock(dLock);
  for (auto& [service, buffer] : files) {
    if (errors::Error err = buffer->Sync())
      klog::Errorf("failed to flush logs of %s: %s", service, err);
  }
}

void LogWriter::WriteOut() {
  std::lock_guard lock(dLock);
  for (auto& [service, buffer] : files) {
    if (errors::Error err = buffer->WriteOut())
      klog::Errorf("failed to write out logs of %s: %s", service, err);
  }
}

}  // namespace kivoCloud::centralLogging
