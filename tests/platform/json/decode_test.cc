#include "platform/json/decode.h"

#include <gtest/gtest.h>

namespace {

TEST(JSONDecode, ParsesOrFailsWithAValue) {
  auto ok = json::Decode(" {\"id\": \"vm1\", \"n\": 3}\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["id"], "vm1");

  auto empty = json::Decode(" \n");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "EOF");

  for (const char* bad : {"{", "{\"a\":}", "[1,]", "{} {}", "nul"}) {
    auto r = json::Decode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("invalid JSON: ")) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("[json.exception"), std::string::npos);
  }
}

TEST(JSONDecode, GettersGiveZeroValuesForMissingFields) {
  const auto obj = nlohmann::json::parse(R"({"tag": null})");
  EXPECT_EQ(json::GetString(obj, "tag").value(), "");
  EXPECT_EQ(json::GetString(obj, "missing").value(), "");
  EXPECT_EQ(json::GetInt(obj, "missing").value(), 0);
  EXPECT_EQ(json::GetBool(obj, "missing").value(), false);
  EXPECT_TRUE(json::GetStringList(obj, "missing").value().empty());
  EXPECT_EQ(json::GetString(nlohmann::json(), "x").value(), "");  // a null body
}

TEST(JSONDecode, GettersRefuseTheWrongKind) {
  const auto obj = nlohmann::json::parse(
      R"({"s": "x", "n": 7, "neg": -1, "f": 1.5, "big": 18446744073709551615,
          "b": true, "list": ["a", null, "c"], "mixed": ["a", 1]})");
  EXPECT_EQ(json::GetInt(obj, "n").value(), 7);
  EXPECT_EQ(json::GetInt(obj, "neg").value(), -1);
  EXPECT_EQ(json::GetUint(obj, "big").value(), 18446744073709551615ULL);
  EXPECT_EQ(json::GetFloat(obj, "n").value(), 7.0);
  EXPECT_EQ(json::GetBool(obj, "b").value(), true);
  EXPECT_EQ(json::GetStringList(obj, "list").value(), (std::vector<std::string>{"a", "", "c"}));

  struct Case {
    errors::Result<bool> got;
    std::string want;
  };
  auto failed = [](const auto& r) -> errors::Result<bool> {
    if (r) return true;
    return std::unexpected(r.error());
  };
  const Case cases[] = {
      {failed(json::GetString(obj, "n")),
       R"(json: cannot unmarshal number 7 into field "n" of type string)"},
      {failed(json::GetInt(obj, "f")),
       R"(json: cannot unmarshal number 1.5 into field "f" of type int64)"},
      {failed(json::GetInt(obj, "big")),
       R"(json: cannot unmarshal number 18446744073709551615 into field "big" of type int64)"},
      {failed(json::GetUint(obj, "neg")),
       R"(json: cannot unmarshal number -1 into field "neg" of type uint64)"},
      {failed(json::GetBool(obj, "s")),
       R"(json: cannot unmarshal string into field "s" of type bool)"},
      {failed(json::GetFloat(obj, "b")),
       R"(json: cannot unmarshal bool into field "b" of type float64)"},
      {failed(json::GetStringList(obj, "s")),
       R"(json: cannot unmarshal string into field "s" of type []string)"},
      {failed(json::GetStringList(obj, "mixed")),
       R"(json: cannot unmarshal number 1 into field "mixed" of type string)"},
      {failed(json::GetString(nlohmann::json::array(), "x")),
       "json: cannot unmarshal array into an object"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.want;
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
}

}  // namespace
