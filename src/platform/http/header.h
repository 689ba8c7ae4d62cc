// Header is the set of fields of an HTTP message: a case-insensitive multimap whose keys are
// kept in canonical form ("Content-Type"). Not thread-safe.
#pragma once

#include <boost/container/small_vector.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// CanonicalHeaderKey returns key with the first letter and every letter after a hyphen in upper
// case and the rest in lower case; a key holding a space or a non-token byte is returned as is.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
 public:
  // A field's values: nearly always one, kept without an allocation of its own.
  using ValueList = boost::container::small_vector<std::string, 1>;
  using Entry = std::pair<std::string, ValueList>;

  // The first value of key, or "" when there is none.
  std::string Get(std::string_view key) const;
  // Every value of key, in the order they were added; empty when there is none.
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // Replaces the values of key with value.
  void Set(std::string_view key, std::string_view value);
  // Appends value to the values of key.
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  void Clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  // Entries in the order their keys were first added; keys are canonical.
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // The values of key, or null; the pointer is valid until the next change.
  const ValueList* Find(std::string_view key) const;

 private:
  static constexpr size_t kTypicalFields = 8;

  ValueList* FindMutable(std::string_view key);
  // Adds key as a new entry holding value.
  void Append(std::string_view key, std::string_view value);
  std::vector<Entry> entries_;
};

}  // namespace http
