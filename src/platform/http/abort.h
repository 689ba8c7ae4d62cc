// The marker a handler throws to abandon its response without an error being reported.
#pragma once

#include <exception>

namespace http {

struct AbortHandler : std::exception {
  const char* what() const noexcept override { return "net/http: abort Handler"; }
};

}  // namespace http
