/*
 * The built-in flag kinds, each bound to caller-owned storage through a pointer. Every constructor
 * writes the default into that storage at once, so it holds a value before any Set. Each Set
 * parses the text and writes the parsed result even when it also returns an error; String renders
 * the current contents. The list kind uses two local helpers: one splits on commas and one trims
 * whitespace, and only the constructor trims.
 */
#include "kivoCloud/utils/flag/values.h"

#include "platform/fmt/fmt.h"
#include "platform/strconv/strconv.h"

namespace flag {

boolValue::boolValue(bool value, bool* p) : p_(p) { *p_ = value; }

std::string boolValue::String() const { return *p_ ? "true" : "false"; }

errors::Error boolValue::Set(std::string_view text) {
  auto [v, err] = strconv::ParseBool(text);
  *p_ = v;
  return err;
}

template <typename T>
errors::Error signedValue<T>::Set(std::string_view text) {
  // The bit size follows T, so int32_t asks for 32 and int64_t for 64, and the parser checks the
  // range of T. The cast then narrows whatever value came back.
  auto [v, err] = strconv::ParseInt(text, 0, sizeof(T) * 8);
  *p_ = static_cast<T>(v);
  return err;
}

// Set is defined here rather than in the header, so only these two instantiations exist for the
// derived kinds to link against.
template class signedValue<int64_t>;
template class signedValue<int32_t>;

unsignedValue::unsignedValue(uint64_t value, uint64_t* p) : p_(p) { *p_ = value; }

errors::Error unsignedValue::Set(std::string_view text) {
  auto [v, err] = strconv::ParseUint(text, 0, 64);
  *p_ = v;
  return err;
}

stringValue::stringValue(std::string_view value, std::string* p) : p_(p) { *p_ = value; }

errors::Error stringValue::Set(std::string_view text) {
  *p_ = text;
  return {};
}

float64Value::float64Value(double value, double* p) : p_(p) { *p_ = value; }

std::string float64Value::String() const { return strconv::FormatFloat(*p_); }

errors::Error float64Value::Set(std::string_view text) {
  auto [v, err] = strconv::ParseFloat(text);
  *p_ = v;
  return err;
}

durationValue::durationValue(std::chrono::nanoseconds value, std::chrono::nanoseconds* p) : p_(p) {
  *p_ = value;
}

std::string durationValue::String() const { return fmt::FormatDuration(*p_); }

errors::Error durationValue::Set(std::string_view text) {
  auto [v, err] = strconv::ParseDuration(text);
  *p_ = v;
  return err;
}

namespace {

// Empty text gives an empty vector, not one empty item. Otherwise n commas give n+1 items and
// empty items are kept, so "a,,b" gives {"a","","b"} and "a," gives {"a",""}.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // For the last item, comma is npos and the length wraps around, but substr clamps it to the
    // end of text.
    out.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kSpace);
  // Text made only of whitespace trims to an empty string.
  if (first == std::string_view::npos) return {};
  // The last non-space character must exist because a first one was found. So "  x \t" gives first
  // 2 and last 2, which yields "x".
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

}  // namespace

StringList::StringList(std::string_view value, std::vector<std::string>* p) : p_(p) {
  *p_ = Split(value);
  // Only the default is trimmed, so " a, b" as a default becomes {"a","b"}.
  for (std::string& item : *p_) item = TrimSpace(item);
}

// Joins the items with commas, and an empty list gives "".
std::string StringList::String() const {
  std::string out;
  for (size_t i = 0; i < p_->size(); ++i) {
    if (i > 0) out += ',';
    out += (*p_)[i];
  }
  return out;
}

errors::Error StringList::Set(std::string_view text) {
  *p_ = Split(text);
  return {};
}

}  // namespace flag
