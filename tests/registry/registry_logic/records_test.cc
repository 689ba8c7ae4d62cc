#include "registry/registry_logic/records.h"

#include <gtest/gtest.h>

namespace registry_logic {
namespace {

TEST(RecordsTest, TemplateRecordWireFormat) {
  // Arch is empty and StateFiles holds nothing, yet both are still written, as "" and [].
  VmVersion version{.Number = 1,
                    .Tag = "b<eta>",
                    .ConfigFile = "abc.yaml",
                    .NvRamFile = "nvram",
                    .Images = {"a.img"},
                    .StateFiles = {},
                    .Description = "d",
                    .StateFile = "s.sav",
                    .Size = 7,
                    .Arch = "",
                    .LastPull = 2,
                    .LastPush = 3,
                    .CreationDate = -62135596800};
  // The template-level size, arch and times are set apart from the version's, so each field can be
  // traced in the output.
  VM vm{.Id = "abc",
        .Name = "n",
        .Versions = {version},
        .Size = 9,
        .Arch = "arm64",
        .LastPull = 4,
        .LastPush = 5};
  EXPECT_EQ(
      json::Marshal(vm),
      "{\"id\":\"abc\",\"name\":\"n\",\"versions\":[{\"number\":1,\"tag\":\"b\\u003ceta\\u003e\","
      "\"config_file\":\"abc.yaml\",\"nvram\":\"nvram\",\"images\":[\"a.img\"],"
      "\"state_files\":[],\"description\":\"d\",\"state_file\":\"s.sav\",\"size\":7,"
      "\"arch\":\"\",\"last_pull\":2,\"last_push\":3,\"creation_date\":-62135596800}],"
      "\"size\":9,\"arch\":\"arm64\",\"last_pull\":4,\"last_push\":5}\n");
}

}  // namespace
}  // namespace registry_logic
