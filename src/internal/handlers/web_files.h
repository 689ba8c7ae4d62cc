// The console's files (web/ in the source tree), built into the binary by
// scripts/embed_web.cmake. Read-only data; safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace internal::handlers {

struct WebFile {
  std::string_view Name;         // path below web/, such as "app.js"; "index.html" is the page
  std::string_view ContentType;  // from the name's extension
  std::string_view Bytes;
};

// Every file, index.html first.
std::span<const WebFile> WebFiles();

// The hash in the assets' address "/ui/assets/HASH/NAME": 16 hex digits of the SHA-256 over
// every file but index.html, so it changes whenever an asset does.
std::string_view WebAssetsHash();

}  // namespace internal::handlers
