#include "platform/http/http_time.h"

#include <ctime>
#include <string>

#include "platform/fmt/fmt.h"

namespace http {

std::string FormatTime(Time t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

errors::Result<Time> ParseTime(std::string_view text) {
  // strptime is lenient about white space and field widths; each form is also checked to be
  // consumed whole.
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  std::string s(text);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    std::time_t secs = timegm(&tm);
    if (secs == static_cast<std::time_t>(-1)) continue;
    return std::chrono::system_clock::from_time_t(secs);
  }
  return std::unexpected(fmt::Errorf("parsing time %q: not an HTTP date", text));
}

}  // namespace http
