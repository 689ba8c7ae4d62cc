// The error an S3 request answers: its HTTP status and the S3 error code of the body, so that
// callers can tell the kinds of "not found" apart by value, never by text.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace s3 {

class Error : public errors::ErrorNode {
 public:
  // status is 0 when no answer arrived (a connection failure); code is empty when the answer
  // had no S3 error body (a HEAD request, or a non-S3 answer).
  Error(std::string op, int status, std::string code, std::string message)
      : Op(std::move(op)), StatusCode(status), Code(std::move(code)), Msg(std::move(message)) {}
  std::string Message() const override;

  std::string Op;  // "HeadObject", "GetObject", ...
  int StatusCode;
  std::string Code;  // "NoSuchKey", "NoSuchBucket", "NoSuchLifecycleConfiguration", ...
  std::string Msg;
};

// Whether err is, or wraps, an S3 answer with status 404 (NoSuchKey, NoSuchBucket, NotFound,
// NoSuchLifecycleConfiguration, NoSuchUpload: every code the store uses for a missing thing).
bool IsNotFound(const errors::Error& err);

}  // namespace s3
