/*
 * Tests the logger flags that InitFlags registers into a flag set: their defaults, how the special
 * values (vmodule patterns, stderr threshold, verbosity and backtrace location) parse and print,
 * and how v and vmodule decide whether V(level) is enabled for this file. Tests change values
 * through the fixture's flags_, and each SetFlag takes effect on the logger's state before the
 * next call.
 */
#include <gmock/gmock.h>

#include "klog_fixture.h"

namespace klog {
namespace {

using ::testing::HasSubstr;

TEST_F(KlogTest, FlagDefaults) {
  std::vector<std::pair<std::string, std::string>> want = {
      {"log_dir", ""},
      {"log_file", ""},
      {"log_file_max_size", "200"},
      {"log_file_max_days", "1"},
      {"logtostderr", "false"},
      {"alsologtostderr", "true"},
      {"v", "0"},
      {"add_dir_header", "false"},
      {"skip_headers", "false"},
      {"one_output", "false"},
      {"skip_log_headers", "false"},
      {"stderrthreshold", "2"},
      {"vmodule", ""},
      {"log_backtrace_at", ":0"},
      {"klog_compress_on_rotate", "true"},
  };
  ResetForTesting();  // the fixture's set changed some values; defaults are taken from the state
  flag::FlagSet fs;
  InitFlags(fs);
  for (const auto& [name, value] : want) {
    flag::Flag* f = fs.Lookup(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->DefValue, value) << name;
  }
  // An unset trace location (":0") is the zero value: the listing shows no default for it.
  std::ostringstream usage;
  fs.SetOutput(&usage);
  fs.PrintDefaults();
  // The trace flag's usage line ends with no default shown. stderrthreshold shows its default, 2,
  // because it is not the zero value.
  EXPECT_THAT(usage.str(), HasSubstr("emit a stack trace\n"));
  EXPECT_THAT(usage.str(), HasSubstr("go to stderr (default: \"2\")\n"));
}

TEST_F(KlogTest, SpecialValuesParse) {
  struct Case {
    const char* flag;
    const char* text;
    const char* error;  // substring of the error, or empty
    const char* shown;  // String() afterwards, when it parsed
  };
  // Every malformed vmodule item gives this same message; only a negative level gets its own.
  const char* vmoduleSyntax = "syntax error: expect comma-separated list of filename=N";
  for (const Case& c : {
           // A pattern at level 0 is left out of String, and empty items between commas are
           // skipped. Threshold names are case-insensitive and map to numbers: warning gives 1 and
           // FATAL gives 3; 4 is also accepted. v takes decimal with an optional plus sign, but no
           // 0x prefix, and rejects 4294967296, which is 2^32. An empty backtrace location resets
           // it to ":0".
           Case{"vmodule", "registry=2,backend*=0", "", "registry=2"},
           Case{"vmodule", "a=1,,b*=3", "", "a=1,b*=3"},
           Case{"vmodule", "", "", ""},
           Case{"vmodule", "registry", vmoduleSyntax, ""},
           Case{"vmodule", "a=1=2", vmoduleSyntax, ""},
           Case{"vmodule", "=1", vmoduleSyntax, ""},
           Case{"vmodule", "a=", vmoduleSyntax, ""},
           Case{"vmodule", "a=x", vmoduleSyntax, ""},
           Case{"vmodule", "a=-1", "negative value for vmodule level", ""},
           Case{"stderrthreshold", "warning", "", "1"},
           Case{"stderrthreshold", "FATAL", "", "3"},
           Case{"stderrthreshold", "4", "", "4"},
           Case{"stderrthreshold", "loud", "invalid syntax", ""},
           Case{"v", "7", "", "7"},
           Case{"v", "+3", "", "3"},
           Case{"v", "0x3", "invalid syntax", ""},
           Case{"v", "4294967296", "value out of range", ""},
           Case{"log_backtrace_at", "registry.cc:42", "", "registry.cc:42"},
           Case{"log_backtrace_at", "", "", ":0"},
           Case{"log_backtrace_at", "registry:42", "syntax error", ""},
           Case{"log_backtrace_at", "registry.cc", "syntax error", ""},
           Case{"log_backtrace_at", "a.cc:1:2", "syntax error", ""},
           Case{"log_backtrace_at", "a.cc:x", "syntax error", ""},
           Case{"log_backtrace_at", "a.cc:0", "negative or zero value for level", ""},
       }) {
    errors::Error err = flags_.Set(c.flag, c.text);
    // An empty error string marks a case that must parse; then the printed value is checked.
    if (*c.error == '\0') {
      ASSERT_FALSE(err) << c.flag << "=" << c.text << ": " << err.Message();
      EXPECT_EQ(flags_.Lookup(c.flag)->Value->String(), c.shown) << c.flag << "=" << c.text;
    } else {
      ASSERT_TRUE(err) << c.flag << "=" << c.text;
      EXPECT_THAT(err.Message(), HasSubstr(c.error)) << c.flag << "=" << c.text;
    }
  }
}

TEST_F(KlogTest, VerbosityAndVmoduleMatching) {
  struct Case {
    const char* v;
    const char* vmodule;
    Level level;
    bool enabled;
  };
  for (const Case& c : {
           // Patterns match the base name without extension, so flags_test=2 applies but
           // flags_test.cc=2 does not. *, ? and bracket globs work. When several patterns match,
           // the first one decides. A level is enabled when either the global v or the matching
           // pattern allows it, as v=3 with flags_test=1 shows.
           Case{"0", "", 1, false}, Case{"2", "", 2, true}, Case{"2", "", 3, false},
           Case{"0", "flags_test=2", 2, true},  // base name without extension
           Case{"0", "flags_test=2", 3, false}, Case{"0", "flags_test.cc=2", 1, false},
           Case{"0", "other=5,flags_*=3", 3, true},
           Case{"0", "flags_?est=1,flags_test=4", 2, false},  // the first match wins
           Case{"0", "flags_[st]est=2", 2, true},
           Case{"3", "flags_test=1", 3, true},  // the global level still applies
       }) {
    SetFlag("vmodule", c.vmodule);
    SetFlag("v", c.v);
    // Asked twice: the second answer comes from the per-file cache.
    for (int i = 0; i < 2; ++i) {
      // Both rounds must give the same answer, so a cached result may not differ from a freshly
      // computed one.
      EXPECT_EQ(V(c.level).Enabled(), c.enabled) << c.v << " " << c.vmodule << " " << c.level;
    }
  }
}

TEST_F(KlogTest, VerboseWritesOnlyWhenEnabled) {
  SetFlag("vmodule", "flags_test=2");
  // V returns an object that tests true only when the level is enabled, so the format call runs
  // only then.
  if (auto v = V(2)) v.Infof("level %d", 2);
  V(3).Info("level 3");
  SetFlag("vmodule", "");  // the cache is emptied with the patterns
  // With vmodule cleared and v at 0, level 2 is off. A stale cached answer for this call site
  // would have written the line.
  V(2).Info("after reset");
  std::string file = ReadLink("prog.INFO");
  // The prefix names this file, so records written through V carry their call site like plain
  // ones.
  EXPECT_THAT(file, HasSubstr("flags_test.cc:"));
  EXPECT_THAT(file, HasSubstr("] level 2\n"));
  EXPECT_THAT(file, ::testing::Not(HasSubstr("level 3")));
  EXPECT_THAT(file, ::testing::Not(HasSubstr("after reset")));
}

}  // namespace
}  // namespace klog
