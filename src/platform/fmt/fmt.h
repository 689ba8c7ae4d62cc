// Printf-style formatting with the verbs of the service's message templates
// (%s %d %v %+v %q %w %t %x %X %c %f %g %e %o %b %%), flags, width and precision, and Errorf,
// which keeps the %w arguments reachable as causes of the error it returns.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors/errors.h"

namespace fmt {

// One formatting argument, captured by kind. String views point into the caller's arguments,
// which outlive the call.
struct Arg {
  enum class Kind { kNil, kInt, kUint, kFloat, kBool, kString, kError, kDuration, kList };
  Kind kind = Kind::kNil;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string_view s;
  std::string owned;  // backing text for values that had to be converted
  errors::Error err;
  std::vector<Arg> list;
};

template <typename T>
Arg MakeArg(const T& v);

namespace detail {
template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept Iterable = requires(const T& v) {
  std::begin(v);
  std::end(v);
};
template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

std::string Format(std::string_view format, std::span<const Arg> args,
                   std::vector<errors::Error>* wrapped);
}  // namespace detail

template <typename T>
Arg MakeArg(const T& v) {
  Arg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = Arg::Kind::kNil;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::kFloat;
    a.f = v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = Arg::Kind::kString;
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
    a.kind = Arg::Kind::kString;
    a.owned = v.string();
  } else if constexpr (std::is_same_v<D, errors::Error>) {
    a.kind = v ? Arg::Kind::kError : Arg::Kind::kNil;
    a.err = v;
  } else if constexpr (detail::IsDuration<D>::value) {
    a.kind = Arg::Kind::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (detail::HasString<D>) {
    a.kind = Arg::Kind::kString;
    a.owned = v.String();
  } else if constexpr (detail::Iterable<D>) {
    a.kind = Arg::Kind::kList;
    for (const auto& item : v) a.list.push_back(MakeArg(item));
  } else {
    static_assert(sizeof(D) == 0, "fmt: unsupported argument type");
  }
  return a;
}

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::array<Arg, sizeof...(Args)> list{MakeArg(args)...};
  return detail::Format(format, list, nullptr);
}

// Errorf formats like Sprintf (%w prints like %v) and returns an error whose causes are the
// %w arguments.
template <typename... Args>
errors::Error Errorf(std::string_view format, const Args&... args) {
  std::array<Arg, sizeof...(Args)> list{MakeArg(args)...};
  std::vector<errors::Error> wrapped;
  std::string text = detail::Format(format, list, &wrapped);
  return errors::Make<errors::TextError>(std::move(text), std::move(wrapped));
}

// Quote returns s as a double-quoted literal with Go's escaping rules (strconv.Quote).
std::string Quote(std::string_view s);

// FormatDuration returns the text form of a duration: "4h0m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace fmt
