// Media types and dispositions with parameters, as in Content-Type and Content-Disposition:
// `multipart/form-data; boundary=xyz`, `form-data; name="f"; filename="a.img"`.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace http {

struct MediaType {
  std::string Type;  // lower case: "multipart/form-data", "form-data"
  // Parameter names in lower case; values unquoted, `name*=utf-8''...` values decoded.
  std::map<std::string, std::string, std::less<>> Params;
};

// ParseMediaType parses a media type or disposition and its parameters; malformed text is an
// error ("mime: no media type", "mime: invalid media parameter", ...). Trailing semicolons are
// allowed.
errors::Result<MediaType> ParseMediaType(std::string_view v);

}  // namespace http
