// Feeds YAML documents to yaml::Load, to the version configuration file (ParseVersionConfigFile)
// and to the vm_info configuration (ParseVMConfig), whose JSON form, when it has one, must decode
// again; and the same text to yaml::ParseTimestamp.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "platform/yaml/yaml.h"
#include "registry/common/version_config_file.h"
#include "registry/handlers/vm_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)yaml::Load(text);
  (void)yaml::ParseTimestamp(text);
  (void)common::ParseVersionConfigFile(text);
  auto config = handlers::ParseVMConfig(text);
  if (config && config->unencodable.empty()) {
    if (!json::Decode(json::Marshal(*config))) std::abort();
  }
  return 0;
}
