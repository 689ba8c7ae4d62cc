/*
 * Checks the JSON envelopes that the two response packages write, and how an error table turns an
 * error into a status. Each case drives one writer function into an http::ResponseRecorder and
 * compares the recorded status and body byte for byte, including the trailing newline. The
 * error-table test has two parts: one wraps a typed error with %w and expects its table row to
 * match; the other captures stderr and expects an unmatched error to be logged with the caller's
 * file and line.
 */
#include "registry/response/response.h"

#include <gtest/gtest.h>

#include "kivoCloud/response/response.h"
#include "platform/fmt/fmt.h"
#include "platform/http/recorder.h"
#include "registry/response/error_table.h"

namespace {

TEST(Response, BodiesOfBothPackages) {
  struct Case {
    const char* name;
    std::function<void(http::ResponseWriter&)> write;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {"client error escapes html characters",
       [](auto& w) { response::ClientRequestError(w, 400, "a<b> & c"); }, 400,
       R"({"status":"FAIL","message":"a\u003cb\u003e \u0026 c","body":null})"
       "\n"},
      {"success carries the body",
       [](auto& w) {
         response::Success(w, std::map<std::string, int>{{"b", 2}, {"a", 1}});
       },
       200,
       R"({"status":"OK","message":"","body":{"a":1,"b":2}})"
       "\n"},
      {"insufficient storage hides the cause",
       [](auto& w) { response::InsufficientStorage(w, "only 3 bytes free"); }, 507,
       R"({"status":"FAIL","message":"insufficient storage free space","body":null})"
       "\n"},
      {"internal error hides the cause",
       [](auto& w) { response::InternalError(w, errors::New("disk on fire")); }, 500,
       R"({"status":"FAIL","message":"Internal server error","body":null})"
       "\n"},
      {"the other package leaves an empty body out",
       [](auto& w) { kivoCloud::response::ClientRequestError(w, 401, "Authentication Required"); },
       401,
       R"({"status":"FAIL","message":"Authentication Required"})"
       "\n"},
  };
  // Each case gets a fresh recorder, so the code and body of one case cannot carry into the next;
  // the case name is streamed into each failure to identify the row.
  for (const auto& c : cases) {
    http::ResponseRecorder w;
    c.write(w);
    EXPECT_EQ(w.Code, c.code) << c.name;
    EXPECT_EQ(w.Body, c.body) << c.name;
  }
  EXPECT_EQ(response::MsgMissingRequiredArgument("id"), "missing required argument: id");
  EXPECT_EQ(response::MsgFailedToParseJson(errors::New("eof")), "failed to parse json: eof");
}

}  // namespace

// An error node with a fixed message; the table row below matches on this type.
class DiskFull : public errors::ErrorNode {
 public:
  std::string Message() const override { return "disk full"; }
};

TEST(ErrorTable, RowsAnswerTheirStatusOthersAreInternalAndLoggedWhereTheyHappened) {
  const response::ErrorTable table{response::ErrorTable::Answer<DiskFull>(507)};
  http::ResponseRecorder w;
  // The DiskFull node is wrapped under "push: ", yet the row still matches, and the body message
  // carries the whole wrapped text "push: disk full" rather than the node's own message.
  table.Write(w, fmt::Errorf("push: %w", errors::Make<DiskFull>()));
  EXPECT_EQ(w.Code, 507);
  EXPECT_EQ(w.Body, R"({"status":"FAIL","message":"push: disk full","body":null})"
                    "\n");

  http::ResponseRecorder internal;
  ::testing::internal::CaptureStderr();
  // The expected log names this file and the line of the Write call below; __LINE__ + 1 points at
  // it, so no line may be inserted between the two.
  const int line = __LINE__ + 1;
  // Neither error matches the DiskFull row, so the answer is 500; the log search shows that the
  // second error, not the first, is the text that gets logged.
  table.Write(internal, errors::New("cause"), errors::New("failed to push: cause"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(internal.Code, 500);
  EXPECT_NE(log.find("response_test.cc:" + std::to_string(line) + "] failed to push: cause"),
            std::string::npos)
      << log;
}
