// URL of a request and the query-string helpers: percent-decoding and encoding with the rules
// of query components and of paths, and Values, the parsed form of a query.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace http {

// Values maps a query parameter to its values in the order they appeared. Keys are
// case-sensitive.
class Values {
 public:
  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // "a=1&b=2" with keys sorted and every key and value query-escaped.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& Map() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// ParseQuery parses "a=1&b=2"; pairs that fail to decode are skipped and the first such failure
// is returned next to the values that did decode.
Values ParseQuery(std::string_view raw, errors::Error* first_error = nullptr);

// QueryUnescape decodes %XX escapes and turns "+" into a space; a bad escape is the error
// `invalid URL escape "%zz"`.
errors::Result<std::string> QueryUnescape(std::string_view s);
// PathUnescape decodes %XX escapes and keeps "+" as it is.
errors::Result<std::string> PathUnescape(std::string_view s);
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

struct URL {
  std::string Scheme;    // "" for a request target in origin form
  std::string Host;      // "" for a request target in origin form
  std::string Path;      // decoded path
  std::string RawPath;   // the path as it was received (still escaped)
  std::string RawQuery;  // without the "?"

  // The parsed query; escapes that fail to decode are skipped.
  Values Query() const { return ParseQuery(RawQuery); }
  // RawPath when set, otherwise Path escaped.
  std::string EscapedPath() const;
  // The escaped path followed by "?" and the raw query when there is one.
  std::string RequestURI() const;
  std::string String() const;
};

// ParseRequestURI parses a request target: an absolute path ("/a/b?x=1") or an absolute URL
// ("http://host/a"), or "*".
errors::Result<URL> ParseRequestURI(std::string_view target);

}  // namespace http
