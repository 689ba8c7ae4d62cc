#include "cmd/registry/unbuilt.h"

#include "platform/fmt/fmt.h"

namespace cmd::registry {
namespace {

struct UnbuiltOption {
  const char* flag;
  const char* feature;
  bool (*asked)(const Options&);
};

// The one list of options that are defined but not yet served by this build.
constexpr UnbuiltOption kUnbuiltOptions[] = {
    {"enable-central-logging", "the central log agent",
     [](const Options& o) { return o.enable_central_logging; }},
};

}  // namespace

errors::Error RefuseUnbuiltOptions(const Options& opts) {
  for (const UnbuiltOption& option : kUnbuiltOptions) {
    if (option.asked(opts)) {
      return fmt::Errorf("option %s is set, but this build does not support %s yet", option.flag,
                         option.feature);
    }
  }
  return {};
}

}  // namespace cmd::registry
