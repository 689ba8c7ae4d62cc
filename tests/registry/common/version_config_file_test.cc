/*
 * Checks ParseVersionConfigFile, which reads YAML text into a config of name, description, state
 * file and creation date. Unknown keys are ignored, and absent or null keys keep their defaults.
 * The zero-year date maps to kZeroTime. Scalars of the wrong kind, impossible dates and documents
 * that are not a mapping are rejected.
 */
#include "registry/common/version_config_file.h"

#include <gtest/gtest.h>

namespace common {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(VersionConfigFileTest, ReadsKnownKeysAndIgnoresOthers) {
  auto config = ParseVersionConfigFile(
      "name: Ubuntu 22.04\n"
      "description: 'base: image'\n"
      "state_file: snap.vmss\n"
      "creation_date: 2023-04-05 06:07:08.5 +02:00\n"
      "hardware: {cpus: 4, disks: [a, b]}\n"
      "tags: [x]\n");
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ(config->Name, "Ubuntu 22.04");
  EXPECT_EQ(config->Description, "base: image");
  EXPECT_EQ(config->StateFile, "snap.vmss");
  EXPECT_EQ(config->CreationDate,
            storage::Time(seconds(1680667628) + milliseconds(500)));  // 04:07:08.5 UTC
}

TEST(VersionConfigFileTest, AbsentOrNullKeysKeepDefaults) {
  // An empty document, an unrelated key, and both an empty value and "~", which YAML reads as
  // null.
  for (const char* text : {"", "other: 1\n", "name:\ncreation_date: ~\n"}) {
    auto config = ParseVersionConfigFile(text);
    ASSERT_TRUE(config.has_value()) << text;
    EXPECT_EQ(config->Name, "");
    EXPECT_EQ(config->CreationDate, storage::kZeroTime);
  }
  EXPECT_EQ(ParseVersionConfigFile("name: 42\n")->Name, "42");  // any scalar reads as text
}

TEST(VersionConfigFileTest, GoZeroCreationDateIsTheZeroTime) {
  // Read as kZeroTime, the same value an absent key gives.
  auto config = ParseVersionConfigFile("creation_date: 0001-01-01T00:00:00Z\n");
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ(config->CreationDate, storage::kZeroTime);
}

TEST(VersionConfigFileTest, RejectsMalformedDocumentsAndWrongKinds) {
  // A sequence or mapping where text is expected, an unparseable word, an impossible day, an early
  // year that is not the zero date, a document that is a list, an unclosed flow, and plain text
  // that is no mapping.
  for (const char* text : {"name: [a, b]\n", "description: {a: 1}\n", "creation_date: tomorrow\n",
                           "creation_date: 2023-02-30\n", "creation_date: 1012-01-02T03:04:05Z\n",
                           "- a\n- b\n", "name: [unclosed\n", "just text"}) {
    EXPECT_FALSE(ParseVersionConfigFile(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace common
