/*
 * Checks error wrapping and joining: messages compose, As and Is reach causes wrapped with %w or
 * joined, and Result carries either a value or an error.
 */
#include "platform/errors/errors.h"

#include <gtest/gtest.h>

#include "platform/fmt/fmt.h"

namespace {

// A typed error node whose message is built from its field, so As can hand the field back.
struct NotFound : errors::ErrorNode {
  explicit NotFound(std::string what) : what(std::move(what)) {}
  std::string Message() const override { return what + " not found"; }
  std::string what;
};

TEST(Errors, WrappedCausesStayReachable) {
  errors::Error sentinel = errors::New("zero content");
  errors::Error typed = errors::Make<NotFound>("vm");
  errors::Error wrapped = fmt::Errorf("listing: %w", fmt::Errorf("reading: %w", typed));
  EXPECT_EQ(wrapped.Message(), "listing: reading: vm not found");
  ASSERT_NE(errors::As<NotFound>(wrapped), nullptr);
  EXPECT_EQ(errors::As<NotFound>(wrapped)->what, "vm");
  EXPECT_FALSE(errors::Is(wrapped, sentinel));

  // Join skips the null Error, so the message holds two lines, one per remaining error.
  errors::Error joined = errors::Join({errors::Error(), typed, fmt::Errorf("x: %w", sentinel)});
  EXPECT_EQ(joined.Message(), "vm not found\nx: zero content");
  EXPECT_TRUE(errors::Is(joined, sentinel));
  EXPECT_TRUE(errors::Is(joined, typed));
  // Joining only null errors gives a null Error, which tests false.
  EXPECT_FALSE(errors::Join({errors::Error(), errors::Error()}));
  // %v formats without wrapping.
  EXPECT_EQ(errors::As<NotFound>(fmt::Errorf("%v", typed)), nullptr);
}

TEST(Errors, ResultCarriesValueOrError) {
  auto parse = [](int v) -> errors::Result<int> {
    if (v < 0) return std::unexpected(errors::New("negative"));
    return v * 2;
  };
  EXPECT_EQ(*parse(2), 4);
  EXPECT_EQ(parse(-1).error().Message(), "negative");
  EXPECT_EQ(errors::Error().Message(), "<nil>");
}

}  // namespace
