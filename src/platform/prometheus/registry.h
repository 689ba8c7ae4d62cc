// Registry: the collectors whose metrics a scrape reports. The process-wide one, made on first
// use, already holds the process collector. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/prometheus/metric.h"

namespace prometheus {

// Register's answer when a family of the collector is already registered.
class AlreadyRegisteredError : public errors::ErrorNode {
 public:
  explicit AlreadyRegisteredError(std::string name) : Name(std::move(name)) {}
  std::string Message() const override {
    return "duplicate metrics collector registration attempted";
  }
  std::string Name;  // the family name that is taken
};

class Registry {
 public:
  // Adds c after checking its names; fails with AlreadyRegisteredError for a name that is
  // taken, or with the reason a name is invalid.
  errors::Error Register(std::shared_ptr<Collector> c);
  // Register, ending the process with a message when it fails.
  void MustRegister(std::shared_ptr<Collector> c);

  // The families of every collector: sorted by name, series sorted by label values, families
  // without series left out.
  std::vector<MetricFamily> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;  // GUARDED_BY(mu_)
  std::set<std::string> names_;                         // GUARDED_BY(mu_)
};

Registry& DefaultRegistry();

}  // namespace prometheus
