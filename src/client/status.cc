#include "client/status.h"

#include "platform/fmt/fmt.h"

namespace client {

std::string ServerError::Message() const {
  return fmt::Sprintf("registry answered %d: %s", status, message);
}

int ExitCodeFor(const errors::Error& err) {
  if (!err) return kExitOk;
  if (errors::As<StoppedError>(err)) return kExitStopped;
  if (errors::As<UsageError>(err)) return kExitUsage;
  if (errors::As<VerifyError>(err)) return kExitVerify;
  if (auto* server = errors::As<ServerError>(err)) {
    if (server->status == 401 || server->status == 403) return kExitDenied;
    // The registry refused a part whose bytes did not match the digest sent with it.
    if (server->status == 400 && server->message.starts_with("digest mismatch")) return kExitVerify;
  }
  return kExitFailed;
}

}  // namespace client
