// The name under which an uploaded multipart part is stored.
#pragma once

#include <string>

#include "platform/http/multipart.h"

namespace http_common {

// PartFileName is the part's file name reduced to its last path element (http::Part::FileName).
// A "filename" that names no file that way ("..", ".", "/") is handed on as it stands, so that
// the caller refuses it instead of leaving the part out; "" only when the part has no file name.
std::string PartFileName(const http::Part& part);

}  // namespace http_common
