/*
 * Implements Request: the empty default body shared by every request without one, copying with a
 * new context, reading and writing Basic credentials, cookie lookup, and NewRequest for building
 * requests in-process.
 */
#include "platform/http/request.h"

#include <algorithm>

#include "platform/encoding/base64.h"
#include "platform/http/text.h"

namespace http {

namespace {

// The body of a request without one: every read ends at once. It holds no state, so one
// serves every such request.
class NoBody : public Reader {
 public:
  errors::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

}  // namespace

Request::Request() {
  // The shared_ptr is allocated and never freed, so it outlives static destruction; every
  // default-built Request shares the one NoBody.
  static const auto* const kNoBody = new std::shared_ptr<Reader>(std::make_shared<NoBody>());
  Body = *kNoBody;
}

Request Request::WithContext(context::Context ctx) const {
  // Body is a shared_ptr, so the copy and the original read from the same stream.
  Request copy = *this;
  copy.ctx_ = std::move(ctx);
  return copy;
}

std::optional<BasicCredentials> Request::BasicAuth() const {
  std::string auth = Header.Get("Authorization");
  static constexpr std::string_view kPrefix = "Basic ";
  // The scheme name is compared without regard to case. substr keeps a value shorter than the
  // prefix from throwing; such a value just fails to match.
  if (!detail::EqualFold(std::string_view(auth).substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto decoded = base64::StdDecode(std::string_view(auth).substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // The split is at the first colon, so a user name cannot hold a colon but a password can.
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

void Request::SetBasicAuth(std::string_view username, std::string_view password) {
  std::string plain = std::string(username) + ":" + std::string(password);
  Header.Set("Authorization", "Basic " + base64::StdEncode(plain));
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  const auto* lines = Header.Find("Cookie");
  if (!lines) return std::nullopt;
  // The first cookie named name, across every Cookie line in order, wins. Pairs are split on ';'
  // and trimmed, and the name is compared exactly, case included. Pairs without '=' are skipped.
  for (const std::string& line : *lines) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = detail::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || detail::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = detail::TrimSpace(part.substr(eq + 1));
      // One pair of enclosing double quotes is removed; a lone '"' is kept as it is.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.Method = std::string(method);
  r.RequestURI = std::string(target);
  // A target that does not parse leaves URL at its default, so Host falls back to its default too.
  if (auto url = ParseRequestURI(target)) r.URL = std::move(*url);
  r.Host = r.URL.Host.empty() ? "example.com" : r.URL.Host;
  r.RemoteAddr = "192.0.2.1:1234";
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = std::make_shared<StringReader>(std::move(body));
  return r;
}

}  // namespace http
