/*
 * Checks how ParseVMConfig turns a YAML document into a VMConfig and how json::Marshal writes it
 * back. The JSON always lists the config's fields in one fixed order, drops unknown keys and
 * renames the port forwarding rule keys. Absent keys become zero values or null. Scalars become
 * text where a string is expected, and mismatched kinds fail with messages that name the YAML tag
 * and the target type. Values that parse but cannot be written as JSON leave a note in unencodable
 * instead of failing the parse.
 */
#include "registry/handlers/vm_config.h"

#include <gtest/gtest.h>

namespace handlers {
namespace {

// The keys come out in the struct's own order whatever order the input uses, unknown_key vanishes,
// and description appears even though the input never sets it.
TEST(VMConfigTest, FullDocumentKeepsFieldOrderAndRenamesRuleKeys) {
  auto config = ParseVMConfig(R"(
uuid: u-1
name: Ubuntu
unknown_key: ignored
version: 3
firmware: {type: efi}
usb: {host: 1, pci_slot: 2, tablet: 0}
ram: 4G
display: {frame_buffer: {width: 1024, mode: "x<y"}}
nvram: true
hard_drives: [{name: disk0, size: 10.5}]
network_cards:
  - mac_address: aa
    mode: nat
    pci_slot: 4
    port_forwarding_rules:
      - {vmport: 22, nodeport: 2222, protocol: tcp, name: ssh}
      - {vmport: 80, nodeport: 8080, protocol: tcp, name: web, rulename: r1}
state_file: mem.state
cpu: {cores: 2, arch: 64}
)");
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(
      json::Marshal(*config),
      R"({"uuid":"u-1","description":"","name":"Ubuntu","version":3,"firmware":{"type":"efi"},)"
      R"("usb":{"host":1,"pci_slot":2,"tablet":0},"ram":"4G","display":{"frame_buffer":)"
      R"({"mode":"x\u003cy","width":1024}},"nvram":true,"hard_drives":[{"name":"disk0",)"
      R"("size":10.5}],"network_cards":[{"mac_address":"aa","mode":"nat","pci_slot":4,)"
      R"("port_forwarding_rules":[{"guest_port":22,"host_port":2222,"protocol":"tcp",)"
      R"("name":"ssh"},{"guest_port":80,"host_port":8080,"protocol":"tcp","name":"web",)"
      R"("rule_name":"r1"}]}],"state_file":"mem.state","cpu":{"cores":2,"arch":64}})"
      "\n");
}

TEST(VMConfigTest, MissingKeysAreZeroValuesAndNulls) {
  auto config = ParseVMConfig("name: x\nnetwork_cards: [{mode: nat}]\n");
  ASSERT_TRUE(config);
  // Absent nested structs such as firmware, usb and cpu still appear as objects of zeros. Absent
  // frame_buffer, hard_drives and port_forwarding_rules appear as null rather than as empty
  // collections.
  EXPECT_EQ(
      json::Marshal(*config),
      R"({"uuid":"","description":"","name":"x","version":0,"firmware":{"type":""},)"
      R"("usb":{"host":0,"pci_slot":0,"tablet":0},"ram":"","display":{"frame_buffer":null},)"
      R"("nvram":false,"hard_drives":null,"network_cards":[{"mac_address":"","mode":"nat",)"
      R"("pci_slot":0,"port_forwarding_rules":null}],"state_file":"","cpu":{"cores":0,"arch":0}})"
      "\n");
  // An empty document is not an error and yields an all-empty config.
  auto empty = ParseVMConfig("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Name, "");
}

TEST(VMConfigTest, ScalarsAreTextWhereTextIsExpected) {
  // The int 5, the bool true and the quoted "7" all land in string fields as their literal text.
  auto config = ParseVMConfig("name: 5\nram: true\nuuid: \"7\"\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Name, "5");
  EXPECT_EQ(config->RAM, "true");
  EXPECT_EQ(config->UUID, "7");
}

TEST(VMConfigTest, WrongKindsAreErrors) {
  struct Case {
    const char* yaml;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"version: abc\n", "line 1: cannot unmarshal !!str `abc` into int"},
           {"nvram: 3\n", "line 1: cannot unmarshal !!int `3` into bool"},
           {"name: [a]\n", "line 1: cannot unmarshal !!seq into string"},
           {"cpu: 4\n", "line 1: cannot unmarshal !!int `4` into handlers.CPU"},
           {"network_cards: {a: 1}\n", "cannot unmarshal !!map into []handlers.NetworkCard"},
           {"- a\n- b\n", "cannot unmarshal !!seq into handlers.VMConfig"},
           {"name: [unclosed\n", "yaml: "},
       }) {
    auto config = ParseVMConfig(c.yaml);
    ASSERT_FALSE(config) << c.yaml;
    EXPECT_NE(config.error().Message().find(c.text), std::string::npos)
        << c.yaml << " -> " << config.error().Message();
  }
}

// An integer map key (1) and .inf parse successfully, but neither can be written as JSON, so
// unencodable is set.
TEST(VMConfigTest, ValuesJSONCannotHoldAreMarked) {
  for (const char* yaml :
       {"display: {frame_buffer: {modes: {1: a}}}\n", "hard_drives: [{size: .inf}]\n"}) {
    auto config = ParseVMConfig(yaml);
    ASSERT_TRUE(config) << yaml;
    EXPECT_NE(config->unencodable, "") << yaml;
  }
  // The quoted key "1" and the string key b with an int value are representable, so nothing is
  // marked.
  auto fine = ParseVMConfig("display: {frame_buffer: {modes: {\"1\": a, b: 2}}}\n");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->unencodable, "");
}

}  // namespace
}  // namespace handlers
