// Downloads files in parallel over libcurl's multi interface (over HTTPS, HTTP/2 streams on one
// connection). Each file goes to NAME.part, resuming with a Range request when a .part is left
// from before, and is renamed to its name only when its size and digest check out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/config.h"
#include "client/progress.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace client {

struct Download {
  std::string name;         // the file's name, as shown and named in errors
  std::string url;          // absolute
  std::string path;         // where the file goes; its bytes go to path + ".part" until checked
  std::string want_sha256;  // the digest it must have in hexadecimal; "" when unknown
};

struct DownloadOptions {
  int parallel = 4;      // files at a time
  int retries = 3;       // new attempts of a file whose connection broke, each resuming
  int64_t max_rate = 0;  // bytes per second of each file; 0 for no limit
  Settings settings;
};

struct DownloadStats {
  int64_t received = 0;  // bytes of file content received
  int resumed = 0;       // files continued from a .part
  int verified = 0;      // files whose digest was checked
};

// Downloads every file; the ones that fail are named in the error (a VerifyError for a digest
// or size that did not check out, whose .part is removed). A cancelled ctx stops at once and
// leaves the .part files (StoppedError).
errors::Result<DownloadStats> DownloadAll(const context::Context& ctx,
                                          const std::vector<Download>& files,
                                          const DownloadOptions& options, Progress& progress);

// Where the answer's content starts and the file's whole size, from the status and the
// Content-Range and Content-Length fields; nullopt for an answer that cannot be written at
// offset (a range that does not start there).
struct BodyPlacement {
  int64_t start = 0;
  int64_t total = -1;  // -1 when the answer does not say
};
std::optional<BodyPlacement> PlaceBody(long status, int64_t offset,
                                       const std::string& content_range, int64_t content_length);

}  // namespace client
