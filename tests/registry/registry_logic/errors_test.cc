/*
 * Checks the exact message of each registry error kind, that an error wrapped with %w can still be
 * found by type with its fields intact, and which template ids CheckVmId refuses or accepts.
 */
#include "registry/registry_logic/errors.h"

#include <gtest/gtest.h>

#include "platform/fmt/fmt.h"

namespace registry_logic {
namespace {

TEST(ErrorsTest, Texts) {
  // VMVersionDoesNotExist chooses its wording by which of tag and number it is given, and falls
  // back to a bare text when it gets neither.
  const std::vector<std::pair<errors::Error, std::string>> cases = {
      {errors::Make<VmNotFoundError>("abc"), "vm abc not found"},
      {errors::Make<NoVmVersionsError>("abc"), "there are no versions for vm abc"},
      {errors::Make<VersionUploadError>("abc"), "version upload failed for vm abc"},
      {errors::Make<VersionAlreadyExistError>("abc", "beta"),
       "version with tag beta already exist for vm abc"},
      {errors::Make<VersionUploadInProgressError>("abc"), "version upload in progress for vm abc"},
      {errors::Make<FileNotFoundError>(), "no such file"},
      {errors::Make<VMVersionDoesNotExist>("abc", "beta", std::nullopt),
       "Did not find any versions with tag beta ,for VM abc"},
      {errors::Make<VMVersionDoesNotExist>("abc", std::nullopt, 3),
       "Did not find any versions with version number 3 for VM abc"},
      {errors::Make<VMVersionDoesNotExist>("abc", std::nullopt, std::nullopt),
       "Did not find any versions for VM abc"},
      {errors::Make<IncompatibleArchitecture>("abc", "amd64", "arm64"),
       "can not upload vm with arch arm64 to template abc with arch amd64"},
      {errors::Make<NoSuchTemplate>("abc"), "template abc does not exist"},
      {errors::Make<InvalidVmIdError>("a/b"), "invalid vm id \"a/b\""},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.Message(), text);
  // A wrapped error stays recognisable by type.
  errors::Error wrapped = fmt::Errorf("revert: %w", errors::Make<VmNotFoundError>("abc"));
  ASSERT_NE(errors::As<VmNotFoundError>(wrapped), nullptr);
  EXPECT_EQ(errors::As<VmNotFoundError>(wrapped)->VmId, "abc");
}

TEST(ErrorsTest, CheckVmId) {
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "/abc", "a\\b", std::string("a\0b", 3), ".t",
                                "..a", "arch", "size.cache", "tmpsize_x", "a\nb", "a\rb"}) {
    EXPECT_TRUE(errors::As<InvalidVmIdError>(CheckVmId(bad))) << fmt::Quote(bad);
  }
  // Dots inside or at the end of an id and spaces are accepted, so of the dot cases only names
  // starting with a dot are refused.
  for (const char* good : {"abc", "a.b", "a..", "ubuntu-22.04_x", "a b"}) {
    EXPECT_FALSE(CheckVmId(good)) << good;
  }
}

}  // namespace
}  // namespace registry_logic
