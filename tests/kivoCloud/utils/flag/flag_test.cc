/*
 * Tests a command-line flag set. Flags are defined against caller-owned variables or allocated
 * ones, and Parse walks the argument list, writing each value through the flag's Value. The set
 * then reports the unknown arguments, the arguments after "--" and which flags were set. A failure
 * or a help request stops parsing and prints a message and a usage listing to the set's output
 * stream; the layout of that listing is checked byte for byte. The package-level functions act on
 * the single CommandLine set.
 */
#include "kivoCloud/utils/flag/flag.h"

#include <gtest/gtest.h>

#include <sstream>

#include "kivoCloud/utils/flag/capture.h"

namespace flag {
namespace {

using namespace std::chrono_literals;

// A small set shaped like the service's options.
class ParseTest : public ::testing::Test {
 protected:
  // Every fixture test starts with these four flags defined, and usage text goes to out_ so it can
  // be compared.
  ParseTest() {
    set_.SetOutput(&out_);
    set_.StringVar(&listen_addr_, "listen_addr", "", "The address.");
    set_.BoolVar(&enable_auth_, "enable-auth", false, "Enable auth.");
    set_.IntVar(&concurrency_, "vm-list-concurrency", 10, "Template list concurrency");
    set_.DurationVar(&ttl_, "vm-list-cache-ttl", 30s, "Template list cache TTL");
  }

  // Declared before set_, so out_ is built first and destroyed last while set_ holds a pointer to
  // it.
  std::ostringstream out_;
  FlagSet set_{"test"};
  std::string listen_addr_;
  bool enable_auth_ = false;
  int64_t concurrency_ = 0;
  std::chrono::nanoseconds ttl_{};
};

TEST_F(ParseTest, ArgumentForms) {
  struct Case {
    std::vector<std::string> args;
    std::string listen_addr;
    bool enable_auth;
    int64_t concurrency;
    std::vector<std::string> unknown;
    std::vector<std::string> rest;
  };
  // A bool flag never takes the next argument, so "false" stays as an unknown positional argument.
  // A string flag takes the next argument even when it begins with a dash. Only the first "="
  // splits name from value, and one or two dashes mean the same. An unknown flag is recorded by
  // name without dashes, and the word after it is a separate unknown. Integers accept a 0x prefix,
  // so 0x10 gives 16. Positional arguments do not stop parsing, but "--" does, and what follows it
  // goes to Args().
  const Case cases[] = {
      {{"-enable-auth", "false"}, "", true, 10, {"false"}, {}},
      {{"-enable-auth=false"}, "", false, 10, {}, {}},
      {{"--enable-auth=0", "-enable-auth"}, "", true, 10, {}, {}},
      {{"-listen_addr", "-x"}, "-x", false, 10, {}, {}},
      {{"--listen_addr=:8089"}, ":8089", false, 10, {}, {}},
      {{"-listen_addr", ":8089"}, ":8089", false, 10, {}, {}},
      {{"-listen_addr=a=b"}, "a=b", false, 10, {}, {}},
      {{"-nosuch=1", "extra"}, "", false, 10, {"nosuch", "extra"}, {}},
      {{"-nosuch", "value", "-vm-list-concurrency=0x10"}, "", false, 16, {"nosuch", "value"}, {}},
      {{"pos", "-", "-listen_addr=a", "pos2"}, "a", false, 10, {"pos", "-", "pos2"}, {}},
      {{"a", "--", "-listen_addr=x", "b"}, "", false, 10, {"a"}, {"-listen_addr=x", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A fresh set per case keeps values and unknown lists from carrying over between cases.
    FlagSet set("test");
    std::string listen_addr;
    bool enable_auth = false;
    int64_t concurrency = 0;
    set.StringVar(&listen_addr, "listen_addr", "", "");
    set.BoolVar(&enable_auth, "enable-auth", false, "");
    set.IntVar(&concurrency, "vm-list-concurrency", 10, "");
    // Parse returns an error object that tests false on success; unknown arguments are not errors.
    EXPECT_FALSE(set.Parse(c.args));
    EXPECT_TRUE(set.Parsed());
    EXPECT_EQ(listen_addr, c.listen_addr);
    EXPECT_EQ(enable_auth, c.enable_auth);
    EXPECT_EQ(concurrency, c.concurrency);
    EXPECT_EQ(set.Unknown(), c.unknown);
    EXPECT_EQ(set.Args(), c.rest);
  }
}

TEST_F(ParseTest, FailuresStopParsingAndPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each list fails at its first entry, so the later -listen_addr=x must never be applied. The
  // failures are a missing value, a bad int, a duration without a unit, a bool like "maybe", three
  // leading dashes and an empty flag name.
  const Case cases[] = {
      {{"-vm-list-concurrency"}, "flag needs an argument: -vm-list-concurrency"},
      {{"-vm-list-concurrency=abc", "-listen_addr=x"},
       "invalid value \"abc\" for flag -vm-list-concurrency: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax"},
      {{"-vm-list-cache-ttl", "5", "-listen_addr=x"},
       "invalid value \"5\" for flag -vm-list-cache-ttl: time: missing unit in duration \"5\""},
      {{"-enable-auth=maybe", "-listen_addr=x"},
       "invalid boolean value \"maybe\" for -enable-auth: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"---x", "-listen_addr=x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    FlagSet set("test");
    std::ostringstream out;
    set.SetOutput(&out);
    std::string listen_addr;
    bool enable_auth = false;
    int64_t concurrency = 0;
    std::chrono::nanoseconds ttl{};
    set.StringVar(&listen_addr, "listen_addr", "", "");
    set.BoolVar(&enable_auth, "enable-auth", false, "");
    set.IntVar(&concurrency, "vm-list-concurrency", 10, "");
    set.DurationVar(&ttl, "vm-list-cache-ttl", 30s, "");
    // Captures standard output so that anything the set writes there stays out of the test log.
    StreamCapture stdout_capture(std::cout);
    errors::Error err = set.Parse(c.args);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(listen_addr, "") << "arguments after the failing one are not parsed";
    // rfind with position 0 is a prefix test: the output must begin with the error line, followed
    // directly by the usage heading.
    EXPECT_EQ(out.str().rfind(c.err + "\nUsage of test:\n", 0), 0u) << out.str();
  }
}

TEST_F(ParseTest, FailedNumberLeavesWhatTheParserProduced) {
  // Defining the flag wrote 10 into concurrency_. The failed parse then stored the parser's
  // result, 0, so the earlier value does not survive.
  EXPECT_TRUE(set_.Parse({"-vm-list-concurrency=abc"}));
  EXPECT_EQ(concurrency_, 0);
  // An overflowing int64 is stored as the maximum value, while Set still reports the error.
  EXPECT_TRUE(set_.Set("vm-list-concurrency", "99999999999999999999"));
  EXPECT_EQ(concurrency_, std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(set_.Set("vm-list-cache-ttl", "bad"));
  EXPECT_EQ(ttl_, 0s);
}

TEST_F(ParseTest, HelpPrintsUsageAndStops) {
  // None of these names is defined, so each one is a help request, even with a value attached.
  // Parsing stops before -listen_addr=x.
  for (std::string help : {"-h", "--help", "-help=1"}) {
    SCOPED_TRACE(help);
    out_.str("");
    StreamCapture stdout_capture(std::cout);
    EXPECT_EQ(set_.Parse({help, "-listen_addr=x"}), ErrHelp);
    EXPECT_EQ(listen_addr_, "");
    // The heading and a blank line come first, then the listing, which starts with -enable-auth
    // because entries are sorted by name.
    EXPECT_EQ(out_.str().rfind("Usage of test:\n\n-enable-auth", 0), 0u) << out_.str();
  }
  EXPECT_EQ(ErrHelp.Message(), "flag: help requested");

  bool called = false;
  // A custom Usage replaces the printed listing, but Parse still returns ErrHelp.
  set_.Usage = [&] { called = true; };
  EXPECT_EQ(set_.Parse({"-h"}), ErrHelp);
  EXPECT_TRUE(called);
}

TEST_F(ParseTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  bool help = false;
  // Once "h" is defined it is parsed like any other bool flag, and no help request happens.
  set_.BoolVar(&help, "h", false, "");
  EXPECT_FALSE(set_.Parse({"-h"}));
  EXPECT_TRUE(help);
}

TEST_F(ParseTest, SetLookupAndVisit) {
  EXPECT_EQ(set_.Set("nope", "1").Message(), "no such flag -nope");
  EXPECT_FALSE(set_.Parse({"-listen_addr=a", "-enable-auth"}));
  EXPECT_FALSE(set_.Set("vm-list-concurrency", "7"));
  // NFlag counts only the flags given a value by Parse or Set, here three; vm-list-cache-ttl keeps
  // its default and is not counted.
  EXPECT_EQ(set_.NFlag(), 3u);
  std::vector<std::string> visited;
  // Visit goes over the set flags in name order; Lookup below also finds flags that were never
  // set.
  set_.Visit([&](Flag& f) { visited.push_back(f.Name); });
  EXPECT_EQ(visited,
            (std::vector<std::string>{"enable-auth", "listen_addr", "vm-list-concurrency"}));
  Flag* ttl = set_.Lookup("vm-list-cache-ttl");
  ASSERT_NE(ttl, nullptr);
  EXPECT_EQ(ttl->DefValue, "30s");
  // The duration Value also implements Getter, whose Get returns the nanoseconds wrapped in
  // std::any.
  EXPECT_EQ(std::any_cast<std::chrono::nanoseconds>(dynamic_cast<Getter*>(ttl->Value)->Get()), 30s);
  EXPECT_EQ(set_.Lookup("missing"), nullptr);
}

TEST(FlagSetTest, AllocatingDefinersWriteTheDefault) {
  FlagSet set("test");
  // The allocating definers return storage that already holds the default.
  int64_t* n = set.Int("n", 3, "");
  std::string* s = set.String("s", "disk", "");
  int32_t* i32 = set.Int32("i32", 0, "");
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(*s, "disk");
  // "-4" after "-n" is taken as the value, not as a flag, and 0x7fffffff fits an int32.
  EXPECT_FALSE(set.Parse({"-n", "-4", "-s=x", "-i32=0x7fffffff"}));
  EXPECT_EQ(*n, -4);
  EXPECT_EQ(*s, "x");
  EXPECT_EQ(*i32, 0x7fffffff);
  // 2147483648 is one past the int32 maximum. Set fails and, unlike the int64 overflow above,
  // leaves the previous value.
  EXPECT_EQ(set.Set("i32", "2147483648").Message(),
            "strconv.ParseInt: parsing \"2147483648\": value out of range");
  EXPECT_EQ(*i32, 0x7fffffff);
}

TEST(FlagSetDeathTest, RedefinitionAborts) {
  // The abort message starts with the set's name; a set without a name gives the bare message.
  EXPECT_DEATH(
      {
        FlagSet set("prog");
        set.Bool("x", false, "");
        set.Bool("x", false, "");
      },
      "prog flag redefined: x");
  EXPECT_DEATH(
      {
        FlagSet set;
        set.Bool("x", false, "");
        set.Int("x", 0, "");
      },
      "flag redefined: x");
}

// A value of a kind the set does not know, like the logger's own options.
class LevelValue : public Value {
 public:
  // String reports the stored level. Set accepts any text and changes nothing, and the listing
  // labels this kind as "(value)".
  std::string String() const override { return std::to_string(level_); }
  errors::Error Set(std::string_view) override { return {}; }

 private:
  int level_ = 0;
};

TEST(PrintDefaultsTest, ListingBytes) {
  FlagSet set("prog");
  std::ostringstream out;
  set.SetOutput(&out);
  LevelValue level;
  set.Bool("a", false, "Enables a.");
  set.Int("a-very-long-flag-name-for-the-listing", 7, "Long.");
  set.String("backend-type", "disk", "The backend type.");
  set.Duration("d", 30s, "TTL");
  set.Float64("f", 0.5, "Ratio.");
  set.String("file", "", "Path to `file` to read.");
  set.Int("m", 0, "Line one.\nLine two.");
  set.Bool("t", true, "On.");
  set.Uint("u", 2112, "Port.");
  set.Var(&level, "v", "Level.");
  set.Int32("w", 1, "Days.");
  set.Duration("z", 0s, "Zero.");

  StreamCapture stdout_capture(std::cout);
  set.PrintDefaults();
  // Each entry opens with a newline. The name and type label are padded to 39 characters: "-a"
  // gets 37 spaces, and "-backend-type (string)" (22) gets 17. A longer name gets a single space.
  // Bool flags have no type label, and Int32 and custom values show "(value)". A default appears
  // only when it is not the zero value, so false, 0, "" and 0s are omitted. A back-quoted word
  // becomes the label, and a second usage line is indented with four spaces and a tab.
  const std::string want =
      "\n-a" + std::string(37, ' ') + "Enables a.\n" +
      "\n-a-very-long-flag-name-for-the-listing (int) Long. (default: \"7\")\n" +
      "\n-backend-type (string)" + std::string(17, ' ') +
      "The backend type. (default: \"disk\")\n" + "\n-d (duration)" + std::string(26, ' ') +
      "TTL (default: \"30s\")\n" + "\n-f (float)" + std::string(29, ' ') +
      "Ratio. (default: \"0.5\")\n" + "\n-file file" + std::string(29, ' ') +
      "Path to file to read.\n" + "\n-m (int)" + std::string(31, ' ') +
      "Line one.\n    \tLine two.\n" + "\n-t" + std::string(37, ' ') + "On. (default: \"true\")\n" +
      "\n-u (uint)" + std::string(30, ' ') + "Port. (default: \"2112\")\n" + "\n-v (value)" +
      std::string(29, ' ') + "Level.\n" + "\n-w (value)" + std::string(29, ' ') +
      "Days. (default: \"1\")\n" + "\n-z (duration)" + std::string(26, ' ') + "Zero.\n";
  EXPECT_EQ(out.str(), want);
  // Only one newline reaches standard output; the listing itself goes to the set's output.
  EXPECT_EQ(stdout_capture.Text(), "\n");
}

TEST(PrintDefaultsTest, UsageOfANamelessSet) {
  FlagSet set;
  std::ostringstream out;
  set.SetOutput(&out);
  set.Bool("b", false, "B.");
  StreamCapture stdout_capture(std::cout);
  EXPECT_EQ(set.Parse({"-help"}), ErrHelp);
  // A set without a name prints "Usage:" with no name, and "-help" counts as a help request too.
  EXPECT_EQ(out.str(), "Usage:\n\n-b" + std::string(37, ' ') + "B.\n");
}

TEST(UnquoteUsageTest, OnlyAPairOfBackQuotesNamesTheLabel) {
  int64_t n = 0;
  Flag flag{"n", "a `b` c `d`", nullptr, "0"};
  // Only the first pair of back quotes is taken as the label and removed; the second pair stays as
  // written.
  EXPECT_EQ(UnquoteUsage(flag), std::make_pair(std::string("b"), std::string("a b c `d`")));
  FlagSet set;
  set.IntVar(&n, "n", 0, "one ` quote");
  // A single back quote is not a pair, so the label falls back to the type, "(int) ".
  EXPECT_EQ(UnquoteUsage(*set.Lookup("n")),
            std::make_pair(std::string("(int) "), std::string("one ` quote")));
}

TEST(StringListTest, DefaultIsTrimmedButSetIsNot) {
  std::vector<std::string> list, empty;
  // StringListVar registers on the shared CommandLine set and writes the trimmed default at once.
  StringListVar(&list, "test-string-list", "a, b ", "A list.");
  StringListVar(&empty, "test-string-list-empty", "", "");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(empty.empty());
  Flag* flag = CommandLine().Lookup("test-string-list");
  ASSERT_NE(flag, nullptr);
  // Each default element is trimmed, and DefValue joins them with commas.
  EXPECT_EQ(flag->DefValue, "a,b");
  EXPECT_EQ(UnquoteUsage(*flag).first, "(value) ");

  // Set splits on commas without trimming, and String joins the elements back, giving "a, b".
  EXPECT_FALSE(flag->Value->Set("a, b"));
  EXPECT_EQ(list, (std::vector<std::string>{"a", " b"}));
  EXPECT_EQ(flag->Value->String(), "a, b");
  EXPECT_FALSE(flag->Value->Set(",x,"));
  EXPECT_EQ(list, (std::vector<std::string>{"", "x", ""}));
  // An empty string gives an empty list, whereas ",x," keeps empty elements.
  EXPECT_FALSE(flag->Value->Set(""));
  EXPECT_TRUE(list.empty());
}

TEST(CommandLineTest, NamedAfterTheProgramAndReportsUnknownArgs) {
  EXPECT_EQ(&CommandLine(), &CommandLine());
  EXPECT_EQ(CommandLine().Name(), program_invocation_name);
  EXPECT_EQ(CommandLine().ErrorHandling(), ContinueOnError);
  std::string s;
  StringVar(&s, "test-command-line-string", "x", "");
  // The undefined "-verbose" is recorded without its dash, and the positional "extra" is recorded
  // too; neither makes Parse fail.
  EXPECT_FALSE(Parse({"-verbose", "-test-command-line-string=y", "extra"}));
  EXPECT_EQ(s, "y");
  EXPECT_EQ(GetUnknownArgs(), (std::vector<std::string>{"verbose", "extra"}));
}

}  // namespace
}  // namespace flag
