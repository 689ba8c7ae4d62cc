// Feeds request bodies to json::Decode and, for every member of a decoded object, to the typed
// getters (GetString, GetInt, GetUint, GetFloat, GetBool, GetStringList); a decoded value written
// back with json::Writer must decode to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/decode.h"
#include "platform/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = json::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  if (value->is_object()) {
    for (const auto& [key, member] : value->items()) {
      (void)json::GetString(*value, key);
      (void)json::GetInt(*value, key);
      (void)json::GetUint(*value, key);
      (void)json::GetFloat(*value, key);
      (void)json::GetBool(*value, key);
      (void)json::GetStringList(*value, key);
    }
  }
  auto again = json::Decode(json::Marshal(*value));
  if (!again || *again != *value) std::abort();
  return 0;
}
