/*
 * Tests the logger end to end in the fixture's temporary directory, with a fixed clock and
 * identity. It covers the record prefix, file headers, per-severity files and their links, copies
 * to standard error, size and day rotation with optional compression, directory fallbacks, exits
 * on fatal or unwritable logs, and stack traces at a chosen call site. Each test flushes, directly
 * or through ReadLink, before reading a file.
 */
#include "klog/klog.h"

#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "klog_fixture.h"

namespace klog {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Name of the first INFO file: program, host and user from the fixture's identity, then the
// severity, the creation time from the fixture's clock and the pid.
constexpr char kInfoName[] = "prog.host.user.log.INFO.20240305-140709.123";
constexpr char kFormatNote[] =
    "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";

// Lines of a log file after its four header lines.
std::string Body(const std::string& file) {
  size_t at = file.find(kFormatNote);
  // sizeof counts the terminating NUL, hence the minus one. A file without the note is returned
  // whole.
  return at == std::string::npos ? file : file.substr(at + sizeof kFormatNote - 1);
}

TEST_F(KlogTest, HeaderCarriesTimePidAndCallSite) {
  struct Case {
    int pid;
    std::chrono::microseconds offset;
    const char* prefix;
  };
  for (const Case& c : {
           // The pid is padded to seven characters, and a longer one keeps only its last seven
           // digits, so 123456789 shows as 3456789. Adding 999958 microseconds to .000042 lands
           // exactly on the next second, printed as .000000. The 300-day offset changes the
           // month-day field.
           Case{123, {}, "I0305 14:07:09.000042     123 "},
           Case{1234567, std::chrono::microseconds(999958), "I0305 14:07:10.000000 1234567 "},
           Case{123456789, std::chrono::hours(24 * 300), "I1230 14:07:09.000042 3456789 "},
       }) {
    SetIdentityForTesting(c.pid, "prog", "host", "user");
    now_ = At(c.offset);
    SetFlag("logtostderr", "true");
    ::testing::internal::CaptureStderr();
    // The expected line number is that of the Infof call just below, which the prefix must name.
    int line = __LINE__ + 1;
    Infof("hello %d", 7);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, std::string(c.prefix) + "klog_test.cc:" + std::to_string(line) + "] hello 7\n");
  }
}

TEST_F(KlogTest, HeaderOptionsAndNewlines) {
  SetFlag("logtostderr", "true");
  ::testing::internal::CaptureStderr();
  // A message that already ends in a newline gets no second one, and an empty message still makes
  // a full line.
  Warning("ends with newline\n");
  Error("");
  // add_dir_header adds the directory to the file name, and skip_headers then drops the whole
  // prefix.
  SetFlag("add_dir_header", "true");
  Info("dir");
  SetFlag("skip_headers", "true");
  Info("bare");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, ContainsRegex("^W0305 [^\n]*klog_test.cc:[0-9]+\\] ends with newline\n"
                                 "E0305 [^\n]*klog_test.cc:[0-9]+\\] \n"
                                 "I0305 [^\n]* klog/klog_test.cc:[0-9]+\\] dir\n"
                                 "bare\n$"));
}

TEST_F(KlogTest, NewFileStartsWithHeaderLinesAndLinkPointsAtIt) {
  Info("first");
  EXPECT_EQ(std::filesystem::read_symlink(dir_ / "prog.INFO"), kInfoName);
  std::string file = ReadLink("prog.INFO");
  EXPECT_THAT(file, StartsWith("Log file created at: 2024/03/05 14:07:09\n"
                               "Running on machine: host\n"));
  EXPECT_THAT(file, ContainsRegex("\nBinary: Built with [a-z]+ [^\n]+ for linux/[a-z0-9_]+\n"));
  EXPECT_THAT(Body(file), ContainsRegex("^I0305 .*\\] first\n$"));
}

TEST_F(KlogTest, SkipLogHeadersStartsTheFileEmpty) {
  SetFlag("skip_log_headers", "true");
  Info("only");
  EXPECT_THAT(ReadLink("prog.INFO"), ContainsRegex("^I0305 [^\n]*\\] only\n$"));
}

TEST_F(KlogTest, SeverityFanOut) {
  Warning("w1");
  // The first warning opens both a WARNING and an INFO file, each with a link.
  EXPECT_THAT(Names(), ElementsAre("prog.INFO", "prog.WARNING", kInfoName,
                                   "prog.host.user.log.WARNING.20240305-140709.123"));
  Error("e1");
  Info("i1");
  EXPECT_THAT(Body(ReadLink("prog.ERROR")), ContainsRegex("^E[^\n]*e1\n$"));
  // Each severity's file gets records of that severity and above, in the order they were written.
  EXPECT_THAT(Body(ReadLink("prog.WARNING")), ContainsRegex("^W[^\n]*w1\nE[^\n]*e1\n$"));
  EXPECT_THAT(Body(ReadLink("prog.INFO")), ContainsRegex("^W[^\n]*w1\nE[^\n]*e1\nI[^\n]*i1\n$"));

  // With one_output a record goes only to its own severity's file.
  SetFlag("one_output", "true");
  Warning("w2");
  EXPECT_THAT(ReadLink("prog.WARNING"), HasSubstr("w2"));
  EXPECT_THAT(ReadLink("prog.INFO"), Not(HasSubstr("w2")));
  EXPECT_THAT(ReadLink("prog.ERROR"), Not(HasSubstr("w2")));
}

TEST_F(KlogTest, FirstErrorCreatesLowerFilesWithHeadersOnly) {
  SetFlag("one_output", "true");
  Error("e");
  // Under one_output, the first error still opens the WARNING and INFO files. They hold only
  // header lines, ending with the format note, and no FATAL file is created.
  EXPECT_EQ(Body(ReadLink("prog.WARNING")), "");
  EXPECT_THAT(ReadLink("prog.WARNING"), EndsWith(kFormatNote));
  EXPECT_EQ(Body(ReadLink("prog.INFO")), "");
  EXPECT_THAT(ReadLink("prog.ERROR"), HasSubstr("] e\n"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "prog.FATAL"));
}

TEST_F(KlogTest, StderrThresholdAndAlsoToStderr) {
  struct Case {
    const char* also;
    const char* threshold;
    bool infoShown, warningShown, errorShown;
  };
  // Severities count INFO 0, WARNING 1, ERROR 2, FATAL 3. A record reaches stderr when its
  // severity is at least the threshold, so threshold 3 shows none of the three. alsologtostderr
  // shows every record whatever the threshold.
  for (const Case& c :
       {Case{"false", "ERROR", false, false, true}, Case{"false", "warning", false, true, true},
        Case{"false", "3", false, false, false}, Case{"true", "FATAL", true, true, true}}) {
    SetFlag("alsologtostderr", c.also);
    SetFlag("stderrthreshold", c.threshold);
    ::testing::internal::CaptureStderr();
    Info("to-info");
    Warning("to-warning");
    Error("to-error");
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("to-info") != std::string::npos, c.infoShown) << c.threshold;
    EXPECT_EQ(out.find("to-warning") != std::string::npos, c.warningShown) << c.threshold;
    EXPECT_EQ(out.find("to-error") != std::string::npos, c.errorShown) << c.threshold;
  }
  // Every record is in the files whatever goes to standard error.
  EXPECT_THAT(ReadLink("prog.INFO"), HasSubstr("to-info"));
}

TEST_F(KlogTest, LogToStderrWritesNoFiles) {
  SetFlag("logtostderr", "true");
  ::testing::internal::CaptureStderr();
  Error("only stderr");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("only stderr"));
  // With logtostderr no file and no link is created.
  EXPECT_TRUE(Names().empty());
}

TEST_F(KlogTest, SizeRotationCompressesAndNeverReachesTheCap) {
  const std::string logFile = (dir_ / "service.log").string();
  // A restart continues the existing file and counts its bytes toward the cap.
  std::ofstream(logFile) << std::string((1 << 20) - 100, 'x');
  SetFlag("log_file", logFile);
  SetFlag("log_file_max_size", "1");
  SetFlag("skip_log_headers", "true");
  // Each record is 300 KiB and the cap is 1 MiB. The existing 1 MiB minus 100 bytes plus one
  // record would pass the cap, so the old content is archived first. Three records then make 900
  // KiB, and a fourth would make 1200 KiB, so those three are archived and the last three stay in
  // service.log.
  const std::string record(300 * 1024, 'r');
  for (int i = 0; i < 6; ++i) Warning(record);  // all severities share the one file
  Flush();
  // Rotations: before the first record (old content), and when the fourth would reach 1 MiB.
  // The second archive does not overwrite the first.
  EXPECT_THAT(Names(), ElementsAre("service.log", "service.log.1.gz", "service.log.gz"));
  EXPECT_EQ(ReadGzip(dir_ / "service.log.gz"), std::string((1 << 20) - 100, 'x'));
  std::string firstArchive = ReadGzip(dir_ / "service.log.1.gz");
  std::string current = Read(logFile);
  EXPECT_LT(firstArchive.size(), size_t{1} << 20);
  EXPECT_EQ(firstArchive.size() / record.size(), 3u);
  EXPECT_EQ(current.size() / record.size(), 3u);
  EXPECT_LT(current.size(), size_t{1} << 20);
}

TEST_F(KlogTest, RotationWithinOneSecondKeepsEveryFile) {
  SetFlag("log_file_max_size", "1");
  SetFlag("klog_compress_on_rotate", "false");
  // Records are 700 KiB under a 1 MiB cap, so every record after the first would overflow. Three
  // records give three files created within the same second. The suffixes .1 and .2 keep them
  // apart, and the link follows the newest.
  const std::string record(700 * 1024, 'r');
  for (int i = 0; i < 3; ++i) Info(record);
  EXPECT_THAT(Names(), ElementsAre("prog.INFO", kInfoName, std::string(kInfoName) + ".1",
                                   std::string(kInfoName) + ".2"));
  EXPECT_EQ(std::filesystem::read_symlink(dir_ / "prog.INFO"), std::string(kInfoName) + ".2");
  Flush();
  // Compression is off, so the rotated files stay plain and can be read directly.
  for (const std::string& name : {std::string(kInfoName), std::string(kInfoName) + ".1"}) {
    EXPECT_THAT(Read(dir_ / name), HasSubstr(record)) << name;
  }
}

TEST_F(KlogTest, DayRotation) {
  using std::chrono::hours;
  using std::chrono::microseconds;
  // At() is 14:07:09 of day 0; day d ends at 24h*d + 9h52m51s from it.
  auto endOfDay = [](int day) {
    // 14:07:09.000042 plus 9h52m50.999957s gives 23:59:59.999999 on the given day.
    return At(hours(24 * day) + std::chrono::seconds(9 * 3600 + 52 * 60 + 50) +
              microseconds(999957));
  };
  struct Case {
    const char* days;
    int lastDay;  // the last day the first file covers
  };
  // Max days of 1 and of 0 both rotate at the end of the first day, and 3 rotates only after the
  // third. The file opened afterwards is named for the following day.
  for (const Case& c : {Case{"1", 0}, Case{"3", 2}, Case{"0", 0}}) {
    // Each case starts from a reset logger, an empty directory and a new flag set, so no rotation
    // state carries over.
    ResetForTesting();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    flag::FlagSet fs;
    InitFlags(fs);
    ASSERT_FALSE(fs.Set("log_dir", dir_.string()));
    ASSERT_FALSE(fs.Set("alsologtostderr", "false"));
    ASSERT_FALSE(fs.Set("log_file_max_days", c.days));
    // The fixture's clock is installed again after the reset.
    SetClockForTesting([this] { return now_; });
    now_ = At();
    Info("first day");
    now_ = endOfDay(c.lastDay);  // 23:59:59.999999
    Info("still in the first file");
    // The link and the first file; the record at 23:59:59.999999 still went into that file.
    EXPECT_EQ(Names().size(), 2u) << c.days;
    now_ = endOfDay(c.lastDay) + microseconds(2);
    Info("next file");
    // The rotated first file was compressed, since klog_compress_on_rotate defaults to true.
    std::string first = ReadGzip(dir_ / (std::string(kInfoName) + ".gz"));
    EXPECT_THAT(first, HasSubstr("still in the first file")) << c.days;
    EXPECT_THAT(first, Not(HasSubstr("next file"))) << c.days;
    std::string next = ReadLink("prog.INFO");
    EXPECT_THAT(next, HasSubstr("next file")) << c.days;
    // Characters 24 to 31 of the target come just after "prog.host.user.log.INFO.", where the
    // file's date begins.
    EXPECT_EQ(std::filesystem::read_symlink(dir_ / "prog.INFO").string().substr(24, 8),
              c.lastDay == 0 ? "20240306" : "20240308")
        << c.days;
  }
}

TEST_F(KlogTest, FallsBackToTmpdirWhenLogDirFails) {
  std::filesystem::path tmp = dir_ / "tmpdir";
  std::filesystem::create_directory(tmp);
  testutil::ScopedEnv tmpdir("TMPDIR", tmp.string());
  // The log_dir cannot be opened, so the files go to the directory named by TMPDIR.
  SetFlag("log_dir", (dir_ / "missing").string());
  Warning("moved");
  EXPECT_EQ(std::filesystem::read_symlink(tmp / "prog.WARNING"),
            "prog.host.user.log.WARNING.20240305-140709.123");
  Flush();
  EXPECT_THAT(Read(tmp / "prog.WARNING"), HasSubstr("moved"));
}

// Without log_dir and TMPDIR the files go to /tmp; the test has them go to its own directory in
// its place.
TEST_F(KlogTest, DefaultDirectoryIsTmp) {
  std::filesystem::path fallback = dir_ / "fallback";
  std::filesystem::create_directory(fallback);
  // The call returns the previous fallback, /tmp, and puts the test's own directory in its place.
  EXPECT_EQ(SetFallbackDirForTesting(fallback.string()), "/tmp");
  SetFlag("log_dir", "");
  // Unsetting TMPDIR leaves only the fallback directory.
  testutil::ScopedEnv tmpdir("TMPDIR", std::nullopt);
  Info("in tmp");
  std::filesystem::path target = fallback / std::filesystem::read_symlink(fallback / "prog.INFO");
  Flush();
  EXPECT_THAT(Read(target), HasSubstr("in tmp"));
}

TEST_F(KlogTest, UncreatableFilesExitWithStatus2) {
  testutil::ScopedEnv tmpdir("TMPDIR", (dir_ / "also-missing").string());
  SetFlag("log_dir", (dir_ / "missing").string());
  // Neither log_dir nor TMPDIR exists, so the ERROR file cannot be opened. The process writes the
  // lost record and the open error to stderr and exits with status 2.
  EXPECT_EXIT(Error("lost record"), ::testing::ExitedWithCode(2),
              "lost record\nlog: exiting because of error: log: cannot create log: open "
              ".*also-missing/prog.host.user.log.ERROR.20240305-140709.123: No such file");
}

TEST_F(KlogTest, FatalWritesEveryFileAndExitsWith255) {
  SetFlag("alsologtostderr", "true");
  Info("before");
  // A second thread, waiting, whose stack is dumped after the caller's.
  auto dieWithAWaitingThread = [] {
    // started makes sure the second thread is running before Fatalf. never is never fulfilled, so
    // that thread stays blocked until the process exits.
    std::promise<void> started, never;
    std::thread waiting([&] {
      started.set_value();
      never.get_future().wait();
    });
    started.get_future().wait();
    Fatalf("giving up: %s", "reason");
  };
  // The death-test child writes the fatal line to stderr, then the trace of the calling thread,
  // and exits with 255.
  EXPECT_EXIT(dieWithAWaitingThread(), ::testing::ExitedWithCode(255),
              "F0305 [^\n]*klog_test.cc:[0-9]+\\] giving up: reason\nthread [0-9]+ \\[running\\]:");
  // The child's files are read afterwards. The FATAL file holds the caller's trace lines, a blank
  // line, then the waiting thread's trace.
  EXPECT_THAT(ReadLink("prog.FATAL"),
              ContainsRegex("\\[running\\]:\n(  [^\n]+\n)+\nthread [0-9]+ \\[running\\]:\n  "));
  // The fatal record and its trace go to all four severity files.
  for (const char* link : {"prog.FATAL", "prog.ERROR", "prog.WARNING", "prog.INFO"}) {
    std::string file = ReadLink(link);
    EXPECT_THAT(file,
                ContainsRegex("F0305 [^\n]*\\] giving up: reason\nthread [0-9]+ \\[running\\]:"))
        << link;
  }
}

TEST_F(KlogTest, BacktraceAtOneCallSite) {
  // Plus four reaches the "traced" call. Only a record from exactly that file and line gets a
  // trace, so the first iteration's record gets none.
  int line = __LINE__ + 4;
  SetFlag("log_backtrace_at", "klog_test.cc:" + std::to_string(line));
  for (int i = 0; i < 2; ++i) {
    if (i == 0) Info("no trace here");
    if (i == 1) Info("traced");  // the line named above
  }
  std::string body = Body(ReadLink("prog.INFO"));
  EXPECT_THAT(body, ContainsRegex("no trace here\nI[^\n]*traced\nthread [0-9]+ \\[running\\]:\n"));
}

}  // namespace
}  // namespace klog
