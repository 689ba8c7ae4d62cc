// Liveness and readiness of the process, read by the probes and written by start-up.
#pragma once

#include <atomic>

namespace internal::health {

class Health {
 public:
  void SetLivez(bool v) { livez_.store(v); }
  void SetReadyz(bool v) { readyz_.store(v); }
  bool Livez() const { return livez_.load(); }
  bool Readyz() const { return readyz_.load(); }

 private:
  std::atomic<bool> livez_{false};
  std::atomic<bool> readyz_{false};
};

}  // namespace internal::health
