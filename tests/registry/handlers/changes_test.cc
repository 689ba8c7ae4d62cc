// Pull, deletion, revert and architecture change, driven in-process over a disk store.
#include "registry/handlers/fixture.h"
#include "registry/handlers/registry.h"
#include "registry/storage/digest.h"

namespace handlers_test {
namespace {

using nlohmann::json;

// Fixture that adds a Registry handler over the shared logic, plus helpers that read the store
// back after each handler call.
class ChangesTest : public HandlersTest {
 protected:
  template <typename M>
  http::ResponseRecorder Call(M method, std::string http_method, std::string target,
                              std::string body = "") {
    // The lambda captures by reference and Do runs it before returning, so the member function
    // runs on reg synchronously with the caller's target and body.
    return Do([&](auto& w, auto& r) { (reg.*method)(w, r); }, http_method, target, body);
  }

  // Versions 0..4 of T: images by version, one of them shared with another template.
  void SeedFive() {
    Seed("T", "t0", {{"vm_files", "T.yaml", Config("T", "0")}, {"image_files", "s.img", "s"}});
    Seed("T", "t1", {{"vm_files", "T.yaml", Config("T", "1")}, {"image_files", "x.img", "x"}});
    Seed("T", "t2", {{"vm_files", "T.yaml", Config("T", "2")}, {"image_files", "y.img", "y"}});
    // t3 sends x.img as an empty part, so it lists the image t1 already uploaded rather than
    // storing a new copy; t3 therefore shares x.img with t1.
    Seed("T", "t3",
         {{"vm_files", "T.yaml", Config("T", "3")},
          {"image_files", "x.img", ""},
          {"image_files", "z.img", "z"}});
    Seed("T", "t4",
         {{"vm_files", "T.yaml", Config("T", "4")},
          {"image_files", "z.img", ""},
          {"image_files", "w.img", "w"}});
    // z.img is uploaded by t3 and listed again, through empty parts, by t4 and by U's u0. This
    // cross-template reference is what keeps z.img alive when T's versions go away.
    Seed("U", "u0", {{"vm_files", "U.yaml", Config("U", "0")}, {"image_files", "z.img", ""}});
  }

  std::vector<std::string> Tags(const std::string& id) {
    // Dropping the cache first makes the listing reflect what the previous handler call changed on
    // disk, not a cached description.
    logic->InvalidateCache();
    auto w =
        Do([&](auto& w, auto& r) { reg.HandleGetVmInfo(w, r); }, "GET", "/registry/vm?id=" + id);
    std::vector<std::string> tags;
    json body = Body(w);
    // Tags are collected in the order the versions array lists them; the comparisons below expect
    // oldest first.
    for (const auto& v : body["body"]["versions"]) tags.push_back(v["tag"]);
    return tags;
  }

  std::vector<std::string> Images() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Path("images_dir"))) {
      // Only image file names are compared, so the store's digest record directory is left out.
      // Sorting makes the result independent of directory order.
      if (e.path().filename() == storage::kDigestDirName) continue;  // the store's records
      names.push_back(e.path().filename());
    }
    std::ranges::sort(names);
    return names;
  }

  // The Registry is built with version "v" and no resource filter, so every template is visible to
  // these tests.
  handlers::Registry reg{logic, "v", nullptr};
};

TEST_F(ChangesTest, PullDescribesAndRecordsTheSelectedVersion) {
  Seed("T", "v1",
       {{"vm_files", "T.yaml", Config("T", "one")},
        {"vm_files", "nvram", "n"},
        {"image_files", "a.img", "a"},
        {"state_files", "m.state", "m"}});
  Seed("T", "v2", {{"vm_files", "T.yaml", Config("T", "two")}});

  // tag_name selects v1, which is number 0. The answer gives download paths under vm_dir/T/0 and
  // the shared images and state directories. The pull leaves a last_pull marker in that version's
  // directory.
  auto w = Call(&handlers::Registry::HandlePullVm, "GET", "/registry/pull?id=T&tag_name=v1");
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(Body(w)["body"], json::parse(R"({"number":0,"tag":"v1",
      "config_file":"/download/vm_dir/T/0/T.yaml","nvram":"/download/vm_dir/T/0/nvram",
      "images":{"a.img":"/download/images_dir/a.img"},
      "state_files":{"m.state":"/download/state_file_dir/m.state"}})"));
  EXPECT_TRUE(std::filesystem::exists(Path("vm_dir/T/0/last_pull")));

  // Neither tag nor number: the latest version, which has no NVRAM file and no images; the pull
  // is recorded on it.
  w = Call(&handlers::Registry::HandlePullVm, "GET", "/registry/pull?id=T&tag=v1");
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(Body(w)["body"], json::parse(R"({"number":1,"tag":"v2",
      "config_file":"/download/vm_dir/T/1/T.yaml","nvram":"","images":{},"state_files":{}})"));
  EXPECT_TRUE(std::filesystem::exists(Path("vm_dir/T/1/last_pull")));

  // version selects by number. A non-numeric value is refused with 400. Only 0 and 1 exist here,
  // so 5 is a 404.
  w = Call(&handlers::Registry::HandlePullVm, "GET", "/registry/pull?id=T&version=0");
  EXPECT_EQ(Body(w)["body"]["tag"], "v1");
  w = Call(&handlers::Registry::HandlePullVm, "GET", "/registry/pull?id=T&version=x");
  EXPECT_EQ(w.Code, 400);
  w = Call(&handlers::Registry::HandlePullVm, "GET", "/registry/pull?id=T&version=5");
  EXPECT_EQ(w.Code, 404);
}

TEST_F(ChangesTest, RevertKeepsFilesStillListed) {
  SeedFive();
  // Reverting to number 2 drops versions 2, 3 and 4, leaving t0 and t1. y.img and w.img were
  // listed only by the dropped versions and are removed. x.img survives through t1, and z.img
  // survives through U.
  auto w = Call(&handlers::Registry::HandleRevert, "DELETE", "/registry/revert?id=T&version=2");
  ASSERT_EQ(w.Code, 200) << w.Body;
  // The success envelope has a null body and ends with the encoder's trailing newline.
  EXPECT_EQ(w.Body, R"({"status":"OK","message":"","body":null})"
                    "\n");
  EXPECT_EQ(Tags("T"), (std::vector<std::string>{"t0", "t1"}));
  EXPECT_EQ(Images(), (std::vector<std::string>{"s.img", "x.img", "z.img"}));

  // Reverting by tag t1 now drops t1 as well. No remaining version lists x.img, so only s.img and
  // z.img stay.
  w = Call(&handlers::Registry::HandleRevert, "DELETE", "/registry/revert?id=T&tag=t1");
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(Tags("T"), (std::vector<std::string>{"t0"}));
  EXPECT_EQ(Images(), (std::vector<std::string>{"s.img", "z.img"}));
}

TEST_F(ChangesTest, RevertRefusals) {
  SeedFive();
  struct Case {
    const char* query;
    int code;
    const char* message;
  };
  // Messages are compared byte for byte, including the odd spacing in the tag case and the escaped
  // quotes nested in the parse error.
  for (const Case& c : std::vector<Case>{
           {"id=T&tag=nosuch", 400, "Did not find any versions with tag nosuch ,for VM T"},
           {"id=T&version=9", 400, "Did not find any versions with version number 9 for VM T"},
           {"id=T&version=x", 400,
            "failed to parse version number \"strconv.Atoi: parsing \\\"x\\\": invalid syntax\""},
           {"id=nosuch", 404, "vm nosuch not found"},
           {"version=1", 400, "missing required argument: id"},
       }) {
    auto w = Call(&handlers::Registry::HandleRevert, "DELETE",
                  std::string("/registry/revert?") + c.query);
    EXPECT_EQ(w.Code, c.code) << c.query;
    EXPECT_EQ(Body(w)["message"], c.message) << c.query;
  }
  // No refusal removed anything: all five versions of T are still there.
  EXPECT_EQ(Tags("T").size(), 5u);
}

TEST_F(ChangesTest, RevertWaitsForALiveUploadOnly) {
  Seed("T", "t0", {{"vm_files", "T.yaml", Config("T", "0")}});
  Seed("T", "t1", {{"vm_files", "T.yaml", Config("T", "1")}});
  // A directory with the .upload suffix marks an upload of version 2 in progress. After 3 seconds
  // on the store's clock it still counts as live.
  std::filesystem::create_directories(Path("vm_dir/T/2.upload"));
  Advance(std::chrono::seconds(3));
  auto w = Call(&handlers::Registry::HandleRevert, "DELETE", "/registry/revert?id=T");
  EXPECT_EQ(w.Code, 429);
  EXPECT_EQ(Body(w)["message"], "version upload in progress for vm T");
  // At 20 seconds in total the upload marker no longer blocks, and the revert to number 1 goes
  // ahead.
  Advance(std::chrono::seconds(17));
  w = Call(&handlers::Registry::HandleRevert, "DELETE", "/registry/revert?id=T&version=1");
  EXPECT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(Tags("T"), (std::vector<std::string>{"t0"}));
}

TEST_F(ChangesTest, DeleteKeepsFilesOfOtherTemplates) {
  SeedFive();
  // Deleting T removes its whole directory and every image only T used. z.img stays because U's u0
  // still lists it.
  auto w = Call(&handlers::Registry::HandleDelete, "DELETE", "/registry/vm?id=T");
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_FALSE(std::filesystem::exists(Path("vm_dir/T")));
  EXPECT_EQ(Images(), (std::vector<std::string>{"z.img"}));
  // The template is gone, so a second delete finds nothing and answers 404.
  w = Call(&handlers::Registry::HandleDelete, "DELETE", "/registry/vm?id=T");
  EXPECT_EQ(w.Code, 404);
  EXPECT_EQ(Body(w)["message"], "vm T not found");
}

TEST_F(ChangesTest, ArchitectureChange) {
  Seed("T", "t0", {{"vm_files", "T.yaml", Config("T", "0")}});
  struct Case {
    const char* body;
    int code;
    const char* message;
  };
  // Every case runs against the same template. "ARM64" is accepted and stored lower-cased, and
  // none of the failing cases changes the stored value.
  for (const Case& c : std::vector<Case>{
           {R"({"id":"T","arch":"ARM64"})", 200, ""},
           {R"({"id":"T"})", 400, "missing required argument: arch"},
           {R"({"id":"T","arch":"x86"})", 400,
            "arch x86 is invalid. valid options are: arm64, amd64"},
           {R"({"id":"nosuch","arch":"amd64"})", 400, "template nosuch does not exist"},
           {R"({"id":"T","arch":5})", 400, ""},
           {"", 400, "failed to parse json: EOF"},
       }) {
    auto w = Call(&handlers::Registry::HandleArchChange, "PUT", "/registry/vm/arch", c.body);
    EXPECT_EQ(w.Code, c.code) << c.body << " " << w.Body;
    // An empty expected message means the case checks only the status code, since the text of the
    // non-string arch error is not fixed here.
    if (*c.message) {
      EXPECT_EQ(Body(w)["message"], c.message) << c.body;
    }
    // Unlike the read routes, the arch change answer never sets Cache-Control, whether it succeeds
    // or fails.
    EXPECT_FALSE(w.ResultHeader().Has("Cache-Control"));
  }
  EXPECT_EQ(Read(Path("vm_dir/T/arch")), "arm64");
}

}  // namespace
}  // namespace handlers_test
