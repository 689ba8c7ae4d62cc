#include "registry/handlers/params.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/fmt/fmt.h"
#include "registry/registry_logic/errors.h"
#include "registry/response/response.h"

namespace handlers {

std::string ValidArchitectures() { return fmt::Sprintf("%s, %s", kArchARM64, kArchAMD64); }

std::string LowerArch(std::string_view arch) {
  std::string lower(arch);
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
  if (text.empty()) return -1;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  bool syntax_ok =
      !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  if (!syntax_ok) {
    return std::unexpected(fmt::Errorf("strconv.Atoi: parsing %q: invalid syntax", text));
  }
  int64_t value = 0;
  std::string_view parse = text[0] == '+' ? text.substr(1) : text;
  auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
  if (ec != std::errc() || end != parse.data() + parse.size()) {
    return std::unexpected(fmt::Errorf("strconv.Atoi: parsing %q: value out of range", text));
  }
  return value;
}

std::string TagNameOrTag(const http::Request& r) {
  std::string tag = r.FormValue("tag_name");
  return tag.empty() ? r.FormValue("tag") : tag;
}

}  // namespace handlers
