/*
 * Builds the text of an S3 Error and tells whether an error chain holds a not-found S3 answer.
 */
#include "platform/s3/errors.h"

#include "platform/fmt/fmt.h"

namespace s3 {

std::string Error::Message() const {
  return fmt::Sprintf("operation error S3: %s, StatusCode: %d%s%s", Op, StatusCode,
                      Code.empty() ? "" : ", api error " + Code, Msg.empty() ? "" : ": " + Msg);
}

bool IsNotFound(const errors::Error& err) {
  const Error* e = errors::As<Error>(err);
  // A 404 counts whatever its code, and each listed code counts whatever the status, for example a
  // 400 with NoSuchKey.
  return e && (e->StatusCode == 404 || e->Code == "NoSuchKey" || e->Code == "NoSuchBucket" ||
               e->Code == "NoSuchUpload" || e->Code == "NoSuchLifecycleConfiguration");
}

}  // namespace s3
