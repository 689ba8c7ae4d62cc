// Typed errors of the registry logic. Handlers tell them apart with errors::As<T> and map them to
// HTTP status codes; each one's text is built from its fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace registry_logic {

// The template does not exist or has no committed version to describe it.
class VmNotFoundError : public errors::ErrorNode {
 public:
  explicit VmNotFoundError(std::string vm_id) : VmId(std::move(vm_id)) {}
  std::string Message() const override;
  std::string VmId;
};

// No version matches a look-up (none at all, none committed, or an in-progress one selected).
class NoVmVersionsError : public errors::ErrorNode {
 public:
  explicit NoVmVersionsError(std::string vm_id) : VmId(std::move(vm_id)) {}
  std::string Message() const override;
  std::string VmId;
};

// The processes that share the store cannot be coordinated now (the coordinator is out of
// reach); the change was refused before it touched the store. Cause says why.
class CoordinationUnavailableError : public errors::ErrorNode {
 public:
  explicit CoordinationUnavailableError(errors::Error cause = {}) : Cause(std::move(cause)) {}
  std::string Message() const override { return "coordination unavailable"; }
  std::vector<errors::Error> Causes() const override;
  errors::Error Cause;
};

// A push was rolled back. Cause, when known, is what failed it (a refused file name, a full
// disk); it does not change the text.
class VersionUploadError : public errors::ErrorNode {
 public:
  explicit VersionUploadError(std::string vm_id, errors::Error cause = {})
      : VmId(std::move(vm_id)), Cause(std::move(cause)) {}
  std::string Message() const override;
  std::vector<errors::Error> Causes() const override;
  std::string VmId;
  errors::Error Cause;
};

// An uploaded file's name is longer than the store can hold (Max bytes; for an image or state
// file, room is kept for the temporary suffix it is received under).
class FileNameTooLongError : public errors::ErrorNode {
 public:
  FileNameTooLongError(std::string name, size_t max) : Name(std::move(name)), Max(max) {}
  std::string Message() const override;
  std::string Name;
  size_t Max;
};

// An uploaded part's bytes do not match the digest its Content-Digest header announced.
class DigestMismatchError : public errors::ErrorNode {
 public:
  explicit DigestMismatchError(std::string name) : Name(std::move(name)) {}
  std::string Message() const override;
  std::string Name;
};

// A push names a tag that a version of the template already carries.
class VersionAlreadyExistError : public errors::ErrorNode {
 public:
  VersionAlreadyExistError(std::string vm_id, std::string version_tag)
      : VmId(std::move(vm_id)), VersionTag(std::move(version_tag)) {}
  std::string Message() const override;
  std::string VmId;
  std::string VersionTag;
};

// Another push of the template is still alive.
class VersionUploadInProgressError : public errors::ErrorNode {
 public:
  explicit VersionUploadInProgressError(std::string vm_id) : VmId(std::move(vm_id)) {}
  std::string Message() const override;
  std::string VmId;
};

// A download path was asked for an unknown kind of object or an empty name.
class FileNotFoundError : public errors::ErrorNode {
 public:
  std::string Message() const override;
};

// A revert names a tag or a number that no version of the template has.
class VMVersionDoesNotExist : public errors::ErrorNode {
 public:
  VMVersionDoesNotExist(std::string vm_id, std::optional<std::string> tag,
                        std::optional<int64_t> number)
      : VmId(std::move(vm_id)), Tag(std::move(tag)), Number(number) {}
  std::string Message() const override;
  std::string VmId;
  std::optional<std::string> Tag;
  std::optional<int64_t> Number;
};

// A push's architecture differs from the template's.
class IncompatibleArchitecture : public errors::ErrorNode {
 public:
  IncompatibleArchitecture(std::string template_id, std::string valid_arch,
                           std::string requested_arch)
      : TemplateId(std::move(template_id)),
        ValidArch(std::move(valid_arch)),
        RequestedArch(std::move(requested_arch)) {}
  std::string Message() const override;
  std::string TemplateId;
  std::string ValidArch;
  std::string RequestedArch;
};

// The architecture of a template that does not exist was to be changed.
class NoSuchTemplate : public errors::ErrorNode {
 public:
  explicit NoSuchTemplate(std::string template_id) : TemplateId(std::move(template_id)) {}
  std::string Message() const override;
  std::string TemplateId;
};

// A template id that the store could not list back (storage::CheckTemplateId: empty, ".", "..",
// holding "/", "\" or a control character, beginning with ".", or one of the store's own names
// such as "arch"); refused before storage is touched.
class InvalidVmIdError : public errors::ErrorNode {
 public:
  explicit InvalidVmIdError(std::string vm_id) : VmId(std::move(vm_id)) {}
  std::string Message() const override;
  std::string VmId;
};

// CheckVmId answers InvalidVmIdError for an id that cannot be stored and listed back, and no
// error otherwise.
errors::Error CheckVmId(const std::string& id);

}  // namespace registry_logic
