// Request bodies read whole, up to a limit: routes that decode a body in memory bound what one
// request can make the service hold.
#pragma once

#include <cstddef>
#include <string>

#include "platform/errors/errors.h"
#include "platform/http/request.h"

namespace http {

// The body is larger than the route takes.
class MaxBytesError : public errors::ErrorNode {
 public:
  explicit MaxBytesError(size_t limit) : Limit(limit) {}
  std::string Message() const override { return "http: request body too large"; }
  const size_t Limit;
};

// The body of r, whole. A body that declares more than limit bytes fails with MaxBytesError
// before any of it is read; one of unknown length, as soon as more than limit bytes arrived.
errors::Result<std::string> ReadAllLimited(Request& r, size_t limit);

// The status that answers a failed body read: 413 for MaxBytesError, else 400.
int BodyErrorStatus(const errors::Error& err);

}  // namespace http
