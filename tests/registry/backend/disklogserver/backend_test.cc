/*
 * Exercises the disk log server backend that NewBackend builds in a temporary directory, with
 * "files" as the files root and the log store "central-logs" inside it. Log lines go in through
 * IncomingMessage and reach a service's file only later, so Post waits for the text before a test
 * goes on. The tests cover listing services, tailing a log, archiving a service's files as tar.gz
 * through Compress, the refusal rules for file paths and for writing into the files root, and the
 * backend type check in LoadLogServerBackend.
 */
#include "registry/backend/disklogserver/backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/fmt/fmt.h"
#include "registry/file_server/names.h"
#include "registry/fileslogsloader/loader.h"
#include "testutil/names.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace disklogserver {
namespace {

namespace fs = std::filesystem;
namespace centralLogging = kivoCloud::centralLogging;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the command through the shell and returns its standard output; a non-zero exit fails the
// test.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

// Host "h" and MachineName "m" show in the written line as "h (m) <content> ".
std::shared_ptr<centralLogging::Message> Msg(std::string service, std::string content) {
  auto m = std::make_shared<centralLogging::Message>();
  m->Service = std::move(service);
  m->Host = "h";
  m->MachineName = "m";
  m->Content = std::move(content);
  return m;
}

// Collects what the archive writer sends.
struct StringSink : io::Writer {
  std::string data;
  // Never fails, so any error from Compress comes from the backend.
  errors::Error Write(const char* p, size_t n) override {
    data.append(p, n);
    return {};
  }
};

class DiskLogServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The leading slashes in the two names still put both under dir, as the LoadLogServerBackend
    // test checks on disk.
    auto b = NewBackend(dir.str(), "/central-logs", "/files", {});
    ASSERT_TRUE(b);
    backend = std::move(*b);
  }
  // Posts and waits until the line is in the service's file.
  void Post(const std::string& service, const std::string& content) {
    ASSERT_FALSE(backend->IncomingMessage(Msg(service, content)));
    // ServiceDir gives the service's directory and the base name of its file, which is
    // "<base>.log" inside it.
    auto paths = centralLogging::ServiceDir(backend->LogDir(), service);
    ASSERT_TRUE(paths);
    const auto& [d, base] = *paths;
    // Polls every 50 ms for up to 20 s; the content check guards against a file that exists before
    // the line lands in it.
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          return fs::exists(d + "/" + base + ".log") &&
                 Read(d + "/" + base + ".log").find(content) != std::string::npos;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50)));
  }

  testutil::TempDir dir;
  std::unique_ptr<Backend> backend;
};

TEST(LoadLogServerBackendTest, OnlyTheDiskTypeAndItsLayout) {
  testutil::TempDir dir;
  registry_logic::BackendConfig config;
  config.BackendType = "s3";
  // The numeric and flag arguments play no part here; only the backend type is checked.
  EXPECT_EQ(fileslogsloader::LoadLogServerBackend(dir.str(), 7, 1024, false, true, config)
                .error()
                .Message(),
            "unknown backend type \"s3\"");
  config.BackendType = "disk";
  // The leading slashes are taken relative to dir, so the store appears at dir/files/central-logs.
  config.Disk.FilesDirName = "/files";
  config.Disk.LogDirName = "/central-logs";
  ASSERT_TRUE(fileslogsloader::LoadLogServerBackend(dir.str(), 7, 1024, false, true, config));
  EXPECT_TRUE(fs::is_directory(dir.path() / "files" / "central-logs"));
}

TEST_F(DiskLogServerTest, ListsServiceDirectoriesOnly) {
  EXPECT_TRUE(backend->ListServices().empty());
  Post("web", "one");
  // Adds a hidden directory, a directory named "api.log" and a plain file: only "api.log" is
  // listed, as "api", and the hidden directory and the plain file are left out.
  fs::create_directories(fs::path(backend->LogDir()) / ".hidden");
  fs::create_directories(fs::path(backend->LogDir()) / "api.log");
  std::ofstream(fs::path(backend->LogDir()) / "file") << "x";
  // The expected list is sorted.
  EXPECT_EQ(backend->ListServices(), (std::vector<std::string>{"api", "web"}));
}

TEST_F(DiskLogServerTest, TailStartsAtTheFileStartOrOneMiBBeforeItsEnd) {
  EXPECT_FALSE(backend->Tail("unknown"));
  Post("svc", "first");
  auto lines = backend->Tail("svc");
  ASSERT_TRUE(lines);
  // The timeout keeps a Next that finds no line from holding the test past 20 s.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(20));
  auto header = (*lines)->Next(ctx);
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->Text.starts_with("Log file created at: "));
  // Host, then the machine name in parentheses, then the content and a trailing space.
  EXPECT_EQ((*lines)->Next(ctx)->Text, "h (m) first ");

  // Past 1 MiB the stream starts within the last MiB: the first line it gives is cut.
  std::string big(600 * 1024, 'b');
  Post("svc", "A" + big);
  Post("svc", "B" + big);
  lines = backend->Tail("../svc");  // the same service
  ASSERT_TRUE(lines);
  auto first = (*lines)->Next(ctx);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Text.starts_with("h (m) A"));
  EXPECT_LT(first->Text.size(), big.size());
  // The B line, about 600 KiB, lies wholly within the last MiB.
  EXPECT_EQ((*lines)->Next(ctx)->Text, "h (m) B" + big + " ");
  // Ends the timeout context.
  cancel();
}

TEST_F(DiskLogServerTest, ArchiveHoldsTheRegularFilesByRelativePath) {
  Post("svc", "line one");
  fs::path svc = fs::path(backend->LogDir()) / "svc";
  fs::create_directories(svc / "old" / "deeper");
  std::ofstream(svc / "old" / "deeper" / "a.txt") << "nested content";
  std::ofstream(svc / "old" / "b.bin") << std::string("\0\1\2", 3);
  // A symbolic link pointing outside the store; the listing below leaves it out.
  fs::create_symlink("/etc/passwd", svc / "old" / "outside");

  StringSink sink;
  ASSERT_FALSE(backend->Compress(context::Background(), "svc", sink));
  testutil::TempDir out;
  std::ofstream(out.path() / "a.tar.gz", std::ios::binary) << sink.data;
  // Sorted so that the comparison does not depend on the order in which tar stored the entries.
  std::string listing = Shell("tar -tzf " + (out.path() / "a.tar.gz").string() + " | sort");
  // svc.log is itself a symbolic link to the current log file; the archive holds that file under
  // its own name, not the link.
  std::string current = fs::read_symlink(svc / "svc.log").string();
  EXPECT_EQ(listing, "old/b.bin\nold/deeper/a.txt\n" + current + "\n");

  fs::create_directories(out.path() / "x");
  // Extracting shows the contents survived byte for byte, the NUL bytes of b.bin included.
  Shell("tar -xzf " + (out.path() / "a.tar.gz").string() + " -C " + (out.path() / "x").string());
  EXPECT_EQ(Read(out.path() / "x" / "old" / "deeper" / "a.txt"), "nested content");
  EXPECT_EQ(Read(out.path() / "x" / "old" / "b.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(Read(out.path() / "x" / current), Read(svc / current));

  // A service with no directory makes the tar step fail with this prefix.
  EXPECT_TRUE(backend->Compress(context::Background(), "none", sink)
                  .Message()
                  .starts_with("unable to tar files - "));
}

TEST_F(DiskLogServerTest, FilePathsWithADotDotElementAreRefused) {
  struct Case {
    std::string path;
    bool refused;
  };
  // A path is refused when one element, split at "/" or "\\", is exactly ".."; two dots inside a
  // longer element are fine.
  const std::vector<Case> cases = {
      {"..", true},    {"a/../b", true}, {"a\\..\\b", true}, {"../files-x", true},
      {"a..b", false}, {"..a", false},   {"a/b..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Opened first so that, for accepted names, the file exists when OpenFile runs below.
    auto w = backend->OpenFileForWriting(c.path, O_RDWR | O_TRUNC);
    auto d = backend->IsDirectory(c.path);
    auto l = backend->ListFiles(c.path);
    auto o = backend->OpenFile(c.path);
    if (c.refused) {
      // A call that succeeded contributes an empty error, whose message fails the comparison.
      for (const errors::Error& err :
           {w ? errors::Error() : w.error(), d ? errors::Error() : d.error(),
            l ? errors::Error() : l.error(), o ? errors::Error() : o.error()}) {
        EXPECT_EQ(err.Message(), "contains too many dots");
      }
    } else {
      // Accepted names are created as files, "a/b.." inside a newly made directory a.
      ASSERT_TRUE(w);
      ASSERT_FALSE((*w)->Close());
      EXPECT_TRUE(o);
    }
  }
}

// Refusals come before anything is created: a control character anywhere in a path (a NUL byte
// would cut it short), and for writing, a path in the log store's directory.
TEST_F(DiskLogServerTest, ControlCharactersAndTheLogStoreAreRefusedBeforeAnythingIsCreated) {
  Post("svc", "kept");
  fs::path files = dir.path() / "files";
  // Snapshot of the files root, compared after the refusals to show that nothing was made.
  const auto before = testutil::Tree(files);
  for (const std::string& path :
       {std::string("a\0b/f", 5), std::string("a/f\n"), std::string("\x7f")}) {
    SCOPED_TRACE(fmt::Quote(path));
    auto w = backend->OpenFileForWriting(path, O_RDWR | O_TRUNC);
    auto d = backend->IsDirectory(path);
    auto l = backend->ListFiles(path);
    auto o = backend->OpenFile(path);
    for (const errors::Error& err :
         {w ? errors::Error() : w.error(), d ? errors::Error() : d.error(),
          l ? errors::Error() : l.error(), o ? errors::Error() : o.error(),
          backend->RemoveFile(path)}) {
      EXPECT_NE(errors::As<file_server::InvalidNameError>(err), nullptr) << err.Message();
    }
  }
  // The log store's directory itself, an existing log file, and a new name in a new service
  // directory are all refused for writing.
  for (const char* path : {"central-logs", "central-logs/svc/svc.log", "central-logs/new/f"}) {
    SCOPED_TRACE(path);
    auto w = backend->OpenFileForWriting(path, O_RDWR | O_TRUNC);
    ASSERT_FALSE(w);
    EXPECT_NE(errors::As<file_server::LogStorePathError>(w.error()), nullptr)
        << w.error().Message();
  }
  EXPECT_EQ(testutil::Tree(files), before);
  // The same log file is still readable.
  EXPECT_TRUE(backend->OpenFile("central-logs/svc/svc.log"));  // reading stays allowed

  auto w = backend->OpenFileForWriting("d/f", O_RDWR | O_TRUNC);
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Close());
  // The first remove deletes the file; the second finds nothing and returns an error.
  EXPECT_FALSE(backend->RemoveFile("d/f"));
  EXPECT_FALSE(fs::exists(files / "d" / "f"));
  EXPECT_TRUE(backend->RemoveFile("d/f"));
}

TEST_F(DiskLogServerTest, WritingCreatesDirectoriesAndTruncates) {
  // Writing the shorter content second shows that O_TRUNC drops the longer tail left by the first.
  for (std::string content : {"a longer first content", "short"}) {
    auto w = backend->OpenFileForWriting("a/b/f.txt", O_RDWR | O_TRUNC);
    ASSERT_TRUE(w);
    ASSERT_FALSE((*w)->Write(content.data(), content.size()));
    ASSERT_FALSE((*w)->Close());
    EXPECT_EQ(Read(dir.path() / "files" / "a" / "b" / "f.txt"), content);
  }
  // Both messages carry the path as it was given.
  EXPECT_EQ(backend->OpenFile("a/none").error().Message(), "not found: a/none");
  EXPECT_EQ(backend->OpenFile("a/b").error().Message(), "a/b is a directory");
  EXPECT_EQ(*backend->IsDirectory("a/b"), true);
  // A missing path is reported as not a directory, not as an error.
  EXPECT_EQ(*backend->IsDirectory("a/none"), false);
  EXPECT_GT(*backend->GetFreeSpace(), 0);
}

}  // namespace
}  // namespace disklogserver
