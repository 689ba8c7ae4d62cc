// The logger's options and the flag kinds of its special values.
#include <algorithm>
#include <cctype>

#include "kivoCloud/utils/flag/flag.h"
#include "klog/logging.h"
#include "platform/strconv/strconv.h"

namespace klog {
namespace detail {
namespace {

// A base-10 integer of 32 bits with an optional sign, or the NumError that says why not.
errors::Result<int32_t> parseInt32(std::string_view text) {
  // The base is 10 and the size 32, so "0x10" and "2147483648" are both rejected with the parser's
  // error.
  auto [v, err] = strconv::ParseInt(text, 10, 32);
  if (err) return std::unexpected(err);
  return static_cast<int32_t>(v);
}

// Empty fields are kept and empty text gives one empty part. So "a=b=c" split on '=' gives three
// parts, and "x:" split on ':' gives {"x",""}.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// "stderrthreshold": a severity name in any case, or its number.
class severityValue : public flag::Value {
 public:
  // The threshold is rendered as its number, not as its severity name.
  std::string String() const override { return std::to_string(logging().stderrThreshold.load()); }
  errors::Error Set(std::string_view text) override {
    std::string upper(text);
    // An upper-cased copy is compared, so "warning" and "Warning" both match "WARNING".
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (severity s = infoLog; s < numSeverity; ++s) {
      if (upper == severityName[s]) {
        logging().stderrThreshold.store(s);
        return {};
      }
    }
    // Text that matches no name is read as a number, such as "2", and that number is stored as
    // given.
    auto v = parseInt32(text);
    if (!v) return v.error();
    logging().stderrThreshold.store(*v);
    return {};
  }
};

// "v": the verbosity.
class levelValue : public flag::Value {
 public:
  std::string String() const override { return std::to_string(verbosity.load()); }
  // Passes no filter to setVState, so the vmodule patterns stay and only the verbosity changes.
  errors::Error Set(std::string_view text) override {
    auto v = parseInt32(text);
    if (!v) return v.error();
    loggingT& l = logging();
    // Held as in moduleSpecValue::Set, so the two setters don't interleave their changes to the
    // verbosity state.
    std::lock_guard lock(l.mu);
    l.setVState(*v, nullptr);
    return {};
  }
};

// "vmodule": comma-separated pattern=N items.
class moduleSpecValue : public flag::Value {
 public:
  std::string String() const override {
    loggingT& l = logging();
    // vmodule is replaced under vmapMu in setVState, so it is read under the same lock.
    std::lock_guard lock(l.vmapMu);
    std::string out;
    for (const modulePat& pat : l.vmodule) {
      if (!out.empty()) out += ',';
      out += fmt::Sprintf("%s=%d", pat.pattern, pat.level);
    }
    return out;
  }
  // The whole filter is built before any state changes, so one bad item returns an error and
  // leaves the previous patterns in force. Empty text gives an empty filter, which clears all
  // patterns.
  errors::Error Set(std::string_view text) override {
    const char* syntax = "syntax error: expect comma-separated list of filename=N";
    std::vector<modulePat> filter;
    for (std::string_view item : split(text, ',')) {
      // Empty items are skipped, so "a=1,,b=2" and a trailing comma are accepted.
      if (item.empty()) continue;
      std::vector<std::string_view> patLev = split(item, '=');
      // "a=1=2" splits into three parts, and "=1" or "a=" leave one part empty; all three are
      // syntax errors.
      if (patLev.size() != 2 || patLev[0].empty() || patLev[1].empty()) {
        return errors::New(syntax);
      }
      auto level = parseInt32(patLev[1]);
      // A number that fails to parse is reported as the generic syntax error, not as the parser's
      // own error.
      if (!level) return errors::New(syntax);
      if (*level < 0) return errors::New("negative value for vmodule level");
      // Dropping a zero item also means it cannot shadow a later pattern: matching stops at the
      // first hit, so with "foo=0,f*=2" the file foo gets 2.
      if (*level == 0) continue;  // harmless, but not worth a lookup
      std::string_view pattern = patLev[0];
      filter.push_back({std::string(pattern),
                        pattern.find_first_of("\\*?[]") == std::string_view::npos, *level});
    }
    loggingT& l = logging();
    std::lock_guard lock(l.mu);
    // The current verbosity is passed back in, so only the patterns are replaced.
    l.setVState(verbosity.load(), &filter);
    return {};
  }
};

// "log_backtrace_at": file.ext:line, or empty to clear.
class traceLocationValue : public flag::Value {
 public:
  std::string String() const override {
    loggingT& l = logging();
    std::lock_guard lock(l.mu);
    // Read under mu because Set replaces trace under the same lock.
    return fmt::Sprintf("%s:%d", l.trace.file, l.trace.line);
  }
  // No location set.
  std::string ZeroString() const override { return ":0"; }
  errors::Error Set(std::string_view text) override {
    traceLocation trace;
    // Empty text keeps the default-constructed trace, which clears the location.
    if (!text.empty()) {
      const char* syntax = "syntax error: expect file.cc:234";
      std::vector<std::string_view> fields = split(text, ':');
      // The text needs exactly one colon and a dot in the file part, so "main.cc:42" is accepted
      // and "main:42" or "a.cc:1:2" are rejected.
      if (fields.size() != 2 || fields[0].find('.') == std::string_view::npos) {
        return errors::New(syntax);
      }
      auto line = parseInt32(fields[1]);
      if (!line) return errors::New(syntax);
      // The line must be positive; output only compares locations whose line is above zero.
      if (*line <= 0) return errors::New("negative or zero value for level");
      trace = {std::string(fields[0]), *line};
    }
    loggingT& l = logging();
    std::lock_guard lock(l.mu);
    // output compares this file with the base name of the caller's path, so a directory here never
    // matches.
    l.trace = std::move(trace);
    return {};
  }
};

}  // namespace
}  // namespace detail

void InitFlags(flag::FlagSet& fs) {
  // These are static so the addresses handed to fs stay valid after this function returns.
  static detail::severityValue threshold;
  static detail::levelValue level;
  static detail::moduleSpecValue vmodule;
  static detail::traceLocationValue traceAt;
  detail::loggingT& l = detail::logging();
  // Set before registration so the flag's default, and the stored value, is true whatever it was
  // before.
  l.compressOnRotate = true;
  // Each field's current value is passed as its default; the flag kinds write that default back
  // into the field at once.
  fs.StringVar(&l.logDir, "log_dir", l.logDir, "If non-empty, write log files in this directory");
  fs.StringVar(&l.logFile, "log_file", l.logFile, "If non-empty, use this log file");
  // 0 makes createFiles use MaxSize; otherwise the megabytes are shifted by 20, so 10 gives
  // 10485760 bytes.
  fs.Uint64Var(&l.logFileMaxSizeMB, "log_file_max_size", l.logFileMaxSizeMB,
               "Defines the maximum size a log file can grow to. Unit is megabytes. If the value "
               "is 0, the maximum file size is unlimited.");
  // A stored 0 is raised to 1 when the last timestamp of a new file is computed.
  fs.Uint64Var(&l.logFileDays, "log_file_max_days", l.logFileDays,
               "Defines the maximum calendar days a log file can include. Minimum is 1.");
  fs.BoolVar(&l.toStderr, "logtostderr", l.toStderr, "log to standard error instead of files");
  fs.BoolVar(&l.alsoToStderr, "alsologtostderr", l.alsoToStderr,
             "log to standard error as well as files");
  fs.Var(&level, "v", "number for the log level verbosity");
  fs.BoolVar(&l.addDirHeader, "add_dir_header", l.addDirHeader,
             "If true, adds the file directory to the header of the log messages");
  fs.BoolVar(&l.skipHeaders, "skip_headers", l.skipHeaders,
             "If true, avoid header prefixes in the log messages");
  fs.BoolVar(&l.oneOutput, "one_output", l.oneOutput,
             "If true, only write logs to their native severity level (vs also writing to each "
             "lower severity level)");
  fs.BoolVar(&l.skipLogHeaders, "skip_log_headers", l.skipLogHeaders,
             "If true, avoid headers when opening log files");
  // Takes a severity name in any case, or a number.
  fs.Var(&threshold, "stderrthreshold", "logs at or above this threshold go to stderr");
  fs.Var(&vmodule, "vmodule",
         "comma-separated list of pattern=N settings for file-filtered logging");
  // An empty value clears the location.
  fs.Var(&traceAt, "log_backtrace_at", "when logging hits line file:N, emit a stack trace");
  fs.BoolVar(&l.compressOnRotate, "klog_compress_on_rotate", l.compressOnRotate,
             "Set to true to compress each time a file rotates");
}

}  // namespace klog
