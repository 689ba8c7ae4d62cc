#include <limits>
#include <optional>
#include <string_view>

#include "platform/fmt/fmt.h"
#include "platform/strconv/strconv.h"
#include "platform/timefmt/timefmt.h"

namespace timefmt {

namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  // Consumes c when it is next.
  bool Take(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Consumes any run of spaces and tabs; answers how many.
  size_t Blanks() {
    size_t start = pos_;
    while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    return pos_ - start;
  }
  // Consumes between min and max digits and answers their text, or nothing.
  std::optional<std::string_view> Digits(size_t min, size_t max) {
    size_t start = pos_;
    while (!AtEnd() && pos_ - start < max && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    if (pos_ - start < min) return std::nullopt;
    return text_.substr(start, pos_ - start);
  }
  std::optional<int> Number(size_t min, size_t max) {
    std::optional<std::string_view> digits = Digits(min, max);
    if (!digits) return std::nullopt;
    return static_cast<int>(strconv::ParseInt(*digits, 10, 32).value);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

errors::Result<Time> Parse(std::string_view text) {
  using namespace std::chrono;
  auto malformed = [&] {
    return std::unexpected(errors::New(fmt::Sprintf("cannot parse %q as a timestamp", text)));
  };
  Cursor c(text);
  std::optional<int> y = c.Number(4, 4);
  std::optional<int> mo = c.Take('-') ? c.Number(1, 2) : std::nullopt;
  std::optional<int> d = mo && c.Take('-') ? c.Number(1, 2) : std::nullopt;
  if (!y || !d) return malformed();
  year_month_day date{year(*y), month(*mo), day(*d)};
  if (!date.ok()) return malformed();
  nanoseconds since_midnight{0};
  if (!c.AtEnd()) {
    if (!c.Take('T') && !c.Take('t') && c.Blanks() == 0) return malformed();
    std::optional<int> h = c.Number(1, 2);
    std::optional<int> min = h && c.Take(':') ? c.Number(2, 2) : std::nullopt;
    std::optional<int> sec = min && c.Take(':') ? c.Number(2, 2) : std::nullopt;
    if (!sec || *h > 23 || *min > 59 || *sec > 60) return malformed();
    since_midnight = hours(*h) + minutes(*min) + seconds(*sec);
    if (c.Take('.')) {
      std::string fraction(c.Digits(0, std::string_view::npos).value_or(""));
      fraction.resize(9, '0');  // nanoseconds; further digits are dropped
      since_midnight += nanoseconds(strconv::ParseInt(fraction, 10, 64).value);
    }
    c.Blanks();
    if (!c.Take('Z') && !c.AtEnd()) {
      bool east = c.Take('+');
      if (!east && !c.Take('-')) return malformed();
      std::optional<int> oh = c.Number(1, 2);
      std::optional<int> om = oh && c.Take(':') ? c.Number(2, 2) : 0;
      if (!oh || !om) return malformed();
      minutes offset = hours(*oh) + minutes(*om);
      since_midnight -= east ? offset : -offset;
    }
    if (!c.AtEnd()) return malformed();
  }
  // The clock counts nanoseconds in 64 bits, from the year 1678 to 2261. Go's zero time, the
  // first instant of year 1, is the clock's least time point (as the JSON writer has it); any
  // other time out of range is refused.
  // The sum is taken wide, so that a zone offset may bring a local date just past the clock's
  // end back within it.
  int64_t secs = sys_seconds(sys_days(date)).time_since_epoch().count();
  __int128 ns = static_cast<__int128>(secs) * 1'000'000'000 + since_midnight.count();
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) {
    constexpr int64_t kGoZeroTime = -62135596800;
    if (secs == kGoZeroTime && since_midnight.count() == 0) return system_clock::time_point::min();
    return std::unexpected(errors::New(fmt::Sprintf("timestamp %q is out of range", text)));
  }
  return system_clock::time_point(
      duration_cast<system_clock::duration>(nanoseconds(static_cast<int64_t>(ns))));
}

}  // namespace timefmt
