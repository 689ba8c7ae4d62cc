/*
 * Picks the stored name of a multipart part: the name that Part::FileName gives, or else the raw
 * filename parameter of Content-Disposition.
 */
#include "registry/http_common/part_name.h"

#include "platform/http/media_type.h"

namespace http_common {

std::string PartFileName(const http::Part& part) {
  std::string name = part.FileName();
  if (!name.empty()) return name;
  auto disposition = http::ParseMediaType(part.Header().Get("Content-Disposition"));
  // A Content-Disposition that cannot be parsed, or one without a filename, gives "", the answer
  // for a part with no file name.
  if (!disposition) return "";
  auto it = disposition->Params.find("filename");
  return it == disposition->Params.end() ? "" : it->second;
}

}  // namespace http_common
