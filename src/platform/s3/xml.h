// The XML bodies of the S3 operations the client uses, read and written with pugixml.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/s3/client.h"

namespace s3 {

// The Code and Message of an <Error> body; both empty when body is not one.
struct ErrorBody {
  std::string Code;
  std::string Message;
};
ErrorBody ParseError(std::string_view body);

ListPage ParseListPage(std::string_view body);
std::vector<LifecycleRule> ParseLifecycle(std::string_view body);
std::string LifecycleXML(const std::vector<LifecycleRule>& rules);
std::string ParseUploadId(std::string_view body);
std::string CompleteMultipartXML(const std::vector<CompletedPart>& parts);
std::string CreateBucketXML(const std::string& region);
// The body of a quiet multi-object delete of keys, and the failures its answer reports.
std::string DeleteObjectsXML(const std::vector<std::string>& keys);
std::vector<DeleteFailure> ParseDeleteResult(std::string_view body);

}  // namespace s3
