// VersionBuilder: turns the parts of one push into a committed version, or into nothing. The push
// handler calls InitVersion, then one write per uploaded part in arrival order until a write
// answers false, then Finish. A builder serves exactly one push and one request thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "registry/storage/stream.h"

namespace registry_logic {

// One uploaded part: the name it is stored under and its content, read to its end once.
struct UploadedFile {
  std::string Filename;  // the part's file name, reduced to its last path element
  storage::Reader* File = nullptr;
  // The SHA-256 the client announced for the content (the bytes of its Content-Digest); a write
  // whose content does not match fails the push with DigestMismatchError. An empty part, which
  // refers to a held file, is checked against the store's record of that file.
  std::optional<std::string> ExpectedDigest = std::nullopt;
};

class VersionBuilder {
 public:
  virtual ~VersionBuilder() = default;

  // Commits the version when every write succeeded and the body ended cleanly (body_error
  // empty); otherwise rolls it back and answers VersionUploadError. Call once, after a
  // successful InitVersion, with a context that outlives the request.
  virtual errors::Error Finish(const context::Context& ctx, const errors::Error& body_error) = 0;

  // Creates the template when it is new, refuses a clashing architecture
  // (IncompatibleArchitecture), a live upload (VersionUploadInProgressError) or a used tag
  // (VersionAlreadyExistError), removes a stale upload, starts the upload and its heartbeat.
  virtual errors::Error InitVersion(const context::Context& ctx, const std::string& id,
                                    const std::string& tag, const std::string& arch,
                                    std::chrono::nanoseconds heartbeat) = 0;

  // Write one part into the image store, the state-file store or the version itself, digesting
  // it on the way: the version records the digest of each of its files (kDigestsFileName) and
  // the shared store that of each file it receives. An empty image or state part refers to a
  // file the store already holds, whose recorded digest the version takes. False once any write
  // failed.
  virtual bool WriteImageFile(const context::Context& ctx, const UploadedFile& file) = 0;
  virtual bool WriteStateFile(const context::Context& ctx, const UploadedFile& file) = 0;
  virtual bool WriteVmFile(const context::Context& ctx, const UploadedFile& file) = 0;
};

}  // namespace registry_logic
