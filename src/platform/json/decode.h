// Decoding of request bodies into nlohmann::json, with failures as error values, and typed
// field getters that follow Go's decoding into a record: a member matches a field by its exact
// name, else by its name without regard to case; a missing or null field gives the zero value,
// a field of the wrong kind is an error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace json {

// The deepest nesting of arrays and objects Decode accepts. Every document the service reads is a
// few levels deep; the bound keeps the recursive walks over a parsed value (writing, comparing,
// copying) within the stack of any thread.
inline constexpr int kMaxDepth = 512;

// Decode parses one JSON text (surrounding white space allowed). An empty text fails with "EOF",
// the text Go's decoder gives for an empty body; a text nested deeper than kMaxDepth fails
// before any of it is parsed.
errors::Result<nlohmann::json> Decode(std::string_view text);
// Decode, except that an integer too large for 64 bits (an RSA modulus) is kept exactly, as a
// string holding its digits.
errors::Result<nlohmann::json> DecodeKeepingBigIntegers(std::string_view text);

// A field DecodeStringFields fills: the member named exactly key goes to *value.
struct StringField {
  std::string_view key;
  std::string* value;
};
// The quick reading of the commonest body, one object whose members are all strings without
// \u escapes or bytes outside ASCII: fills the fields their members name (unknown members are
// skipped) and returns true. Returns false, with the fields partly filled, for any other text,
// including a member whose name matches a field only without regard to case; the caller then
// decodes the text with Decode and the getters, which give the same fields for every text this
// takes, only slower.
bool DecodeStringFields(std::string_view text, std::span<const StringField> fields);

// The member of obj matching key as the getters match it (exactly, else without regard to
// case); null when obj is not an object or has none.
const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key);

// The named member of obj (which must be an object or null) as the given kind.
errors::Result<std::string> GetString(const nlohmann::json& obj, std::string_view key);
errors::Result<int64_t> GetInt(const nlohmann::json& obj, std::string_view key);
errors::Result<uint64_t> GetUint(const nlohmann::json& obj, std::string_view key);
errors::Result<double> GetFloat(const nlohmann::json& obj, std::string_view key);
errors::Result<bool> GetBool(const nlohmann::json& obj, std::string_view key);
errors::Result<std::vector<std::string>> GetStringList(const nlohmann::json& obj,
                                                       std::string_view key);

}  // namespace json
