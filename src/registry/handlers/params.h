// Reading the parameters that the registry routes share: the template id, a version number, a
// tag, an architecture; and the constants of the push protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/http.h"

namespace handlers {

// How long Finish may take once a push's body has ended.
inline constexpr std::chrono::seconds kFinishTimeout{60};
// Bytes of file content the push check keeps in memory (it writes no temporary files).
inline constexpr int64_t kHeadFormMemory = 24576;
// The check request keeps at most this much of each file part (it needs names and the tag).
inline constexpr int64_t kHeadFormFileBytes = 64 * 1024;

// The architectures a template may have, and the one assumed when a push names none.
inline constexpr std::string_view kArchARM64 = "arm64";
inline constexpr std::string_view kArchAMD64 = "amd64";
// "arm64, amd64", as error messages list them.
std::string ValidArchitectures();
// Architectures are compared in lower case.
std::string LowerArch(std::string_view arch);
// Whether a lower-cased architecture is one of the valid ones.
bool ValidArch(std::string_view lower);

// Sets "Cache-Control" so that clients never keep an answer.
void SetNoStore(http::ResponseWriter& w);

// RequiredId reads the query parameter "id". A missing or empty id answers 400 "missing required
// argument: id", an id that cannot name a template answers 400 with the reason; both answer
// nullopt.
std::optional<std::string> RequiredId(http::ResponseWriter& w, http::Request& r);

// ParseVersionNumber reads a decimal version number as strconv.Atoi does: "" is -1 (none), a
// text that is not an integer is an error such as `strconv.Atoi: parsing "x": invalid syntax`.
errors::Result<int64_t> ParseVersionNumber(std::string_view text);

// The tag of a revert or a configuration query: "tag_name", or "tag" when that is empty.
std::string TagNameOrTag(const http::Request& r);

}  // namespace handlers
