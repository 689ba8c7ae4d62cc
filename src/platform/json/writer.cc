/*
 * Holds the non-template writing: string escaping, float layout and the dispatch of a parsed
 * nlohmann::json value, all appended to the Writer's string. ObjectWriter's Key writes the
 * separating comma and the escaped name.
 */
#include "platform/json/writer.h"

#include <charconv>
#include <cmath>

#include "platform/timefmt/timefmt.h"
#include "platform/utf8/utf8.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscapedString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = utf8::DecodeRune(s, i);
    if (r < 0) {
      out += "\\ufffd";
    } else if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
      out += "\\u2029";
    } else {
      out += s.substr(i, n);
    }
    i += n;
  }
  out += '"';
}

// Go's float encoding: the shortest digits that read back to the same value, in plain decimal
// form, or in exponent form below 1e-6 and from 1e21 on (with "e-07" shortened to "e-7").
template <typename F>
void AppendFloat(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  F mag = std::fabs(v);
  bool exponent_form = mag != 0 && (mag < F(1e-6) || mag >= F(1e21));
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back to v, and both
  // layouts reuse them.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, end);
  if (exponent_form) {
    size_t n = sci.size();
    // Only a negative two-digit exponent with a leading zero is shortened: "1e-07" becomes "1e-7",
    // while "1e+21" and "1e-100" are kept.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out += sci.substr(0, n - 2);
      out += sci[n - 1];
    } else {
      out += sci;
    }
    return;
  }
  // Lay the shortest digits out in plain decimal form.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars rejects a leading '+', so it is dropped first.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  int nd = static_cast<int>(digits.size());
  // "1.2345e+02" gives digits "12345" and dp 3, written "123.45". For "1.23e-03", dp is -2 and
  // digit() pads out-of-range indexes with '0', giving "0.00123".
  int dp = exp + 1;  // digits before the decimal point
  auto digit = [&](int i) { return i >= 0 && i < nd ? digits[i] : '0'; };
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out += digit(i);
  } else {
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    for (int i = dp; i < nd; ++i) out += digit(i);
  }
}

}  // namespace

void Writer::Int(int64_t v) { out_ += std::to_string(v); }

void Writer::Uint(uint64_t v) { out_ += std::to_string(v); }

void Writer::Float64(double v) { AppendFloat(out_, v); }

// Shortest digits are chosen for the float itself, so 0.1f is written "0.1".
void Writer::Float32(float v) { AppendFloat(out_, v); }

void Writer::String(std::string_view v) { AppendEscapedString(out_, v); }

void Writer::Time(std::chrono::system_clock::time_point t) {
  out_ += '"';
  out_ += timefmt::RFC3339Nano(t);
  out_ += '"';
}

void Writer::JSON(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::boolean:
      Bool(v.get<bool>());
      break;
    case Type::number_integer:
      Int(v.get<int64_t>());
      break;
    case Type::number_unsigned:
      Uint(v.get<uint64_t>());
      break;
    case Type::number_float:
      Float64(v.get<double>());
      break;
    case Type::string:
      String(v.get_ref<const std::string&>());
      break;
    case Type::array:
      Array(v);
      break;
    // The braces end the ObjectWriter's scope, so its '}' is written before the break.
    case Type::object: {
      // nlohmann keeps object members in a std::map, already in byte order like Go's sort.
      ObjectWriter object(*this);
      for (const auto& [key, value] : v.items()) object.Field(key, value);
      break;
    }
    default:  // null, and the binary and discarded kinds that parsed JSON never holds
      Null();
  }
}

void ObjectWriter::Key(std::string_view name) {
  if (!first_) w_.out_ += ',';
  first_ = false;
  AppendEscapedString(w_.out_, name);
  w_.out_ += ':';
}

}  // namespace json
