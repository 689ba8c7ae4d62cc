/*
 * Defines the messages of the registry logic's errors, the causes two of them wrap, and the check
 * that turns an invalid template id into InvalidVmIdError. Each Message formats the fields the
 * error carries.
 */
#include "registry/registry_logic/errors.h"

#include "platform/fmt/fmt.h"
#include "registry/storage/names.h"

namespace registry_logic {

std::string VmNotFoundError::Message() const { return fmt::Sprintf("vm %s not found", VmId); }

std::string NoVmVersionsError::Message() const {
  return fmt::Sprintf("there are no versions for vm %s", VmId);
}

std::string VersionUploadError::Message() const {
  return fmt::Sprintf("version upload failed for vm %s", VmId);
}

std::vector<errors::Error> VersionUploadError::Causes() const {
  // With no cause the list is empty, so a chain of causes ends here.
  if (!Cause) return {};
  return {Cause};
}

std::string FileNameTooLongError::Message() const {
  return fmt::Sprintf("file name %q is too long: at most %d bytes", Name, Max);
}

std::string DigestMismatchError::Message() const {
  return fmt::Sprintf("digest mismatch for %s", Name);
}

std::string VersionAlreadyExistError::Message() const {
  return fmt::Sprintf("version with tag %s already exist for vm %s", VersionTag, VmId);
}

std::vector<errors::Error> CoordinationUnavailableError::Causes() const {
  if (!Cause) return {};
  return {Cause};
}

std::string VersionUploadInProgressError::Message() const {
  return fmt::Sprintf("version upload in progress for vm %s", VmId);
}

std::string FileNotFoundError::Message() const { return "no such file"; }

std::string VMVersionDoesNotExist::Message() const {
  // Each part is added only when its field is set. For example, Tag "v2" with no Number for VmId
  // "t1" gives "Did not find any versions with tag v2 ,for VM t1".
  std::string text = "Did not find any versions ";
  if (Tag) text += fmt::Sprintf("with tag %s ,", *Tag);
  if (Number) text += fmt::Sprintf("with version number %v ", *Number);
  return text + fmt::Sprintf("for VM %s", VmId);
}

std::string IncompatibleArchitecture::Message() const {
  return fmt::Sprintf("can not upload vm with arch %s to template %s with arch %s", RequestedArch,
                      TemplateId, ValidArch);
}

std::string NoSuchTemplate::Message() const {
  return fmt::Sprintf("template %s does not exist", TemplateId);
}

std::string InvalidVmIdError::Message() const { return fmt::Sprintf("invalid vm id %q", VmId); }

errors::Error CheckVmId(const std::string& id) {
  // Whatever error CheckTemplateId reports is replaced by InvalidVmIdError carrying the id, so the
  // original cause is not passed on.
  if (storage::CheckTemplateId(id)) return errors::Make<InvalidVmIdError>(id);
  return {};
}

}  // namespace registry_logic
