// Facts fixed when the program was built.
#pragma once

namespace buildinfo {

// The release number, a dash and the short hash of the source revision ("0.1.0-5908cc18"),
// or "unknown" in place of the hash for a build outside a git checkout.
const char* Version();

}  // namespace buildinfo
