/*
 * Checks that ReadAllLimited returns bodies up to the limit, whether their length is declared or
 * not, and refuses larger ones with a MaxBytesError that BodyErrorStatus turns into 413; other
 * body errors map to 400.
 */
#include "platform/http/body_limit.h"

#include <gtest/gtest.h>

#include "platform/http/request.h"
#include "testutil/string_reader.h"

namespace http {
namespace {

TEST(ReadAllLimited, TakesBodiesUpToTheLimitAndRefusesLarger) {
  struct Case {
    std::string name;
    size_t size;
    int64_t declared;  // -1: unknown, as for a chunked body
    bool ok;
  };
  const size_t kLimit = 200 * 1024;  // more than one read's piece
  const Case cases[] = {
      {"empty", 0, 0, true},
      {"at the limit, declared", kLimit, kLimit, true},
      {"at the limit, unknown length", kLimit, -1, true},
      {"one byte over, unknown length", kLimit + 1, -1, false},
      {"declared over, nothing read", kLimit + 1, kLimit + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = NewRequest("POST", "/log", "");
    // ContentLength -1 marks a length not known in advance, so the limit is found only by reading.
    r.ContentLength = c.declared;
    // A declared length over the limit is refused before the first read, which would fail here.
    auto body = std::make_shared<testutil::StringReader>(
        std::string(c.size, 'x'),
        testutil::StringReader::Options{.piece = 7000,
                                        .failAfter = c.declared > static_cast<int64_t>(kLimit)
                                                         ? std::optional<size_t>(0)
                                                         : std::nullopt});
    r.Body = body;
    auto got = ReadAllLimited(r, kLimit);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->size(), c.size);
    } else {
      // The refusal must be a MaxBytesError, found through As even if wrapped.
      EXPECT_TRUE(errors::As<MaxBytesError>(got.error())) << got.error().Message();
      EXPECT_EQ(BodyErrorStatus(got.error()), 413);
    }
  }
  EXPECT_EQ(BodyErrorStatus(errors::New("unexpected EOF")), 400);
}

}  // namespace
}  // namespace http
