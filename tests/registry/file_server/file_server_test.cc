/*
 * Drives FileServer's routes, mounted under "/files" on a router, over a disklogserver backend in
 * a temporary directory. Requests go straight to ServeHTTP and the answers are recorded. Upload
 * builds multipart bodies, and Message reads back the message of the JSON status envelope. The
 * tests cover uploads, listings, serving with ranges and conditions, the index.html redirect,
 * names refused with 400, the log store refused with 403, and running out of space with 507. The
 * last case goes through FullDisk, a backend wrapper whose writers fail after a set number of
 * bytes.
 */
#include "registry/file_server/file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "kivoCloud/centralLogging/message.h"
#include "platform/http/recorder.h"
#include "platform/json/decode.h"
#include "platform/mux/mux.h"
#include "registry/backend/disk/disk_provider.h"
#include "registry/backend/disklogserver/backend.h"
#include "testutil/names.h"
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace file_server {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A multipart body with one file part per (field, filename, content); a filename beginning
// with ";" is taken as the rest of the disposition as it stands (filename*=...).
struct Part {
  std::string field, filename, content;
};
// The boundary is "B"; each part ends with CRLF before the next boundary, and "--B--" closes the
// body.
http::Request Upload(const std::string& target, const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    // An empty filename adds nothing after the field name, so the part is a plain form value,
    // which uploads skip.
    body += "--B\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (p.filename.starts_with(";")) {
      body += p.filename;
    } else if (!p.filename.empty()) {
      body += "; filename=\"" + p.filename + "\"";
    }
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  body += "--B--\r\n";
  http::Request r = http::NewRequest("POST", target, body);
  r.Header.Set("Content-Type", "multipart/form-data; boundary=B");
  // The exact body length; tests may override it or remove it.
  r.Header.Set("Content-Length", std::to_string(body.size()));
  return r;
}

std::string Message(const http::ResponseRecorder& w) {
  auto v = json::Decode(w.Body);
  // Returns the "message" field, "?" when it is missing, and wraps a body that is not JSON so that
  // a failure shows it.
  return v && v->is_object() ? v->value("message", "?") : "<not json: " + w.Body + ">";
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = disklogserver::NewBackend(dir.str(), "/central-logs", "/files", {});
    ASSERT_TRUE(b);
    backend = std::shared_ptr<disklogserver::Backend>(std::move(*b));
    server = std::make_shared<FileServer>(backend);
    // Routes are registered on the subrouter for the "/files" prefix, so every request target
    // starts with /files.
    server->RegisterRoutes(router->PathPrefix("/files").Subrouter());
  }
  http::ResponseRecorder Do(http::Request r) {
    http::ResponseRecorder w;
    router->ServeHTTP(w, r);
    return w;
  }
  // The files root on disk, matching the "/files" name given to NewBackend.
  fs::path Files() const { return dir.path() / "files"; }

  testutil::TempDir dir;
  std::shared_ptr<disklogserver::Backend> backend;
  std::shared_ptr<FileServer> server;
  std::shared_ptr<mux::Router> router = mux::NewRouter();
};

TEST_F(FileServerTest, UploadCreatesDirectoriesTruncatesAndSkipsPartsWithoutNames) {
  fs::create_directories(Files() / "a" / "b");
  std::ofstream(Files() / "a" / "b" / "f.txt") << "an older, longer content";
  // Each part exercises one rule: a normal replacement, a name with directories cut to its last
  // element, and two skipped parts, one without a field name and one without a filename.
  auto w = Do(Upload("/files/a/b", {{"file", "f.txt", "new"},
                                    {"file", "../../escape.txt", "reduced to its last element"},
                                    {"", "nofield.txt", "skipped"},
                                    {"value", "", "skipped"}}));
  EXPECT_EQ(w.Code, 200) << w.Body;
  // The success envelope, with a null body.
  EXPECT_EQ(w.Body, "{\"status\":\"OK\",\"message\":\"\",\"body\":null}\n");
  EXPECT_EQ(Read(Files() / "a" / "b" / "f.txt"), "new");
  EXPECT_EQ(Read(Files() / "a" / "b" / "escape.txt"), "reduced to its last element");
  EXPECT_FALSE(fs::exists(Files() / "a" / "b" / "nofield.txt"));

  // The missing directories x/y/z are created.
  w = Do(Upload("/files/x/y/z", {{"file", "g", "deep"}}));
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(Read(Files() / "x" / "y" / "z" / "g"), "deep");
}

TEST_F(FileServerTest, UploadAnswers507WithNothingWrittenWhenSpaceIsShort) {
  http::Request r = Upload("/files/d", {{"file", "f", "content"}});
  // 2^62 bytes is more than any free space the backend reports, so the upload is refused before
  // writing.
  r.Header.Set("Content-Length", std::to_string(int64_t{1} << 62));
  auto w = Do(std::move(r));
  EXPECT_EQ(w.Code, 507);
  EXPECT_EQ(
      w.Body,
      "{\"status\":\"FAIL\",\"message\":\"insufficient storage free space\",\"body\":null}\n");
  // Not even the target directory was created.
  EXPECT_FALSE(fs::exists(Files() / "d"));
}

TEST_F(FileServerTest, DotDotElementsAreRefusedAndDoubleDotsInNamesAccepted) {
  // The router already redirects "/../"; a backslash-separated element reaches the store.
  auto w = Do(http::NewRequest("GET", "/files/a\\..\\b"));
  // The store's "contains too many dots" error surfaces as 500 with a generic message.
  EXPECT_EQ(w.Code, 500);
  w = Do(Upload("/files/a\\..\\b", {{"file", "f", "x"}}));
  EXPECT_EQ(w.Code, 500);
  EXPECT_EQ(w.Body, "{\"status\":\"FAIL\",\"message\":\"Internal server error\",\"body\":null}\n");

  // Doubled dots inside names are accepted in both the directory and the file name.
  w = Do(Upload("/files/a..b", {{"file", "c..d", "dots"}}));
  EXPECT_EQ(w.Code, 200);
  w = Do(http::NewRequest("GET", "/files/a..b/c..d"));
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, "dots");
}

TEST_F(FileServerTest, ListingIsABareArrayNewestFirst) {
  fs::create_directories(Files() / "dir" / "sub");
  std::ofstream(Files() / "dir" / "old.txt") << "12345";
  std::ofstream(Files() / "dir" / "new.txt") << "1";
  // Sets access and modification times to the same second and nanosecond.
  auto set_time = [](const fs::path& p, time_t secs, long nanos) {
    struct timespec t[2] = {{secs, nanos}, {secs, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  };
  set_time(Files() / "dir" / "old.txt", 1700000000, 0);
  set_time(Files() / "dir" / "sub", 1700000100, 500000000);
  set_time(Files() / "dir" / "new.txt", 1700000200, 123456789);
  // Sorted by modification time, newest first: new.txt at ...200.123456789, sub at ...100.5,
  // old.txt at ...000.
  auto w = Do(http::NewRequest("GET", "/files/dir"));
  ASSERT_EQ(w.Code, 200) << w.Body;
  auto v = json::Decode(w.Body);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->is_array());
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0]["name"], "new.txt");
  EXPECT_EQ((*v)[1]["name"], "sub");
  EXPECT_EQ((*v)[2]["name"], "old.txt");
  // Keys in sorted order, "size" only for files, times with their nanoseconds.
  EXPECT_TRUE(w.Body.starts_with("[{\"dir\":false,\"name\":\"new.txt\",\"size\":1,\"time\":\""));
  // The nanoseconds of new.txt survive in the time string.
  EXPECT_NE(w.Body.find(".123456789"), std::string::npos);
  EXPECT_NE(w.Body.find("{\"dir\":true,\"name\":\"sub\",\"time\":\""), std::string::npos);
  EXPECT_NE(w.Body.find(":00.5"), std::string::npos);  // 22:15:00.5 UTC: trailing zeros dropped

  // The files root lists the log store's directory like any other directory.
  w = Do(http::NewRequest("GET", "/files/"));  // the files root itself
  EXPECT_EQ(w.Code, 200);
  EXPECT_NE(w.Body.find("\"name\":\"central-logs\""), std::string::npos);
}

TEST_F(FileServerTest, ServesFilesWithRangesAndConditions) {
  fs::create_directories(Files() / "d");
  std::ofstream(Files() / "d" / "f.bin") << "0123456789";
  // The mtime that the Last-Modified header below renders.
  struct timespec t[2] = {{1445412480, 0}, {1445412480, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (Files() / "d" / "f.bin").c_str(), t, 0), 0);

  auto w = Do(http::NewRequest("GET", "/files/d/f.bin"));
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, "0123456789");
  EXPECT_EQ(w.ResultHeader().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.ResultHeader().Get("Last-Modified"), "Wed, 21 Oct 2015 07:28:00 GMT");

  http::Request r = http::NewRequest("GET", "/files/d/f.bin");
  // The range is inclusive: bytes 2 to 4 are "234", answered with 206.
  r.Header.Set("Range", "bytes=2-4");
  w = Do(std::move(r));
  EXPECT_EQ(w.Code, 206);
  EXPECT_EQ(w.Body, "234");

  r = http::NewRequest("GET", "/files/d/f.bin");
  // A date equal to the file's mtime gives 304 Not Modified.
  r.Header.Set("If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(Do(std::move(r)).Code, 304);

  w = Do(http::NewRequest("GET", "/files/d/none"));
  EXPECT_EQ(w.Code, 404);
  // The 404 body carries the store's message.
  EXPECT_NE(w.Body.find("not found: d/none"), std::string::npos);
}

TEST_F(FileServerTest, IndexHtmlRedirectsToItsDirectory) {
  fs::create_directories(Files() / "site");
  std::ofstream(Files() / "site" / "index.html") << "<p>hi</p>";
  auto w = Do(http::NewRequest("GET", "/files/site/index.html"));
  EXPECT_EQ(w.Code, 301);
  EXPECT_EQ(w.ResultHeader().Get("Location"), "./");
  w = Do(http::NewRequest("GET", "/files/site/index.html?a=1&b=2"));
  // The query string is carried over to the new location.
  EXPECT_EQ(w.ResultHeader().Get("Location"), "./?a=1&b=2");
}

// Part names that name no single file, or hold a control character however they were sent,
// are refused before anything is written; so are such paths, for reading too.
TEST_F(FileServerTest, NamesThatNameNoFileOrHoldControlCharactersAnswer400) {
  fs::create_directories(Files() / "up" / "a");
  std::ofstream(Files() / "up" / "a" / "plain.txt") << "plain";
  // Snapshot of the whole temporary directory, compared at the end to show that no refused request
  // wrote anything.
  const auto before = testutil::Tree(dir.path());
  struct Case {
    std::string filename;  // as the disposition carries it
    std::string message;
  };
  // A quoted filename is unescaped first, so "a\\\\b" in the source becomes a\b, whose backslash
  // splits it into two elements. filename*= values are percent-decoded, so %0A and %00 become a
  // newline and a NUL before the check. Messages show control characters escaped.
  const std::vector<Case> cases = {
      {".", "invalid name \".\": it names no single file"},
      {"..", "invalid name \"..\": it names no single file"},
      {"/", "invalid name \"/\": it names no single file"},
      {"a/..", "invalid name \"a/..\": it names no single file"},
      {"a\\\\b", "invalid name \"a\\\\b\": it names no single file"},  // sent escaped
      {std::string("x\0y.txt", 7), "invalid name \"x\\x00y.txt\": it holds a control character"},
      {"; filename*=UTF-8''a%0Ab", "invalid name \"a\\nb\": it holds a control character"},
      {"; filename*=UTF-8''x%00y.txt",
       "invalid name \"x\\x00y.txt\": it holds a control character"},
      {"tab\there", "invalid name \"tab\\there\": it holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto w = Do(Upload("/files/up/a", {{"file", c.filename, "x"}}));
    EXPECT_EQ(w.Code, 400) << w.Body;
    EXPECT_EQ(Message(w), c.message);
  }
  // Percent-encoded tab, NUL and DEL in the target path are decoded and refused the same way.
  for (const char* target : {"/files/up/a%09b", "/files/up%00/a", "/files/up/a%7F"}) {
    SCOPED_TRACE(target);
    auto w = Do(Upload(target, {{"file", "f.txt", "x"}}));
    EXPECT_EQ(w.Code, 400) << w.Body;
    EXPECT_TRUE(Message(w).ends_with(": it holds a control character")) << w.Body;
  }
  // Reading is checked too: the message names the decoded path, with the NUL escaped.
  auto w = Do(http::NewRequest("GET", "/files/up/a/plain.txt%00.png"));
  EXPECT_EQ(w.Code, 400) << w.Body;
  EXPECT_EQ(Message(w), "invalid name \"up/a/plain.txt\\x00.png\": it holds a control character");
  EXPECT_EQ(Do(http::NewRequest("GET", "/files/up%01")).Code, 400);
  EXPECT_EQ(testutil::Tree(dir.path()), before);
}

TEST_F(FileServerTest, NamesTooLongForTheFileSystemAnswer400) {
  // 255 bytes fits in one name element here; 300 does not.
  const std::string longest(255, 'n');
  const std::string too_long(300, 'n');
  auto w = Do(Upload("/files/d", {{"file", longest, "fits"}}));
  EXPECT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(Read(Files() / "d" / longest), "fits");
  // Too long as the file name, and as a directory element of the target.
  for (const std::string& target : {std::string("/files/d"), "/files/" + too_long}) {
    w = Do(Upload(target, {{"file", too_long, "x"}}));
    EXPECT_EQ(w.Code, 400) << w.Body;
    EXPECT_TRUE(Message(w).ends_with(": too long for the file system")) << w.Body;
  }
  // Reading a path that is too long is refused the same way.
  w = Do(http::NewRequest("GET", "/files/d/" + too_long));
  EXPECT_EQ(w.Code, 400) << w.Body;
  EXPECT_EQ(std::distance(fs::directory_iterator(Files()), fs::directory_iterator()), 2)
      << "only central-logs and d";
}

// The log store's directory lies under the files root: the file server reads it but never
// writes there, by name or through a symbolic link.
TEST_F(FileServerTest, UploadsIntoTheLogStoreAreRefused) {
  auto line = std::make_shared<kivoCloud::centralLogging::Message>();
  line->Service = "svcA";
  line->Content = "a real line";
  // Posting makes the log store create svcA's directory and its svcA.log.
  ASSERT_FALSE(backend->IncomingMessage(line));
  fs::path link = Files() / "central-logs" / "svcA" / "svcA.log";
  auto logged = [&] { return Read(link).find("a real line") != std::string::npos; };
  ASSERT_TRUE(testutil::WaitUntil(logged, std::chrono::seconds(20), std::chrono::milliseconds(50)));
  // A link inside the files root pointing at the log store, through which a write would otherwise
  // reach it.
  fs::create_directory_symlink("central-logs", Files() / "logs");
  const auto before = testutil::Tree(Files() / "central-logs");

  struct Case {
    std::string target, filename, path;
  };
  // An existing log, a new service directory, a file directly in the store, the store itself as a
  // name at the root, and the path through the link; the message reports the path as requested,
  // link name included.
  for (const Case& c : std::vector<Case>{
           {"/files/central-logs/svcA", "svcA.log", "central-logs/svcA/svcA.log"},
           {"/files/central-logs/svcB", "x.log", "central-logs/svcB/x.log"},
           {"/files/central-logs", "forged", "central-logs/forged"},
           {"/files/", "central-logs", "central-logs"},
           {"/files/logs/svcA", "svcA.log", "logs/svcA/svcA.log"},
       }) {
    SCOPED_TRACE(c.path);
    auto w = Do(Upload(c.target, {{"file", c.filename, "forged line\n"}}));
    EXPECT_EQ(w.Code, 403) << w.Body;
    EXPECT_EQ(Message(w), "path \"" + c.path + "\" belongs to the log store");
  }
  EXPECT_EQ(testutil::Tree(Files() / "central-logs"), before);
  auto w = Do(http::NewRequest("GET", "/files/central-logs/svcA/svcA.log"));
  EXPECT_EQ(w.Code, 200);
  EXPECT_NE(w.Body.find("a real line"), std::string::npos);
  // A neighbour whose name merely begins like the log store's is an ordinary directory.
  w = Do(Upload("/files/central-logs-old", {{"file", "f", "kept"}}));
  EXPECT_EQ(w.Code, 200) << w.Body;
}

// The disk store in front of which a writer runs out of space after `room` bytes, failing as the
// system reports it.
class FullDisk : public Backend {
 public:
  FullDisk(std::shared_ptr<Backend> next, size_t room, int err)
      : next_(std::move(next)), room_(room), err_(err) {}
  errors::Result<int64_t> GetFreeSpace() override { return next_->GetFreeSpace(); }
  errors::Result<bool> IsDirectory(const std::string& p) override { return next_->IsDirectory(p); }
  errors::Result<std::vector<FileInfo>> ListFiles(const std::string& p) override {
    return next_->ListFiles(p);
  }
  errors::Result<OpenedFile> OpenFile(const std::string& p) override { return next_->OpenFile(p); }
  errors::Error RemoveFile(const std::string& p) override { return next_->RemoveFile(p); }
  errors::Result<std::unique_ptr<io::WriteCloser>> OpenFileForWriting(const std::string& p,
                                                                      int flags) override {
    auto file = next_->OpenFileForWriting(p, flags);
    if (!file) return file;
    // Each writer gets its own copy of room, so every opened file has the full budget.
    return std::make_unique<Writer>(std::move(*file), room_, err_, p);
  }

 private:
  class Writer : public io::WriteCloser {
   public:
    Writer(std::unique_ptr<io::WriteCloser> next, size_t room, int err, std::string path)
        : next_(std::move(next)), room_(room), err_(err), path_(std::move(path)) {}
    // Passes on what still fits before failing, so the file holds exactly room bytes when the
    // error comes; with 3 MiB of room, a 5 MiB upload leaves a 3 MiB partial file for the server
    // to deal with.
    errors::Error Write(const char* data, size_t n) override {
      size_t fits = std::min(n, room_);
      room_ -= fits;
      if (errors::Error err = next_->Write(data, fits)) return err;
      // err is the errno given to the wrapper; ENOSPC and EDQUOT are answered with 507 below, EIO
      // with 500.
      return fits < n ? disk::NewPathError("write", path_, err_) : errors::Error();
    }
    errors::Error Close() override { return next_->Close(); }

   private:
    std::unique_ptr<io::WriteCloser> next_;
    size_t room_;
    int err_;
    std::string path_;
  };

  std::shared_ptr<Backend> next_;
  size_t room_;
  int err_;
};

// An upload sent without a length that runs out of space while it is written answers 507 and
// leaves no partial file; a file written before by an earlier part stays.
TEST_F(FileServerTest, RunningOutOfSpaceAnswers507AndRemovesThePartialFile) {
  for (int err : {ENOSPC, EDQUOT, EIO}) {
    SCOPED_TRACE(err);
    // 3 << 20 is 3 MiB of room per file, enough for "fits" but not for the 5 MiB part.
    FileServer full(std::make_shared<FullDisk>(backend, 3 << 20, err));
    auto router = mux::NewRouter();
    full.RegisterRoutes(router->PathPrefix("/files").Subrouter());
    // big.bin exists beforehand, so its absence afterwards shows that its old content is not kept
    // either.
    std::ofstream(Files() / "big.bin") << "an older content";
    http::Request r = Upload(
        "/files/", {{"file", "small.txt", "fits"}, {"file", "big.bin", std::string(5 << 20, 'b')}});
    // Without a length the up-front space check cannot refuse the upload, so the failure happens
    // while writing.
    r.Header.Del("Content-Length");
    http::ResponseRecorder w;
    // This local router, not the fixture's, routes to the wrapped server.
    router->ServeHTTP(w, r);
    if (err == EIO) {
      EXPECT_EQ(w.Code, 500) << w.Body;
    } else {
      EXPECT_EQ(w.Code, 507) << w.Body;
      EXPECT_EQ(Message(w), "insufficient storage free space");
    }
    EXPECT_FALSE(fs::exists(Files() / "big.bin"));
    // The earlier part was written in full and stays.
    EXPECT_EQ(Read(Files() / "small.txt"), "fits");
  }
}

}  // namespace
}  // namespace file_server
