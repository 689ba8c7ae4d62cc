/*
 * Implements the parameter helpers that the registry routes share: architecture names and their
 * check, the no-store header, and reading the template id, version number and tag from a request.
 * The helpers fail in two ways. RequiredId writes its own 400 answer and returns nullopt.
 * ParseVersionNumber only returns the error, and the caller answers it.
 */
#include "registry/handlers/params.h"

#include <algorithm>
#include <cctype>

#include "platform/fmt/fmt.h"
#include "platform/strconv/strconv.h"
#include "registry/registry_logic/errors.h"
#include "registry/response/response.h"

namespace handlers {

std::string ValidArchitectures() { return fmt::Sprintf("%s, %s", kArchARM64, kArchAMD64); }

std::string LowerArch(std::string_view arch) {
  std::string lower(arch);
  // The lambda takes unsigned char so that bytes above 127 reach std::tolower as non-negative
  // values, which it requires; e.g. "ARM64" becomes "arm64".
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

bool ValidArch(std::string_view lower) { return lower == kArchARM64 || lower == kArchAMD64; }

void SetNoStore(http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store, must-revalidate");
}

std::optional<std::string> RequiredId(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.FormValue("id");
  if (id.empty()) {
    response::ClientRequestError(w, http::StatusBadRequest,
                                 response::MsgMissingRequiredArgument("id"));
    return std::nullopt;
  }
  if (errors::Error err = registry_logic::CheckVmId(id)) {
    response::ClientRequestError(w, http::StatusBadRequest, err.Message());
    return std::nullopt;
  }
  return id;
}

errors::Result<int64_t> ParseVersionNumber(std::string_view text) {
  // An empty text never reaches Atoi and becomes -1, the value that stands for no version
  // requested; " 3" or "3x" fail in Atoi.
  if (text.empty()) return -1;
  auto [value, err] = strconv::Atoi(text);
  if (err) return std::unexpected(err);
  return value;
}

std::string TagNameOrTag(const http::Request& r) {
  std::string tag = r.FormValue("tag_name");
  return tag.empty() ? r.FormValue("tag") : tag;
}

}  // namespace handlers
