/*
 * Percent-decodes and percent-encodes text under three rule sets, and builds on them the Values
 * query map, query parsing and the request-target URL. ParseRequestURI splits a target into
 * scheme, host, raw path and raw query and decodes the path; RequestURI and String rebuild text
 * from the escaped forms, preferring the path as received.
 */
#include "platform/http/url.h"

#include "platform/fmt/fmt.h"

namespace http {

namespace {

// Only kQueryComponent turns '+' into a space when decoding and a space into '+' when encoding;
// the three modes also differ in which reserved characters ShouldEscape lets through.
enum class Mode { kQueryComponent, kPathSegment, kPath };

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each '%' needs two hex digits after it, in either case: "a%2fb+c" decodes to "a/b c" in query
// mode and to "a/b+c" otherwise, while "%zz" or a "%4" at the end fails, quoting at most three
// characters from the '%'.
errors::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return std::unexpected(fmt::Errorf("invalid URL escape %q", s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Letters, digits and "-_.~" always pass. Of the reserved "$&+,/:;=?@", kPath escapes only '?',
// kPathSegment escapes '/', ';', ',' and '?', and query mode escapes all of them. Every other
// byte, including space and bytes from 0x80, is escaped.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      if (mode == Mode::kPath) return c == '?';
      if (mode == Mode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

// A byte becomes '%' and two uppercase hex digits, high nibble first, so 0xE9 becomes "%E9".
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  return it != m_.end() && !it->second.empty() ? it->second.front() : std::string();
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

void Values::Set(std::string_view key, std::string_view value) {
  m_.insert_or_assign(std::string(key), std::vector<std::string>{std::string(value)});
}

void Values::Add(std::string_view key, std::string_view value) {
  auto it = m_.find(key);
  if (it == m_.end()) it = m_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

// Keys come out in map order and each key's values in the order they were added: {b:[2], a:[1,3]}
// gives "a=1&a=3&b=2".
std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : m_) {
    std::string escaped_key = QueryEscape(key);
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += escaped_key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// Empty pairs are skipped, and a pair without '=' gets "", so "a=1&&b" yields a=["1"] and b=[""].
// A pair holding ';' or a bad escape is dropped, and first_error takes only the first such error.
Values ParseQuery(std::string_view raw, errors::Error* first_error) {
  Values values;
  auto fail = [&](errors::Error err) {
    if (first_error && !*first_error) *first_error = std::move(err);
  };
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      fail(errors::New("invalid semicolon separator in query"));
      continue;
    }
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      fail(key.error());
      continue;
    }
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!value) {
      fail(value.error());
      continue;
    }
    values.Add(*key, *value);
  }
  return values;
}

errors::Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Mode::kQueryComponent);
}
errors::Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, Mode::kPathSegment);
}
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

// While RawPath is set, changing Path alone does not change what this returns.
std::string URL::EscapedPath() const {
  return RawPath.empty() ? Escape(Path, Mode::kPath) : RawPath;
}

std::string URL::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (!RawQuery.empty()) {
    out.push_back('?');
    out += RawQuery;
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out = Scheme + "://" + Host;
  return out + RequestURI();
}

errors::Result<URL> ParseRequestURI(std::string_view target) {
  URL url;
  if (target == "*") {
    url.Path = url.RawPath = "*";
    return url;
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) {
      return std::unexpected(fmt::Errorf("parse %q: invalid URI for request", target));
    }
    url.Scheme = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 3);
    size_t slash = rest.find_first_of("/?");
    url.Host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // The query starts at the first '?' and stays undecoded. The path is decoded in kPath mode,
  // where '+' stays '+'.
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return std::unexpected(fmt::Errorf("parse %q: %w", target, path.error()));
  url.Path = std::move(*path);
  url.RawPath = std::string(rest);
  return url;
}

}  // namespace http
