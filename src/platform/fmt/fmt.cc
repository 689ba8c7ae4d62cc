/*
 * Formats printf-style templates against a span of tagged Arg values. detail::Format scans the
 * template and parses each directive's flags, width, precision and verb into a Directive, then
 * hands the next argument to FormatArg. FormatArg renders a body according to the argument's kind,
 * and Pad widens that body to the width counted in runes. Mismatches are written into the output
 * instead of failing: %!(NOVERB), %!x(MISSING) and %!(EXTRA ...). Quote and FormatDuration are
 * public and also serve the q verb and duration arguments.
 */
#include "platform/fmt/fmt.h"

#include <charconv>
#include <cstdio>

#include "platform/utf8/utf8.h"

namespace fmt {
namespace {

// Width and precision are -1 when absent; verb defaults to 'v', the directive that EXTRA arguments
// are printed with.
struct Directive {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// C0 and C1 controls, DEL, soft hyphen, the line and paragraph separators, the byte order mark and
// U+FFF9..U+FFFB count as unprintable, so Quote escapes them.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  return r != 0xAD && r != 0x2028 && r != 0x2029 && r != 0xFEFF && !(r >= 0xFFF9 && r <= 0xFFFB);
}

void Pad(std::string& out, std::string_view body, const Directive& d, bool numeric) {
  // Width is measured in runes, not bytes, so "é" counts as 1.
  size_t n = utf8::RuneCount(body);
  if (d.width < 0 || n >= static_cast<size_t>(d.width)) {
    out += body;
    return;
  }
  size_t fill = d.width - n;
  if (d.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (d.zero && numeric) {
    // Zero fill goes after a leading sign: "-42" at width 5 becomes "-0042". The minus flag wins
    // over zero, and zero is ignored for non-numeric bodies.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Digits(uint64_t v, int base, bool upper) {
  char buf[72];
  // 72 bytes hold the 64 binary digits of any uint64; to_chars writes lower-case letters, which
  // upper then converts.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, end);
  if (upper)
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Integer(bool negative, uint64_t mag, const Directive& d) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (d.verb) {
    case 'x':
      base = 16;
      if (d.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (d.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (d.sharp) prefix = "0";
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  std::string digits = Digits(mag, base, upper);
  // Precision is a minimum digit count (%.3d of 7 gives "007"). The sign comes before the prefix,
  // so %#x of -255 gives "-0xff".
  if (d.precision >= 0 && digits.size() < static_cast<size_t>(d.precision)) {
    digits.insert(0, d.precision - digits.size(), '0');
  }
  // A minus sign wins over plus, and plus wins over space.
  std::string sign = negative ? "-" : d.plus ? "+" : d.space ? " " : "";
  return sign + prefix + digits;
}

std::string Float(double v, const Directive& d) {
  char verb = d.verb;
  // With no precision, v, s and d give the shortest text that reads back, in scientific form below
  // 1e-4 or at 1e21 and above: 0.5 gives "0.5" and 1e21 gives "1e+21".
  if (verb == 'v' || verb == 's' || verb == 'd') {
    if (d.precision < 0) {
      // Shortest text that reads back to the same value, exponent form for large or tiny values.
      char buf[64];
      double mag = v < 0 ? -v : v;
      auto fmt = (mag != 0 && (mag < 1e-4 || mag >= 1e21)) ? std::chars_format::scientific
                                                           : std::chars_format::fixed;
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
      std::string s(buf, end);
      if (d.plus && v >= 0) s.insert(0, "+");
      return s;
    }
    verb = 'g';
  }
  // Every other verb goes to snprintf with the flags rebuilt; width is left out because Pad
  // applies it afterwards.
  std::string f = "%";
  if (d.plus) f += '+';
  if (d.space) f += ' ';
  if (d.sharp) f += '#';
  if (d.precision >= 0) f += "." + std::to_string(d.precision);
  f += verb;
  char buf[512];
  std::snprintf(buf, sizeof buf, f.c_str(), v);
  return buf;
}

std::string HexBytes(std::string_view s, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef", kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void FormatArg(std::string& out, const Arg& a, const Directive& d);

// The owned string is used when non-empty; otherwise the view s.
std::string Text(const Arg& a) { return a.owned.empty() ? std::string(a.s) : a.owned; }

std::string Body(const Arg& a, const Directive& d, bool& numeric) {
  numeric = false;
  switch (a.kind) {
    case Arg::Kind::kNil:
      return "<nil>";
    case Arg::Kind::kBool:
      return a.b ? "true" : "false";
    case Arg::Kind::kInt:
    case Arg::Kind::kUint: {
      bool neg = a.kind == Arg::Kind::kInt && a.i < 0;
      // The magnitude of a negative int comes from unsigned negation, so the minimum int64 maps to
      // 2^63 without overflow.
      uint64_t mag = a.kind == Arg::Kind::kUint ? a.u
                     : neg                      ? 0 - static_cast<uint64_t>(a.i)
                                                : static_cast<uint64_t>(a.i);
      // c and q treat the integer as a code point and encode it as UTF-8 in 1 to 4 bytes by range:
      // 0xE9 becomes C3 A9.
      if (d.verb == 'c' || d.verb == 'q') {
        std::string r;
        uint32_t cp = static_cast<uint32_t>(mag);
        if (cp < 0x80) {
          r += static_cast<char>(cp);
        } else if (cp < 0x800) {
          r += static_cast<char>(0xC0 | (cp >> 6));
          r += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          r += static_cast<char>(0xE0 | (cp >> 12));
          r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          r += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          r += static_cast<char>(0xF0 | (cp >> 18));
          r += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          r += static_cast<char>(0x80 | (cp & 0x3F));
        }
        if (d.verb == 'c') return r;
        std::string q = Quote(r);
        // Quote's outer double quotes are swapped for single ones.
        return "'" + q.substr(1, q.size() - 2) + "'";
      }
      numeric = true;
      return Integer(neg, mag, d);
    }
    case Arg::Kind::kFloat:
      numeric = true;
      return Float(a.f, d);
    case Arg::Kind::kDuration:
      if (d.verb == 'd') {
        numeric = true;
        bool neg = a.i < 0;
        // %d prints the duration as its raw count of nanoseconds.
        return Integer(neg, neg ? 0 - static_cast<uint64_t>(a.i) : a.i, d);
      }
      if (d.verb == 'q') return Quote(FormatDuration(std::chrono::nanoseconds(a.i)));
      return FormatDuration(std::chrono::nanoseconds(a.i));
    case Arg::Kind::kError:
    case Arg::Kind::kString: {
      std::string s = a.kind == Arg::Kind::kError ? a.err.Message() : Text(a);
      if (d.precision >= 0) {
        size_t i = 0;
        // Precision cuts the text to that many runes, not bytes, before any quoting or hex
        // encoding.
        for (int n = 0; i < s.size() && n < d.precision; ++n) i += utf8::DecodeRune(s, i).second;
        s.resize(i);
      }
      if (d.verb == 'q') return Quote(s);
      if (d.verb == 'x' || d.verb == 'X') return HexBytes(s, d.verb == 'X');
      return s;
    }
    case Arg::Kind::kList: {
      std::string s = "[";
      // Elements share the directive without its width, so padding applies once to the whole
      // bracketed list.
      Directive inner = d;
      inner.width = -1;
      for (size_t k = 0; k < a.list.size(); ++k) {
        if (k) s += ' ';
        FormatArg(s, a.list[k], inner);
      }
      return s + "]";
    }
  }
  return {};
}

void FormatArg(std::string& out, const Arg& a, const Directive& d) {
  bool numeric = false;
  std::string body = Body(a, d, numeric);
  Pad(out, body, d, numeric);
}

}  // namespace

namespace detail {

std::string Format(std::string_view format, std::span<const Arg> args,
                   std::vector<errors::Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size();) {
    char c = format[i];
    if (c != '%') {
      // Copies the literal run up to the next '%' in one step.
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    Directive d;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-')
        d.minus = true;
      else if (f == '+')
        d.plus = true;
      else if (f == ' ')
        d.space = true;
      else if (f == '0')
        d.zero = true;
      else if (f == '#')
        d.sharp = true;
      else
        break;
    }
    // into is set only when a digit is present, so width stays -1 without digits, while a bare "."
    // leaves precision at 0.
    auto number = [&](int& into) {
      if (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
        into = 0;
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
          into = into * 10 + (format[i++] - '0');
        }
      }
    };
    number(d.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      d.precision = 0;
      number(d.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    d.verb = format[i++];
    // "%%" consumes no argument.
    if (d.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += d.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    if (d.verb == 'w') {
      // %w records an error argument in wrapped when the caller asked for it, then prints the
      // argument as %v. A nil argument prints %!w(<nil>); other kinds are printed but not
      // recorded.
      if (wrapped != nullptr && arg.kind == Arg::Kind::kError) wrapped->push_back(arg.err);
      if (arg.kind == Arg::Kind::kNil) {
        out += "%!w(<nil>)";
        continue;
      }
      d.verb = 'v';
    }
    FormatArg(out, arg, d);
  }
  // Unused arguments are appended as %!(EXTRA a, b), each formatted with the default directive.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      FormatArg(out, args[k], Directive{});
    }
    out += ")";
  }
  return out;
}

}  // namespace detail

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = utf8::DecodeRune(s, i);
    if (r < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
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
        case '\v':
          out += "\\v";
          break;
        default: {
          char buf[16];
          if (r < ' ' || r == 0x7F)
            std::snprintf(buf, sizeof buf, "\\x%02x", r);
          else if (r < 0x10000)
            std::snprintf(buf, sizeof buf, "\\u%04x", r);
          else
            std::snprintf(buf, sizeof buf, "\\U%08x", r);
          out += buf;
        }
      }
    }
    i += len;
  }
  return out + "\"";
}

// Below one second, ns, µs or ms is chosen with trailing zeros trimmed, so 1500000ns gives
// "1.5ms". At one second and above the form is h, m and s: 3723.5s splits into 62 minutes and
// 3.5e9ns, giving "1h2m3.5s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Unsigned negation keeps the minimum int64 representable.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Writes v / 10^prec with the fraction's trailing zeros (and a bare point) dropped.
  auto frac = [](uint64_t v, int prec) {
    std::string digits;
    // Digits are read from the lowest up and kept only from the first non-zero one, which drops
    // the fraction's trailing zeros.
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    std::string head = std::to_string(v);
    return digits.empty() ? head : head + "." + digits;
  };
  std::string out;
  if (u < 1'000'000'000) {
    if (u < 1'000)
      out = std::to_string(u) + "ns";
    else if (u < 1'000'000)
      out = frac(u, 3) + "µs";
    else
      out = frac(u, 6) + "ms";
  } else {
    uint64_t secs_ns = u % 60'000'000'000ULL;
    uint64_t mins = u / 60'000'000'000ULL;
    out = frac(secs_ns, 9) + "s";
    if (mins > 0) {
      // Minutes appear once there is at least one whole minute, and hours once there are 60
      // minutes: 90s gives "1m30s" and 3600s gives "1h0m0s".
      out = std::to_string(mins % 60) + "m" + out;
      if (mins >= 60) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace fmt
