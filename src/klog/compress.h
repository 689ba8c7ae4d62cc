// Compression of a rotated log file.
#pragma once

#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace klog {

// Compresses the file at path with gzip into path + ".gz" and removes path. An existing
// archive is never overwritten: when path + ".gz" exists (a second rotation within the same
// second, or every rotation of a single log_file), the archive is path + ".1.gz", ".2.gz", ...
// whichever is free first. On error path stays in place.
errors::Error CompressAndReplace(const context::Context& ctx, std::string_view path);

}  // namespace klog
