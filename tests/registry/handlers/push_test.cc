// The push check and the upload, driven in-process with hand-built multipart bodies.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "registry/handlers/fixture.h"
#include "registry/handlers/registry.h"

namespace handlers_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One form-data part. The field selects the part's role (vm_files, image_files, state_files, tag),
// and the content may be empty to refer to a file the store already holds.
struct PartSpec {
  std::string field;
  std::string filename;  // no filename parameter when empty
  std::string content;
};

// The boundary is fixed as XX, and every later delimiter carries the CRLF that ends the previous
// part's content. For {"tag","tag","v1"} the body is --XX, CRLF, the Content-Disposition line with
// name and filename, a blank line, v1, then CRLF--XX--CRLF. Passing an empty end leaves the last
// part unterminated, to simulate a truncated body.
std::string Multipart(const std::vector<PartSpec>& parts,
                      const std::string& end = "\r\n--XX--\r\n") {
  std::string body;
  for (size_t i = 0; i < parts.size(); i++) {
    body += (i == 0 ? "--XX\r\n" : "\r\n--XX\r\n");
    body += "Content-Disposition: form-data; name=\"" + parts[i].field + "\"";
    if (!parts[i].filename.empty()) body += "; filename=\"" + parts[i].filename + "\"";
    body += "\r\n\r\n" + parts[i].content;
  }
  return body + end;
}

// Sets or clears the immutable attribute of a file; false where the file system or the
// process's rights do not allow it.
bool SetImmutable(const std::filesystem::path& p, bool on) {
  // The descriptor is opened read-only because the flag ioctls act on the inode, not on the file's
  // contents.
  int fd = open(p.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // The current flags are read first so that only the immutable bit changes. If the read fails, ok
  // stays false and the write is skipped, but the descriptor is still closed.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

// A request body that serves text, and at byte `at` either fails (a broken connection) or waits
// until released.
class ScriptedBody : public http::Reader {
 public:
  ScriptedBody(std::string text, size_t at, bool fail)
      : text_(std::move(text)), at_(at), fail_(fail) {}
  // Reads never cross at_, so the byte at the pause point is reached exactly. For a 100-byte text
  // with at_ 40, a 64-byte read returns 40, and the next read fails or pauses. After Release, at_
  // becomes npos, so the remaining 60 bytes are served and later reads return 0. In fail mode pos_
  // stays at at_, so every later read fails too.
  errors::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == at_) {
      if (fail_) return std::unexpected(errors::New("connection reset by peer"));
      // reached_ is set only once, because at_ is cleared after the wait and this branch cannot
      // run again.
      reached_.set_value();
      release_.get_future().wait();
      at_ = std::string::npos;
    }
    size_t limit = std::min(text_.size(), at_);
    size_t count = std::min(n, limit - pos_);
    std::copy_n(text_.data() + pos_, count, buf);
    pos_ += count;
    return count;
  }
  // A std::promise hands out its future only once, so Reached must be called once, before the
  // pause point is reached.
  std::future<void> Reached() { return reached_.get_future(); }
  void Release() { release_.set_value(); }

 private:
  std::string text_;
  size_t at_;
  bool fail_;
  size_t pos_ = 0;
  std::promise<void> reached_;
  std::promise<void> release_;
};

class PushTest : public HandlersTest {
 protected:
  http::ResponseRecorder Upload(const std::string& query, const std::string& body,
                                std::shared_ptr<http::Reader> reader = nullptr,
                                const std::string& length = "") {
    // The body text goes through NewRequest. Every part shares the XX boundary that the header
    // below declares.
    http::Request r = http::NewRequest("POST", "/registry/vm?" + query, body);
    r.Header.Set("Content-Type", "multipart/form-data; boundary=XX");
    if (reader) {
      // The scripted reader replaces the text body. A ContentLength of -1 leaves the length
      // unknown, as for a streamed request.
      r.Body = std::move(reader);
      r.ContentLength = -1;
    }
    if (!length.empty()) {
      r.Header.Set("Content-Length", length);
      // A caller-given length overrides both the header and the field without sending that many
      // bytes, so a free-space check can be driven by the claim alone.
      r.ContentLength = std::stoll(length);
    }
    http::ResponseRecorder w;
    reg.HandlePushMulti(w, r);
    return w;
  }

  // Names the files a push would send using empty parts, so the check route reports which ones the
  // store already holds without anything being uploaded.
  http::ResponseRecorder Check(const std::string& id, const std::string& tag,
                               std::vector<std::string> images, std::vector<std::string> states) {
    std::vector<PartSpec> parts{{"tag", "tag", tag}};
    for (const auto& n : images) parts.push_back({"image_files", n, ""});
    for (const auto& n : states) parts.push_back({"state_files", n, ""});
    return Do([&](auto& w, auto& r) { reg.HandleHeadPushVm(w, r); }, "POST",
              "/registry/vm/head?id=" + id, Multipart(parts),
              {{"Content-Type", "multipart/form-data; boundary=XX"}});
  }

  std::vector<std::string> VersionDirs(const std::string& id) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(Path("vm_dir/" + id))) return names;
    for (const auto& e : std::filesystem::directory_iterator(Path("vm_dir/" + id))) {
      // Only directories count, so both committed version numbers and .upload directories show up,
      // while files such as arch do not.
      if (e.is_directory()) names.push_back(e.path().filename());
    }
    std::ranges::sort(names);
    return names;
  }

  // The image content is 10 bytes; the size check on the second version below depends on that
  // length.
  const std::vector<PartSpec> version_parts{{"vm_files", "T.yaml", Config("T", "d")},
                                            {"image_files", "a.img", "0123456789"},
                                            {"state_files", "m.state", "st"}};
  handlers::Registry reg{logic, "v", nullptr};
};

TEST_F(PushTest, CheckReportsHeldFiles) {
  // The store is shared across templates, so an image seeded under another template counts as held
  // when T is checked.
  Seed("other", "x", {{"vm_files", "other.yaml", Config("O", "d")}, {"image_files", "a.img", "A"}});
  auto w = Check("T", "v1", {"a.img", "b.img"}, {});
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(Body(w)["body"],
            json::parse(R"({"images":{"a.img":true,"b.img":false},"state_files":{}})"));
  EXPECT_EQ(w.ResultHeader().Get("Cache-Control"), "no-store, must-revalidate");
  // The check creates no directory for T.
  EXPECT_TRUE(VersionDirs("T").empty());
}

TEST_F(PushTest, CheckRefusesUsedTagsAndLiveUploads) {
  Seed("T", "v1", {{"vm_files", "T.yaml", Config("T", "d")}});
  auto w = Check("T", "v1", {}, {});
  EXPECT_EQ(w.Code, 400);
  EXPECT_EQ(Body(w)["message"], "version with tag v1 already exist for vm T");

  // A fresh upload directory for version 1 is live at 3 seconds on the store's clock and blocks
  // the check with 429. At 11 seconds it no longer blocks.
  std::filesystem::create_directories(Path("vm_dir/T/1.upload"));
  Advance(3s);
  w = Check("T", "v2", {}, {});
  EXPECT_EQ(w.Code, 429);
  EXPECT_EQ(Body(w)["message"], "version upload in progress for vm T");
  Advance(8s);
  EXPECT_EQ(Check("T", "v2", {}, {}).Code, 200);
}

TEST_F(PushTest, UploadCommitsAVersion) {
  auto w = Upload("id=T&tag=v1&arch=ARM64", Multipart(version_parts));
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(w.Body, R"({"status":"OK","message":"","body":null})"
                    "\n");
  EXPECT_EQ(VersionDirs("T"), std::vector<std::string>{"0"});
  // The architecture is stored lower-cased whatever case the query used.
  EXPECT_EQ(Read(Path("vm_dir/T/arch")), "arm64");
  EXPECT_EQ(Read(Path("vm_dir/T/0/tag")), "v1");
  // The images file lists one name per line, each ending in a newline.
  EXPECT_EQ(Read(Path("vm_dir/T/0/images")), "a.img\n");
  EXPECT_EQ(Read(Path("images_dir/a.img")), "0123456789");
  EXPECT_EQ(Read(Path("state_file_dir/m.state")), "st");

  // A second version reuses the held image through an empty part.
  w = Upload("id=T&tag=v2&arch=arm64",
             Multipart({{"vm_files", "T.yaml", Config("T", "e")}, {"image_files", "a.img", ""}}));
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(Read(Path("images_dir/a.img")), "0123456789");
  logic->InvalidateCache();
  auto vm = logic->GetVm(context::Background(), "T");
  ASSERT_TRUE(vm);
  // Version 1's Size is the held image's 10 bytes, although its push sent that image as an empty
  // part.
  EXPECT_EQ((*vm)->Versions.at(1).Size, 10);
}

TEST_F(PushTest, UploadRefusalsWriteNothing) {
  struct Case {
    std::string query;
    std::string body;
    std::string length;
    int code;
    std::string message;
  };
  std::string good = Multipart(version_parts);
  // Each refusal is decided before anything is written. Ids are checked after percent-decoding,
  // which is why a%2Fb is reported as a/b. The huge Content-Length is refused as 507 without
  // reading the body.
  for (const Case& c : std::vector<Case>{
           {"tag=v1", good, "", 400, "missing required argument: id"},
           {"id=..&tag=v1", good, "", 400, "invalid vm id \"..\""},
           {"id=a%2Fb&tag=v1", good, "", 400, "invalid vm id \"a/b\""},
           {"id=T&arch=x86", good, "", 400,
            "vm architecture x86 is invalid. Valid architectures are: arm64, amd64"},
           {"id=T", good, "999999999999999999", 507, "insufficient storage free space"},
       }) {
    auto w = Upload(c.query, c.body, nullptr, c.length);
    EXPECT_EQ(w.Code, c.code) << c.query;
    EXPECT_EQ(Body(w)["message"], c.message) << c.query;
  }
  EXPECT_FALSE(std::filesystem::exists(Path("vm_dir/T")));
  // Not even the shared images directory was created by any refused push.
  EXPECT_FALSE(std::filesystem::exists(Path("images_dir")));
  EXPECT_FALSE(std::filesystem::exists(Path("vm_dir/a")));

  // A body that is not multipart fails with 500 and still leaves no template directory.
  http::Request r = http::NewRequest("POST", "/registry/vm?id=T", "plain");
  r.Header.Set("Content-Type", "text/plain");
  http::ResponseRecorder w;
  reg.HandlePushMulti(w, r);
  EXPECT_EQ(w.Code, 500);
  EXPECT_FALSE(std::filesystem::exists(Path("vm_dir/T")));
}

TEST_F(PushTest, PartsWithoutFileNameOrKnownFieldAreSkipped) {
  // Parts with no filename and parts with an unknown field are skipped. The nameless image part is
  // therefore not listed, and the images file is empty.
  auto w = Upload("id=T&tag=v1", Multipart({{"vm_files", "", "no name"},
                                            {"other", "o.txt", "other"},
                                            {"vm_files", "T.yaml", Config("T", "d")},
                                            {"image_files", "", "x"}}));
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_FALSE(std::filesystem::exists(Path("vm_dir/T/0/o.txt")));
  EXPECT_EQ(Read(Path("vm_dir/T/0/images")), "");
  EXPECT_TRUE(std::filesystem::exists(Path("vm_dir/T/0/T.yaml")));
}

TEST_F(PushTest, IncompleteBodiesRollBack) {
  Seed("T", "v0", {{"vm_files", "T.yaml", Config("T", "d")}});
  // Leaving off the closing delimiter cuts the body inside the last part.
  std::string parts = Multipart(version_parts, "");
  struct Case {
    const char* name;
    std::string body;
    std::shared_ptr<http::Reader> reader;
  };
  std::string complete = Multipart(version_parts);
  // Each case fails with 500 and leaves only version 0, with no partial image file left behind.
  // Reader cases pass an empty body string because the reader replaces it. One reader breaks two
  // bytes into the image content, the other just before the closing delimiter.
  for (Case& c : std::vector<Case>{
           {"ends inside a part", parts, nullptr},
           {"ends after a delimiter", parts + "\r\n--XX", nullptr},
           {"ends after a delimiter line", parts + "\r\n--XX\r\n", nullptr},
           {"connection breaks inside a part", "",
            std::make_shared<ScriptedBody>(complete, complete.find("0123") + 2, true)},
           {"connection breaks between parts", "",
            std::make_shared<ScriptedBody>(complete, complete.find("--XX--"), true)},
       }) {
    auto w = Upload("id=T&tag=v1", c.body, c.reader);
    EXPECT_EQ(w.Code, 500) << c.name;
    EXPECT_EQ(VersionDirs("T"), std::vector<std::string>{"0"}) << c.name;
    EXPECT_FALSE(std::filesystem::exists(Path("images_dir/a.img.upload"))) << c.name;
  }
  // A new template whose first push fails leaves nothing behind.
  auto w = Upload("id=N&tag=v1", parts);
  EXPECT_EQ(w.Code, 500);
  EXPECT_FALSE(std::filesystem::exists(Path("vm_dir/N")));
  // A complete push with the same tag then succeeds, so none of the failures left tag v1 or a
  // blocking upload behind.
  EXPECT_EQ(Upload("id=T&tag=v1", complete).Code, 200);
}

TEST_F(PushTest, EmptyPartForAnImageTheStoreLacksFails) {
  auto w = Upload("id=T&tag=v1", Multipart({{"vm_files", "T.yaml", Config("T", "d")},
                                            {"image_files", "never.img", ""}}));
  EXPECT_EQ(w.Code, 500);
  // An empty part may only name an image the store already has. Otherwise the push fails and the
  // new template's directory is removed.
  EXPECT_FALSE(std::filesystem::exists(Path("vm_dir/T")));
}

TEST_F(PushTest, StaleUploadIsCleanedByTheNextPush) {
  Seed("T", "v0", {{"vm_files", "T.yaml", Config("T", "d")}});
  std::filesystem::create_directories(Path("vm_dir/T/1.upload"));
  // At 25 seconds the upload directory is stale. The next push removes it and commits in its place
  // as number 1.
  Advance(25s);
  auto w = Upload("id=T&tag=v1", Multipart(version_parts));
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(VersionDirs("T"), (std::vector<std::string>{"0", "1"}));
}

TEST_F(PushTest, StaleUploadThatCannotBeRemovedRefusesThePush) {
  Seed("T", "v0", {{"vm_files", "T.yaml", Config("T", "d")}});
  std::filesystem::create_directories(Path("vm_dir/T/1.upload"));
  std::ofstream(Path("vm_dir/T/1.upload/T.yaml")) << "name: T\n";
  ASSERT_TRUE(logic->GetVm(context::Background(), "T"));  // records the size before pinning
  // Nothing inside the template's directory can be renamed or removed.
  std::filesystem::path pinned = Path("vm_dir/T");
  // With the template directory pinned, the stale upload cannot be cleared. If the pin cannot be
  // set here, the test is skipped.
  if (!SetImmutable(pinned, true)) GTEST_SKIP() << "cannot make a directory immutable here";
  Advance(25s);
  auto w = Upload("id=T&tag=v1", Multipart(version_parts));
  // The pin is cleared right after the call, before any assertion, so the temporary directory can
  // still be removed afterwards.
  SetImmutable(pinned, false);
  EXPECT_EQ(w.Code, 400);
  // A push that meets an upload it cannot clear answers 400 with the in-progress message, where
  // the check route answers 429.
  EXPECT_EQ(Body(w)["message"], "version upload in progress for vm T");
  EXPECT_EQ(VersionDirs("T"), (std::vector<std::string>{"0", "1.upload"}));
}

TEST_F(PushTest, SecondPushWaitsForTheFirst) {
  Seed("T", "v0", {{"vm_files", "T.yaml", Config("T", "d")}});
  std::string body = Multipart(version_parts);
  auto slow = std::make_shared<ScriptedBody>(body, body.find("0123"), false);
  auto reached = slow->Reached();
  http::ResponseRecorder first;
  std::thread pusher([&] { first = Upload("id=T&tag=v1", "", slow); });
  // Waiting here ensures the first push is paused mid-way through the image content, holding its
  // upload, before the second request starts.
  reached.wait();

  auto w = Upload("id=T&tag=v2", body);
  EXPECT_EQ(w.Code, 400);
  EXPECT_EQ(Body(w)["message"], "version upload in progress for vm T");
  w = Check("T", "v2", {}, {});
  EXPECT_EQ(w.Code, 429);

  slow->Release();
  // Joining the pusher makes its write to first visible here. The released push then commits as
  // version 1.
  pusher.join();
  EXPECT_EQ(first.Code, 200) << first.Body;
  EXPECT_EQ(VersionDirs("T"), (std::vector<std::string>{"0", "1"}));
}

}  // namespace
}  // namespace handlers_test
