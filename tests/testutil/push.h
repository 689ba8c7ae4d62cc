// Pushing a version in tests the way the push handler drives a version builder: InitVersion,
// one write per part in order up to the first refused one, then Finish.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "registry/registry_logic/registry_logic.h"
#include "registry/registry_logic/version_builder.h"
#include "testutil/string_reader.h"

namespace testutil {

// One part of a push. field is "vm_files", "image_files" or "state_files"; an image or state
// file with empty content refers to a file the store already holds.
struct PushPart {
  std::string field;
  std::string name;
  std::string content;
};

// Pushes one version of id through the logic's version builder with the logic's heartbeat and
// answers the first error (InitVersion's, or Finish's, which also reports a refused part).
inline errors::Error PushVersion(registry_logic::RegistryLogic& logic, const context::Context& ctx,
                                 const std::string& id, const std::string& tag,
                                 const std::string& arch, const std::vector<PushPart>& parts) {
  auto builder = logic.NewVersionBuilder();
  if (!builder) return builder.error();
  if (errors::Error err = (*builder)->InitVersion(ctx, id, tag, arch, logic.UploadHeartbeat())) {
    return err;
  }
  for (const PushPart& part : parts) {
    StringReader content(part.content);
    registry_logic::UploadedFile file{.Filename = part.name, .File = &content};
    bool written = part.field == "vm_files"      ? (*builder)->WriteVmFile(ctx, file)
                   : part.field == "image_files" ? (*builder)->WriteImageFile(ctx, file)
                                                 : (*builder)->WriteStateFile(ctx, file);
    if (!written) break;
  }
  return (*builder)->Finish(ctx, {});
}

}  // namespace testutil
