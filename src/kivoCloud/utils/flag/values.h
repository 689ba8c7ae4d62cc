// The built-in flag kinds. Each binds caller-owned storage; Set parses with the rules of
// strconv.h and, for numbers, stores what the parser produced even when it fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kivoCloud/utils/flag/flag.h"

namespace flag {

class boolValue : public Getter {
 public:
  boolValue(bool value, bool* p);
  std::string String() const override;
  errors::Error Set(std::string_view text) override;
  // Returns true only here; the other kinds in this header don't override it.
  bool IsBoolFlag() const override { return true; }
  // Returns a copy of the bound bool wrapped in std::any.
  std::any Get() const override { return *p_; }

 private:
  // Not owned: every method dereferences it, so the storage must stay valid as long as this value
  // is used.
  bool* p_;
};

// Signed integers of 64 bits (intValue, int64Value) or 32 bits (int32Value).
template <typename T>
class signedValue : public Getter {
 public:
  // The default is stored at construction, so the caller's variable already holds it before any
  // parsing.
  signedValue(T value, T* p) : p_(p) { *p_ = value; }
  // Renders in base 10, whatever base Set accepted.
  std::string String() const override { return std::to_string(*p_); }
  errors::Error Set(std::string_view text) override;
  // The std::any holds T itself, so int32Value yields int32_t and the other two yield int64_t.
  std::any Get() const override { return *p_; }

 private:
  T* p_;
};

// intValue and int64Value behave the same and differ only as types.
class intValue : public signedValue<int64_t> {
  using signedValue::signedValue;
};
class int64Value : public signedValue<int64_t> {
  using signedValue::signedValue;
};
// Set parses with a 32-bit size for this kind, so the parser reports values outside the int32_t
// range.
class int32Value : public signedValue<int32_t> {
  using signedValue::signedValue;
};

// Unsigned 64-bit integers (uintValue, uint64Value).
class unsignedValue : public Getter {
 public:
  // Writes the default into *p at construction.
  unsignedValue(uint64_t value, uint64_t* p);
  std::string String() const override { return std::to_string(*p_); }
  errors::Error Set(std::string_view text) override;
  std::any Get() const override { return *p_; }

 private:
  uint64_t* p_;
};

// uintValue and uint64Value behave the same and differ only as types.
class uintValue : public unsignedValue {
  using unsignedValue::unsignedValue;
};
class uint64Value : public unsignedValue {
  using unsignedValue::unsignedValue;
};

class stringValue : public Getter {
 public:
  stringValue(std::string_view value, std::string* p);
  // Returns the stored text unchanged, with no quoting.
  std::string String() const override { return *p_; }
  errors::Error Set(std::string_view text) override;
  std::any Get() const override { return *p_; }

 private:
  std::string* p_;
};

class float64Value : public Getter {
 public:
  float64Value(double value, double* p);
  // Rendered by strconv::FormatFloat, and parsed back by strconv::ParseFloat in Set.
  std::string String() const override;
  errors::Error Set(std::string_view text) override;
  std::any Get() const override { return *p_; }

 private:
  double* p_;
};

class durationValue : public Getter {
 public:
  durationValue(std::chrono::nanoseconds value, std::chrono::nanoseconds* p);
  std::string String() const override;
  errors::Error Set(std::string_view text) override;
  std::any Get() const override { return *p_; }
  // The zero duration is written "0s" rather than what String would produce for it.
  std::string ZeroString() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* p_;
};

// A comma-separated list of strings; see StringListVar.
class StringList : public Getter {
 public:
  StringList(std::string_view value, std::vector<std::string>* p);
  std::string String() const override;
  errors::Error Set(std::string_view text) override;
  // The std::any holds a copy of the whole vector.
  std::any Get() const override { return *p_; }

 private:
  // Replaced wholesale by each Set, never appended to.
  std::vector<std::string>* p_;
};

}  // namespace flag
