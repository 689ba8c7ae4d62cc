/*
 * Parses a media type or disposition with its parameters. The text before the first semicolon is
 * lowered, trimmed and checked as a token or token/token; then each "; key=value" pair is consumed
 * in turn. Plain parameters go straight into Params. Names ending in '*' are gathered apart, and
 * once the loop ends their decoded values overwrite the plain values of the same name.
 */
#include "platform/http/media_type.h"

#include <cctype>
#include <optional>

#include "platform/http/text.h"
#include "platform/http/url.h"

namespace http {

namespace {

void TrimLeftSpace(std::string_view& v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Stops at the first non-token byte; an empty result means no token was there, and every caller
// treats that as an error.
std::string_view ConsumeToken(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && detail::IsTokenChar(v[n])) ++n;
  std::string_view token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

// A token or a quoted string; nullopt when neither is there.
std::optional<std::string> ConsumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    std::string_view token = ConsumeToken(v);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  // Inside quotes a backslash makes the next byte literal, so an escaped quote does not end the
  // value; a raw CR or LF makes the whole value invalid.
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    if (c == '\\' && i + 1 < v.size()) c = v[++i];
    out.push_back(c);
  }
  return std::nullopt;  // unterminated
}

// charset''percent-encoded, for the charsets whose bytes can be taken as they are.
std::optional<std::string> DecodeExtendedValue(std::string_view v) {
  // Example: utf-8'en'a%20b gives "a b"; the language between the two quotes is ignored.
  size_t first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = Lower(v.substr(0, first));
  // Other charsets give nullopt, so a plain parameter of the same name, if there is one, keeps its
  // value.
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  auto decoded = PathUnescape(v.substr(second + 1));
  if (!decoded) return std::nullopt;
  return *decoded;
}

errors::Error CheckType(std::string_view s) {
  std::string_view type = ConsumeToken(s);
  if (type.empty()) return errors::New("mime: no media type");
  // A lone token with no slash is accepted, as a disposition such as "form-data" needs.
  if (s.empty()) return {};
  if (s.front() != '/') return errors::New("mime: expected slash after first token");
  s.remove_prefix(1);
  if (ConsumeToken(s).empty()) return errors::New("mime: expected token after slash");
  if (!s.empty()) return errors::New("mime: unexpected content after media subtype");
  return {};
}

}  // namespace

errors::Result<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  std::string_view base = v.substr(0, v.find(';'));
  std::string type = Lower(base);
  std::string_view trimmed = type;
  TrimLeftSpace(trimmed);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
    trimmed.remove_suffix(1);
  }
  if (auto err = CheckType(trimmed)) return std::unexpected(err);
  mt.Type = std::string(trimmed);

  std::map<std::string, std::string, std::less<>> extended;
  // base is a prefix of v, so removing its size leaves v at the first semicolon, or empty.
  v.remove_prefix(base.size());
  for (;;) {
    TrimLeftSpace(v);
    if (v.empty()) break;
    std::string_view rest = v;
    bool ok = false;
    if (rest.front() == ';') {
      rest.remove_prefix(1);
      TrimLeftSpace(rest);
      if (rest.empty()) break;  // a trailing semicolon
      std::string key = Lower(ConsumeToken(rest));
      TrimLeftSpace(rest);
      if (!key.empty() && !rest.empty() && rest.front() == '=') {
        rest.remove_prefix(1);
        TrimLeftSpace(rest);
        if (auto value = ConsumeValue(rest)) {
          ok = true;
          // The star is dropped from the name so that "filename*" later replaces "filename"; the
          // same name twice is allowed only with the same value.
          auto& target = key.ends_with('*') ? extended : mt.Params;
          if (key.ends_with('*')) key.pop_back();
          auto [it, inserted] = target.emplace(key, *value);
          if (!inserted && it->second != *value) {
            return std::unexpected(errors::New("mime: duplicate parameter name"));
          }
        }
      }
    }
    // A missing semicolon, key, '=' or value fails the whole parse.
    if (!ok) return std::unexpected(errors::New("mime: invalid media parameter"));
    v = rest;
  }
  for (const auto& [key, raw] : extended) {
    if (auto decoded = DecodeExtendedValue(raw)) mt.Params[key] = *decoded;
  }
  return mt;
}

}  // namespace http
