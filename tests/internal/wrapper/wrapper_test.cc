/*
 * Checks that the response wrappers record the status they send: 0 before anything is written, 200
 * when a body goes out with no header, otherwise the code given. Also checks that the streaming
 * wrapper forwards flushes and that code to the recorder it wraps.
 */
#include "internal/wrapper/wrapper.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace {

TEST(StatusRecordingWriter, RecordsWhatTheServerSends) {
  http::ResponseRecorder inner;
  internal::wrapper::ResponseWriter untouched(inner);
  EXPECT_EQ(untouched.GetStatusCode(), 0);

  internal::wrapper::ResponseWriter implicit(inner);
  ASSERT_TRUE(implicit.Write("x"));
  EXPECT_EQ(implicit.StatusCode, 200);

  http::ResponseRecorder inner2;
  internal::wrapper::StreamingResponseWriter explicit_code(inner2);
  explicit_code.WriteHeader(404);
  ASSERT_TRUE(explicit_code.Write("x"));
  EXPECT_EQ(explicit_code.GetStatusCode(), 404);
  EXPECT_TRUE(explicit_code.CanFlush());
  EXPECT_FALSE(explicit_code.Flush());
  EXPECT_TRUE(inner2.Flushed);
  EXPECT_EQ(inner2.Code, 404);
}

}  // namespace
