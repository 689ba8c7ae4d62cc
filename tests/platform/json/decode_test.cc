/*
 * Tests the JSON decoding helpers. Decode parses a whole document, and DecodeKeepingBigIntegers
 * also keeps integers that are too large for 64 bits as their digit text. The typed getters
 * (GetString, GetInt, GetUint, GetFloat, GetBool, GetStringList) return zero values for null or
 * missing members, and Go-style "cannot unmarshal" errors for a wrong kind. DecodeStringFields is
 * a fast path for flat objects of string members: it either declines the text or fills the fields
 * exactly as Decode plus GetString would. Both decoders bound nesting depth before parsing.
 */
#include "platform/json/decode.h"

#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace {

// Surrounding whitespace is accepted. Whitespace alone gives "EOF" rather than a syntax error.
TEST(JSONDecode, ParsesOrFailsWithAValue) {
  auto ok = json::Decode(" {\"id\": \"vm1\", \"n\": 3}\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["id"], "vm1");

  auto empty = json::Decode(" \n");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "EOF");

  // Truncated input, a missing value, a trailing comma, a second top-level value, and a misspelled
  // literal are all refused with the "invalid JSON: " prefix, and the parser's own exception tag
  // never leaks into the message.
  for (const char* bad : {"{", "{\"a\":}", "[1,]", "{} {}", "nul"}) {
    auto r = json::Decode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("invalid JSON: ")) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("[json.exception"), std::string::npos);
  }
}

TEST(JSONDecode, GettersGiveZeroValuesForMissingFields) {
  // A member set to null reads the same as an absent one: the getter succeeds with the empty
  // value.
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
  // A null element inside a string list becomes "", the same as a null member.
  EXPECT_EQ(json::GetStringList(obj, "list").value(), (std::vector<std::string>{"a", "", "c"}));

  struct Case {
    errors::Result<bool> got;
    std::string want;
  };
  // Reduces any getter's Result to Result<bool> while keeping its error, so getters of different
  // value types fit in one array.
  auto failed = [](const auto& r) -> errors::Result<bool> {
    if (r) return true;
    return std::unexpected(r.error());
  };
  // A number is quoted with its text in the message, while other kinds give only their kind name.
  // A bad list element reports the element type "string" rather than "[]string". A non-object
  // document has its own message.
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

TEST(JsonDecode, MembersMatchFieldsExactlyFirstThenWithoutCase) {
  // "userName" matches its own spelling even though "USERNAME" comes first. "token" finds "Token"
  // only through the case-blind fallback, and an absent name gives "".
  auto doc = json::Decode(R"({"USERNAME": "a", "userName": "b", "Token": "t"})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::GetString(*doc, "userName"), "b");
  EXPECT_EQ(json::GetString(*doc, "token"), "t");
  EXPECT_EQ(json::GetString(*doc, "sessionId"), "");
}

TEST(JsonDecode, BigIntegersKeptExactly) {
  const std::string n =
      "25195908475657893494027183240048398571429282126204032027777137836043662020707595556264018525"
      "88078440691829064124951508218929855914917618450280848912007284499268739280728777673597141834"
      "72702618963750149718246911650776133798590957000973304597488084284017974291006424586918171951"
      "18746121515172654632282216869987549182422433637259085141865462043576798423387184774447920739"
      "93423658482382428119816381501067481045166037730605620161967625613384414360383390441495263443"
      "21901146575444541784240209246165157233507787077498171257724679629263863563732899121548314381"
      "67899885040445364023527381951378636564391212010397122822120720357";
  // The huge N comes back through GetString as its exact digits, while small integers and floats
  // still read through GetInt and GetFloat.
  auto doc = json::DecodeKeepingBigIntegers(R"({"N": )" + n + R"(, "E": 65537, "f": 1.5})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::GetString(*doc, "N"), n);
  EXPECT_EQ(json::GetInt(*doc, "E"), 65537);
  EXPECT_EQ(json::GetFloat(*doc, "f"), 1.5);
  EXPECT_FALSE(json::DecodeKeepingBigIntegers("{"));

  struct Key {
    std::string n;
    // json::Number writes its text as a bare number, so Marshal's output parses back to the same
    // digits.
    void ToJSON(json::Writer& w) const { w.Object().Field("N", json::Number{n}).Field("E", 3); }
  };
  auto again = json::DecodeKeepingBigIntegers(json::Marshal(Key{n}));
  ASSERT_TRUE(again);
  EXPECT_EQ(json::GetString(*again, "N"), n);
}

// Nesting is bounded before parsing, by both entry points: a deep document would otherwise
// exhaust the stack of whatever walks it afterwards.
TEST(JsonDecode, RefusesNestingBeyondTheLimit) {
  // Builds depth copies of open, then inner, then depth copies of close. For example, nested(2,
  // "[", "]") gives "[[]]", and nested(2, "{\"a\":", "}", "1") gives {"a":{"a":1}}.
  auto nested = [](int depth, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  using Decoder = errors::Result<nlohmann::json> (*)(std::string_view);
  for (Decoder decode : {&json::Decode, &json::DecodeKeepingBigIntegers}) {
    EXPECT_TRUE(decode(nested(json::kMaxDepth, "[", "]")));
    EXPECT_TRUE(decode(nested(json::kMaxDepth, R"({"a":)", "}", "1") + " "));
    // Brackets inside strings, escaped quotes included, are not nesting.
    EXPECT_TRUE(
        decode(R"({"s": "\"[[[{{{\"", "t": )" + nested(json::kMaxDepth - 1, "[", "]") + "}"));
    // 200000 unclosed '[' characters are reported as a nesting error, not a syntax error, because
    // depth is checked before the parser runs.
    for (const std::string& deep : {nested(json::kMaxDepth + 1, "[", "]"), std::string(200000, '['),
                                    nested(json::kMaxDepth + 1, R"({"a":)", "}", "1")}) {
      auto r = decode(deep);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "invalid JSON: nesting exceeds the limit of 512 levels");
    }
  }
}

}  // namespace

// The quick reading either declines a text or gives exactly what Decode and GetString give.
TEST(JsonDecode, StringFieldsAgreeWithTheFullDecoder) {
  struct Case {
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {R"({"a":"x","b":"y"})", true},
      {" {\n\t\"b\" : \"\" ,\"a\":\"1\"} \r\n", true},
      {R"({})", true},
      {R"({"other":"skipped","a":"kept"})", true},
      {R"({"a":"first","a":"last"})", true},
      {R"({"a":"q\"b\\s\/n\nt\tr\rb\bf\f"})", true},
      {R"({"a":"\u00e9"})", false},     // \u escapes go to the full decoder
      {"{\"a\":\"\xc3\xa9\"}", false},  // so do bytes outside ASCII
      {"{\"a\":\"\x01\"}", false},      // a control character is invalid there too
      {R"({"A":"x"})", false},          // a name matching only without regard to case
      {R"({"a":1})", false},
      {R"({"a":null})", false},
      {R"({"o":{"a":"x"}})", false},
      {R"({"a":"x",})", false},
      {R"({"a":"x"} {})", false},
      {R"({"a":"x)", false},
      {R"({"a":"\q"})", false},
      {R"(["a"])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Fresh strings for each case mean an untouched field stays "", which is what GetString gives
    // for a missing member.
    std::string a, b;
    const json::StringField fields[] = {{"a", &a}, {"b", &b}};
    // When taken, duplicate names must end with the last value, as the full decoder does. The
    // first/last case checks this.
    bool taken = json::DecodeStringFields(c.text, fields);
    EXPECT_EQ(taken, c.taken) << c.text;
    if (!taken) continue;
    auto full = json::Decode(c.text);
    ASSERT_TRUE(full.has_value()) << c.text;
    EXPECT_EQ(a, json::GetString(*full, "a").value()) << c.text;
    EXPECT_EQ(b, json::GetString(*full, "b").value()) << c.text;
  }
}

// Long values are scanned a word at a time: a byte that is not plain, at any place of a word,
// must still end the plain run.
TEST(JsonDecode, StringFieldsFindEveryByteThatIsNotPlain) {
  struct Special {
    std::string text;  // as it stands in the value
    bool taken;
    std::string value;  // what it decodes to
  };
  const Special specials[] = {
      {R"(\")", true, "\""},   {R"(\\)", true, "\\"}, {R"(\n)", true, "\n"},
      {"\x7f", true, "\x7f"},  {"\x01", false, ""},   {"\x1f", false, ""},
      {"\xc3\xa9", false, ""}, {"\x80", false, ""},   {"\xff", false, ""},
  };
  for (const Special& sp : specials) {
    // The special text is placed at each of offsets 0 to 19 inside a value padded to 19 filler
    // bytes, so it lands at every byte position of a word. For example, at = 3 gives "xxx", the
    // special, and then 16 'y'.
    for (size_t at = 0; at < 20; ++at) {
      std::string before(at, 'x'), after(19 - at, 'y');
      std::string text = "{\"a\":\"" + before + sp.text + after + "\"}";
      std::string a;
      const json::StringField fields[] = {{"a", &a}};
      // DEL (\x7f) and the simple escapes are taken. Bytes below 0x20 and any byte from 0x80 up
      // make the fast path decline.
      EXPECT_EQ(json::DecodeStringFields(text, fields), sp.taken) << text;
      if (sp.taken) EXPECT_EQ(a, before + sp.value + after) << text;
    }
  }
}
