#include "platform/json/decode.h"

#include <array>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/fmt/fmt.h"

namespace json {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

using Type = nlohmann::json::value_t;

// The kind of a JSON value as Go's decoding errors name it.
std::string KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case Type::boolean:
      return "bool";
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      return "number";
    default:
      return v.type_name();
  }
}

errors::Error WrongKind(const nlohmann::json& v, std::string_view key, std::string_view type) {
  std::string kind = KindName(v);
  if (v.is_number()) kind += " " + v.dump();
  return fmt::Errorf("json: cannot unmarshal %s into field %q of type %s", kind, key, type);
}

// The member under key, or null when obj is null or has no such member.
errors::Result<const nlohmann::json*> Member(const nlohmann::json& obj, std::string_view key) {
  static const nlohmann::json kNull;
  if (obj.is_null()) return &kNull;
  if (!obj.is_object()) {
    return std::unexpected(fmt::Errorf("json: cannot unmarshal %s into an object", KindName(obj)));
  }
  const nlohmann::json* found = Find(obj, key);
  return found ? found : &kNull;
}

// text with every integer literal of more than 18 digits put in quotes, so that the parser,
// which would read it as a floating-point number, keeps its digits.
std::string QuoteBigIntegers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      if (c == '"') in_string = false;
      ++i;
    } else if (c == '"') {
      in_string = true;
      out += c;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = text.find_first_not_of("+-0123456789.eE", i);
      std::string_view number = text.substr(i, end == text.npos ? text.npos : end - i);
      bool big_integer =
          number.find_first_of(".eE+") == number.npos && number.size() - (number[0] == '-') > 18;
      if (big_integer) {
        out.append("\"").append(number).append("\"");
      } else {
        out.append(number);
      }
      i += number.size();
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Whether the arrays and objects of text nest deeper than kMaxDepth, in one pass that skips
// strings. The text need not be valid JSON: the parser judges that afterwards.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A cursor over the texts DecodeStringFields takes; each step returns false on anything else.
class FlatObjectScanner {
 public:
  explicit FlatObjectScanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (i_ < text_.size() &&
           (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\n' || text_[i_] == '\r')) {
      ++i_;
    }
  }
  bool Take(char c) {
    SkipSpace();
    if (i_ == text_.size() || text_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool AtEnd() {
    SkipSpace();
    return i_ == text_.size();
  }
  // A string: a view of the input when it holds no escape (nearly always), else its text
  // decoded into scratch.
  bool String(std::string_view& out, std::string& scratch) {
    if (!Take('"')) return false;
    size_t start = i_;
    SkipPlain();
    if (i_ == text_.size()) return false;
    if (text_[i_] == '"') {
      out = text_.substr(start, i_ - start);
      ++i_;
      return true;
    }
    scratch.assign(text_, start, i_ - start);
    for (;;) {
      if (text_[i_] != '\\' || i_ + 1 == text_.size()) return false;
      char escaped = Unescape(text_[i_ + 1]);
      if (escaped == 0) return false;
      scratch += escaped;
      i_ += 2;
      start = i_;
      SkipPlain();
      scratch.append(text_, start, i_ - start);
      if (i_ == text_.size()) return false;
      if (text_[i_] == '"') {
        ++i_;
        out = scratch;
        return true;
      }
    }
  }

 private:
  // Moves past plain characters, eight at a time; the first word holding another stops at it.
  void SkipPlain() {
    static_assert(std::endian::native == std::endian::little);
    for (; i_ + 8 <= text_.size(); i_ += 8) {
      if (uint64_t marks = NotPlain(text_.data() + i_)) {
        i_ += std::countr_zero(marks) / 8;  // the lowest mark is exact (words are little-endian)
        return;
      }
    }
    while (i_ < text_.size() && Plain(text_[i_])) ++i_;
  }
  static bool Plain(char c) {
    static constexpr auto kPlain = [] {
      std::array<bool, 256> table{};
      for (int i = 0x20; i < 0x80; ++i) table[i] = i != '"' && i != '\\';
      return table;
    }();
    return kPlain[static_cast<unsigned char>(c)];
  }
  // The high bit of each of the eight bytes at p that is not plain: below 0x20 or at or above
  // 0x80, '"' or '\\'. (A word holds a byte below n when (w - n * ones) & ~w & highs is not zero,
  // for n up to 0x80; a borrow can mark a byte above a marked one, never below.)
  static uint64_t NotPlain(const char* p) {
    constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    auto has_below = [](uint64_t x, uint64_t n) { return (x - n * kOnes) & ~x & kHighs; };
    uint64_t quote = w ^ ('"' * kOnes), backslash = w ^ ('\\' * kOnes);
    return (w & kHighs) | has_below(w, 0x20) | has_below(quote, 1) | has_below(backslash, 1);
  }
  // The character a two-character escape stands for; 0 for \u and anything invalid.
  static char Unescape(char c) {
    switch (c) {
      case '"':
      case '\\':
      case '/':
        return c;
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return 0;
    }
  }

  std::string_view text_;
  size_t i_ = 0;
};

}  // namespace

bool DecodeStringFields(std::string_view text, std::span<const StringField> fields) {
  FlatObjectScanner scan(text);
  if (!scan.Take('{')) return false;
  if (!scan.Take('}')) {
    std::string key_scratch, value_scratch;
    std::string_view key, value;
    do {
      if (!scan.String(key, key_scratch) || !scan.Take(':')) return false;
      std::string* target = nullptr;
      for (const StringField& f : fields) {
        if (f.key == key) {
          target = f.value;
          break;
        }
        if (EqualFold(f.key, key)) return false;
      }
      if (!scan.String(value, value_scratch)) return false;
      if (target) target->assign(value);
    } while (scan.Take(','));
    if (!scan.Take('}')) return false;
  }
  return scan.AtEnd();
}

errors::Result<nlohmann::json> Decode(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(errors::New("EOF"));
  }
  if (TooDeep(text)) {
    return std::unexpected(
        fmt::Errorf("invalid JSON: nesting exceeds the limit of %d levels", kMaxDepth));
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return std::unexpected(fmt::Errorf("invalid JSON: %s", what));
  }
}

const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

errors::Result<nlohmann::json> DecodeKeepingBigIntegers(std::string_view text) {
  return Decode(QuoteBigIntegers(text));
}

errors::Result<std::string> GetString(const nlohmann::json& obj, std::string_view key) {
  auto v = Member(obj, key);
  if (!v) return std::unexpected(v.error());
  if ((*v)->is_null()) return std::string();
  if (!(*v)->is_string()) return std::unexpected(WrongKind(**v, key, "string"));
  return (*v)->get<std::string>();
}

errors::Result<int64_t> GetInt(const nlohmann::json& obj, std::string_view key) {
  auto v = Member(obj, key);
  if (!v) return std::unexpected(v.error());
  const nlohmann::json& j = **v;
  if (j.is_null()) return 0;
  if (j.is_number_unsigned() &&
      j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(j.get<uint64_t>());
  }
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  return std::unexpected(WrongKind(j, key, "int64"));
}

errors::Result<uint64_t> GetUint(const nlohmann::json& obj, std::string_view key) {
  auto v = Member(obj, key);
  if (!v) return std::unexpected(v.error());
  const nlohmann::json& j = **v;
  if (j.is_null()) return 0;
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  return std::unexpected(WrongKind(j, key, "uint64"));
}

errors::Result<double> GetFloat(const nlohmann::json& obj, std::string_view key) {
  auto v = Member(obj, key);
  if (!v) return std::unexpected(v.error());
  if ((*v)->is_null()) return 0.0;
  if (!(*v)->is_number()) return std::unexpected(WrongKind(**v, key, "float64"));
  return (*v)->get<double>();
}

errors::Result<bool> GetBool(const nlohmann::json& obj, std::string_view key) {
  auto v = Member(obj, key);
  if (!v) return std::unexpected(v.error());
  if ((*v)->is_null()) return false;
  if (!(*v)->is_boolean()) return std::unexpected(WrongKind(**v, key, "bool"));
  return (*v)->get<bool>();
}

errors::Result<std::vector<std::string>> GetStringList(const nlohmann::json& obj,
                                                       std::string_view key) {
  auto v = Member(obj, key);
  if (!v) return std::unexpected(v.error());
  std::vector<std::string> out;
  if ((*v)->is_null()) return out;
  if (!(*v)->is_array()) return std::unexpected(WrongKind(**v, key, "[]string"));
  for (const auto& item : **v) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return std::unexpected(WrongKind(item, key, "string"));
    }
  }
  return out;
}

}  // namespace json
