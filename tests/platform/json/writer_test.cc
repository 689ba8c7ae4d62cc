/*
 * Tests that json::Writer produces the same bytes as Go's encoding/json. This covers string
 * escaping and invalid-UTF-8 replacement, float and integer forms, records written through ToJSON
 * with Field and FieldOmitEmpty, omit-empty rules, sorted map keys, nlohmann values, json::Any,
 * and RFC 3339 times in the process zone. Encode writes one bare value, while json::Marshal adds
 * the trailing newline that Go's encoder writes.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include "platform/timefmt/zone_fixture.h"

namespace {

using namespace std::chrono_literals;

// Writes v alone, so the result has no trailing newline, unlike json::Marshal.
std::string Encode(const auto& v) {
  std::string out;
  json::Writer(out).Value(v);
  return out;
}

TEST(JSONWriter, StringsAreEscapedLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"é 😀", "\"é 😀\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                   // a real U+FFFD stays as it is
      {"a\xffz", R"("a\ufffdz")"},                            // stray byte
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // cut-off sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.want) << c.in;
}

TEST(JSONWriter, FloatsUseGoForms) {
  struct Case {
    double in;
    std::string want;
  };
  // Uses the shortest digits that round-trip. The exponent form appears below 1e-6 and from 1e21
  // up, so 1e20 is written out in full. NaN and infinity both become null.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {0.00123, "0.00123"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.want) << c.in;
  // A float is printed at float precision, so 0.1f gives "0.1" and not the digits of its double
  // value.
  EXPECT_EQ(Encode(0.1f), "0.1");
  EXPECT_EQ(Encode(1e-7f), "1e-7");
}

TEST(JSONWriter, Scalars) {
  EXPECT_EQ(Encode(true), "true");
  EXPECT_EQ(Encode(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Encode(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Encode(1500ms), "1500000000");  // Go's time.Duration is integer nanoseconds
  EXPECT_EQ(Encode(nullptr), "null");
}

struct Version {
  int number = 0;
  std::string tag;
  std::vector<std::string> images;
  void ToJSON(json::Writer& w) const {
    w.Object().Field("number", number).Field("tag", tag).Field("images", images);
  }
};

struct Answer {
  std::string status;
  std::string message;
  json::Any body;
  // An empty vector writes [], while nullopt writes null.
  std::optional<std::vector<Version>> versions;  // nullopt is Go's nil slice
  const Version* latest = nullptr;
  void ToJSON(json::Writer& w) const {
    w.Object()
        .Field("status", status)
        .FieldOmitEmpty("message", message)
        .FieldOmitEmpty("body", body)
        .Field("versions", versions)
        .Field("latest", latest);
  }
};

TEST(JSONWriter, RecordsKeepFieldOrderAndNest) {
  Version v{2, "v<2>", {"a.img"}};
  // The empty message is dropped by FieldOmitEmpty. The Any holding a vector and the pointer both
  // expand to full objects.
  Answer a{"OK", "", json::Any(std::vector<Version>{v}), std::vector<Version>{}, &v};
  EXPECT_EQ(json::Marshal(a),
            R"({"status":"OK","body":[{"number":2,"tag":"v\u003c2\u003e","images":["a.img"]}],)"
            R"("versions":[],"latest":{"number":2,"tag":"v\u003c2\u003e","images":["a.img"]}})"
            "\n");

  Answer empty{"FAIL", "no such template", {}, std::nullopt, nullptr};
  EXPECT_EQ(json::Marshal(empty),
            R"({"status":"FAIL","message":"no such template","versions":null,"latest":null})"
            "\n");
}

TEST(JSONWriter, OmitEmptyFollowsGo) {
  struct Record {
    void ToJSON(json::Writer& w) const { w.Object(); }
  };
  std::string out;
  {
    // The check reads out only after this block, once the writer is gone. False, zero, an empty
    // string or container, a null pointer, and a null json value are all omitted.
    json::Writer w(out);
    w.Object()
        .FieldOmitEmpty("f", false)
        .FieldOmitEmpty("zero", 0)
        .FieldOmitEmpty("s", std::string())
        .FieldOmitEmpty("v", std::vector<int>{})
        .FieldOmitEmpty("m", std::map<std::string, int>{})
        .FieldOmitEmpty("p", static_cast<int*>(nullptr))
        .FieldOmitEmpty("j", nlohmann::json())
        .FieldOmitEmpty("record", Record{})
        .FieldOmitEmpty("any", json::Any(0))
        .FieldOmitEmpty("t", std::chrono::system_clock::time_point{});
  }
  // Records, times and an interface holding a zero are never empty.
  EXPECT_TRUE(out.starts_with(R"({"record":{},"any":0,"t":")")) << out;
}

TEST(JSONWriter, MapKeysAreSortedBytewise) {
  // The keys sort by raw bytes, "<" (0x3C) < "B" < "a" < "b" < "é" (0xC3 lead byte), and are
  // escaped like any string. Integer keys become strings first, so "-1" < "10" < "9".
  std::unordered_map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"é", 4}, {"<", 5}};
  EXPECT_EQ(Encode(m), R"({"\u003c":5,"B":3,"a":2,"b":1,"é":4})");
  std::map<int, bool> by_number{{9, true}, {10, false}, {-1, true}};
  EXPECT_EQ(Encode(by_number), R"({"-1":true,"10":false,"9":true})");
}

TEST(JSONWriter, NlohmannValues) {
  auto j = nlohmann::json::parse(
      R"({"z":[1,-2,2.50,true,null],"a":{"k":"<&>"},"u":18446744073709551615})");
  // Object members come out in key order, 2.50 is shortened to 2.5, and the largest uint64 keeps
  // its exact digits.
  EXPECT_EQ(
      Encode(j),
      R"({"a":{"k":"\u003c\u0026\u003e"},"u":18446744073709551615,"z":[1,-2,2.5,true,null]})");
  EXPECT_EQ(json::Marshal(json::Any(j)), Encode(j) + "\n");
}

TEST(JSONWriter, AnyCopiesText) {
  json::Any any;
  {
    std::string text = "kept";
    // The string_view's text is copied into the Any, so encoding after text is destroyed still
    // gives "kept".
    any = json::Any(std::string_view(text));
  }
  EXPECT_EQ(Encode(any), R"("kept")");
  // A default Any writes null.
  EXPECT_EQ(Encode(json::Any()), "null");
}

class JSONTime : public timefmt::testing::ZoneTest {};

TEST_F(JSONTime, RFC3339WithTrimmedNanoseconds) {
  using std::chrono::system_clock;
  // 2024-03-05T07:08:09Z
  const system_clock::time_point base{std::chrono::seconds(1709622489)};
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string want;
  };
  // Fractional seconds drop trailing zeros, and the fraction disappears when it is zero. One
  // nanosecond before the epoch shows as .999999999 of the previous second. "XYZ+05" puts local
  // time five hours behind, so 07:08:09 becomes 02:08:09 with -05:00. The minimum time_point is
  // written as year 1 in UTC whatever the zone.
  const Case cases[] = {
      {"UTC", base, R"("2024-03-05T07:08:09Z")"},
      {"UTC", base + 123456789ns, R"("2024-03-05T07:08:09.123456789Z")"},
      {"UTC", base + 500ms, R"("2024-03-05T07:08:09.5Z")"},
      {"UTC", base + 1200us, R"("2024-03-05T07:08:09.0012Z")"},
      {"UTC", system_clock::time_point{} - 1ns, R"("1969-12-31T23:59:59.999999999Z")"},
      {"XYZ-02:30", base, R"("2024-03-05T09:38:09+02:30")"},
      {"XYZ+05", base + 10ms, R"("2024-03-05T02:08:09.01-05:00")"},
      {"XYZ+05", system_clock::time_point::min(), R"("0001-01-01T00:00:00Z")"},
  };
  for (const auto& c : cases) {
    // The zone is set per case, because encoding reads the process zone at call time.
    SetZone(c.tz);
    EXPECT_EQ(Encode(c.t), c.want) << c.tz;
  }
}

}  // namespace
