// The read-only routes, driven in-process over a disk store.
#include <set>

#include "registry/handlers/fixture.h"
#include "registry/handlers/params.h"
#include "registry/handlers/registry.h"

namespace handlers_test {
namespace {

using nlohmann::json;

// Lets the user see only the templates in `visible`; fails every call when `broken`.
class FakeFilter : public handlers::ResourceFilter {
 public:
  // The ids HasAccessToTemplate allows and FilterResources keeps.
  std::set<std::string> visible;
  bool broken = false;
  // Records every call in order, so a test can check which permission each route asks for.
  std::vector<std::string> asked;  // "permission:id"

  // Reporting the filter as enabled makes the handlers consult it at all.
  bool Enabled() const override { return true; }
  errors::Result<bool> HasAccessToTemplate(const context::Context&, const std::string& id,
                                           const std::string& permission) override {
    asked.push_back(permission + ":" + id);
    if (broken) return std::unexpected(errors::New("store down"));
    return visible.contains(id);
  }
  // Removes the ids the user cannot see from the set in place. Type and id type are only recorded.
  errors::Error FilterResources(const context::Context&, std::set<std::string>& ids,
                                const std::string& type, const std::string& id_type,
                                const std::string& permission) override {
    asked.push_back(permission + ":" + type + "/" + id_type);
    if (broken) return errors::New("store down");
    std::erase_if(ids, [&](const std::string& id) { return !visible.contains(id); });
    return {};
  }
};

class QueryTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    // alpha v2 lists a.img through an empty part, so both versions share one 4-byte image. Its
    // description "beta build" lets a search for beta match alpha.
    Seed("alpha", "v1",
         {{"vm_files", "alpha.yaml", Config("Alpha", "first")}, {"image_files", "a.img", "aaaa"}});
    Seed("alpha", "v2",
         {{"vm_files", "alpha.yaml", Config("Alpha", "beta build")}, {"image_files", "a.img", ""}});
    Seed("beta", "stable", {{"vm_files", "beta.yaml", Config("Beta", "plain")}});
  }

  http::ResponseRecorder Get(std::string target) {
    // Requests are routed by path. Any other path, including /registry/vm with or without an id,
    // goes to HandleGetRegistryVM.
    auto route = [this](auto& w, auto& r) {
      if (r.URL.Path == "/registry/v2/vm") return v2.HandleGetRegistryVmV2(w, r);
      if (r.URL.Path == "/registry/vm/info") return reg->HandleVMInfo(w, r);
      if (r.URL.Path == "/registry/vm/files") return reg->HandleVMFiles(w, r);
      reg->HandleGetRegistryVM(w, r);
    };
    return Do(route, "GET", target);
  }

  // reg is shared with v2. Replacing reg later requires rebuilding v2, or v2 keeps using the old
  // handler.
  std::shared_ptr<handlers::Registry> reg =
      std::make_shared<handlers::Registry>(logic, "1.2.3-abc", nullptr);
  handlers::RegistryV2 v2{reg, nullptr};
};

TEST_F(QueryTest, StatusVersionAndDisk) {
  auto w = Do([&](auto& w, auto& r) { reg->HandleStatus(w, r); }, "GET", "/registry/status");
  EXPECT_EQ(w.Body,
            R"({"status":"OK","message":"","body":{"status":"Running","version":"1.2.3-abc"}})"
            "\n");
  EXPECT_EQ(w.ResultHeader().Get("Cache-Control"), "no-store, must-revalidate");
  w = Do([&](auto& w, auto& r) { reg->HandleGetApiVersion(w, r); }, "GET", "/registry/apiVersion");
  // The API version route answers v2, independent of the build version given to the Registry.
  EXPECT_EQ(Body(w)["body"], json({{"version", "v2"}}));
  w = Do([&](auto& w, auto& r) { reg->HandleDiskInfo(w, r); }, "GET", "/registry/disk");
  EXPECT_NE(w.Body.find(R"("body":{"free":)"), std::string::npos) << w.Body;
  // Disk info reports free and total space, and only a positive total is checked, since the
  // numbers depend on the host.
  EXPECT_GT(Body(w)["body"]["total"].get<int64_t>(), 0);
}

TEST_F(QueryTest, ListingsAndTheQueryRule) {
  auto w = Get("/registry/vm");
  EXPECT_EQ(Body(w)["body"], json::parse(R"([{"alpha":"Alpha"},{"beta":"Beta"}])"));
  // On the v1 route any query without an id is refused, even one with unrelated keys.
  w = Get("/registry/vm?x=1");
  EXPECT_EQ(w.Code, 400);
  EXPECT_EQ(Body(w)["message"], "missing required argument: id");
  // On v2 an empty id counts as absent, and the whole listing comes back.
  w = Get("/registry/v2/vm?id=&other=1");
  EXPECT_EQ(Body(w)["body"].size(), 2u);

  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{{"", {"alpha", "beta"}},
                                         {"?search=", {"alpha", "beta"}},
                                         {"?search=beta", {"alpha"}},   // a description
                                         {"?search=Bet", {"beta"}},     // a name
                                         {"?search=stable", {"beta"}},  // a tag
                                         {"?search=nothing", {}}}) {
    w = Get(std::string("/registry/v2/vm") + c.query);
    std::vector<std::string> ids;
    json body = Body(w);
    for (const auto& item : body["body"]) ids.push_back(item["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

TEST_F(QueryTest, VersionCountsOnlyWhenAsked) {
  std::filesystem::create_directories(Path("vm_dir/alpha/2.upload"));
  // The upload directory carries a tag but is not a version, so alpha still counts 2.
  std::ofstream(Path("vm_dir/alpha/2.upload/tag")) << "v3";  // an upload is no version yet
  std::string plain = Get("/registry/v2/vm?search=").Body;
  EXPECT_EQ(plain.find("version_count"), std::string::npos) << "the usual answer is unchanged";
  // version_count works as a bare key with no value, and the search still narrows the list.
  std::string counted = Get("/registry/v2/vm?version_count&search=beta").Body;
  json body = json::parse(counted)["body"];
  ASSERT_EQ(body.size(), 1u) << "the search still applies";
  EXPECT_EQ(body[0]["id"], "alpha");
  EXPECT_EQ(body[0]["version_count"], 2);
  json item = body[0];
  item.erase("version_count");
  EXPECT_EQ(item, json::parse(plain)["body"][0]) << "the same item, the count added";
  // The count is added as the item's last key, and everything else in the item is unchanged.
  EXPECT_NE(counted.find(R"(,"version_count":2})"), std::string::npos) << "the last key";
}

TEST_F(QueryTest, FilesOfAVersionWithKindSizeDigestAndPath) {
  Seed("gamma", "v1",
       {{"vm_files", "gamma.yaml", Config("Gamma", "files")},
        {"vm_files", "nvram", "NV"},
        {"vm_files", "extra.bin", "extra"},
        {"image_files", "a.img", ""},
        {"image_files", "gone.img", "xyz"},
        {"state_files", "mem.state", "state"}});
  // The image file is removed behind the store's back, so the listing must cope with a version
  // that names a missing file.
  std::filesystem::remove(Path("images_dir/gone.img"));
  auto w = Get("/registry/vm/files?id=gamma&tag=v1");
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(w.ResultHeader().Get("Cache-Control"), "no-store, must-revalidate");
  json files = Body(w)["body"];
  auto file = [&](const std::string& name) {
    for (const auto& f : files) {
      if (f["name"] == name) return f;
    }
    return json();
  };
  std::vector<std::string> order;
  for (const auto& f : files) order.push_back(f["name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"gamma.yaml", "nvram", "extra.bin", "a.img",
                                             "gone.img", "mem.state"}));
  EXPECT_EQ(
      file("nvram"),
      json({{"name", "nvram"},
            {"kind", "nvram"},
            {"size", 2},
            {"digest", "sha256:879f726747ef3fdd65f7b0f6df0d6384c0a9445c2a9b31cea51d5645e9ad4ca9"},
            {"path", "/download/vm_dir/gamma/0/nvram"}}));
  // A vm file named nvram has kind nvram, the template's yaml has kind config, and any other vm
  // file has kind vm_file.
  EXPECT_EQ(file("extra.bin")["kind"], "vm_file");
  EXPECT_EQ(file("gamma.yaml")["kind"], "config");
  // A held image carries the digest its first push recorded.
  EXPECT_EQ(
      file("a.img"),
      json({{"name", "a.img"},
            {"kind", "image"},
            {"size", 4},
            {"digest", "sha256:61be55a8e2f6b4e172338bddf184d6dbee29c98853e0a0485ecee7f27b9af0b4"},
            {"path", "/download/images_dir/a.img"}}));
  // A missing file keeps its entry but reports size -1 and an empty path.
  EXPECT_EQ(file("gone.img")["size"], -1) << "a file the store lacks";
  EXPECT_EQ(file("gone.img")["path"], "");
  EXPECT_EQ(file("mem.state")["kind"], "state_file");

  // Without an NVRAM file the version lists none; errors as the digests route's.
  files = Body(Get("/registry/vm/files?id=alpha&version=0"))["body"];
  // alpha's version 0 has only its config and its image, and no empty nvram entry is added.
  ASSERT_EQ(files.size(), 2u) << files;
  EXPECT_EQ(files[0]["name"], "alpha.yaml");
  EXPECT_EQ(Get("/registry/vm/files?id=alpha&version=7").Code, 404);
  EXPECT_EQ(Get("/registry/vm/files?id=alpha&version=x").Code, 400);
  EXPECT_EQ(Body(Get("/registry/vm/files"))["message"], "missing required argument: id");
}

TEST_F(QueryTest, DescriptionOfOneTemplate) {
  auto w = Get("/registry/vm?id=alpha");
  ASSERT_EQ(w.Code, 200) << w.Body;
  json vm = Body(w)["body"];
  EXPECT_EQ(vm["versions"].size(), 2u);
  EXPECT_EQ(vm["versions"][1]["images"], json({"a.img"}));
  // Version size counts the shared 4-byte image, even though v2 sent it as an empty part.
  EXPECT_EQ(vm["versions"][1]["size"], 4);
  w = Get("/registry/v2/vm?id=beta");
  EXPECT_EQ(Body(w)["body"]["id"], "beta");
  w = Get("/registry/vm?id=nosuch");
  EXPECT_EQ(w.Code, 404);
  EXPECT_EQ(Body(w)["message"], "vm nosuch not found");
}

TEST_F(QueryTest, UnusableIdsAreRefusedBeforeTheStore) {
  // Ids are percent-decoded before checking: dot names, slash, backslash, NUL, newline, tab and
  // DEL are each refused on both routes with a message that starts with "invalid vm id".
  for (const char* id : {".", "..", "a%2Fb", "a%5Cb", "a%00b", "a%0Ab", "a%09b", "a%7Fb"}) {
    for (const char* path : {"/registry/vm?id=", "/registry/vm/info?id="}) {
      auto w = Get(std::string(path) + id);
      EXPECT_EQ(w.Code, 400) << path << id;
      EXPECT_EQ(Body(w)["message"].get<std::string>().rfind("invalid vm id", 0), 0u) << w.Body;
    }
  }
}

TEST_F(QueryTest, VersionConfigurationSelection) {
  struct Case {
    const char* query;
    int code;
    const char* description_or_message;
  };
  // On this route tag_name wins over tag, an unknown tag falls back to the latest version, and no
  // id gives 400.
  for (const Case& c : std::vector<Case>{
           {"id=alpha&tag=v1", 200, "first"},
           {"id=alpha&tag_name=v1", 200, "first"},
           {"id=alpha&tag_name=v2&tag=v1", 200, "beta build"},
           {"id=alpha&version=0", 200, "first"},
           {"id=alpha", 200, "beta build"},
           {"id=alpha&tag=nosuch", 200, "beta build"},
           {"id=alpha&version=abc", 400, "strconv.Atoi: parsing \"abc\": invalid syntax"},
           {"id=nosuch", 404, "Could not find VM nosuch"},
           {"tag=v1", 400, "missing required argument: id"},
       }) {
    auto w = Get(std::string("/registry/vm/info?") + c.query);
    EXPECT_EQ(w.Code, c.code) << c.query << " " << w.Body;
    json body = Body(w);
    EXPECT_EQ(c.code == 200 ? body["body"]["description"] : body["message"],
              c.description_or_message)
        << c.query;
  }
}

TEST_F(QueryTest, ConfigurationThatCannotBeServed) {
  Seed("odd", "v1",
       {{"vm_files", "odd.yaml", "name: Odd\ndisplay: {frame_buffer: {m: {1: a}}}\n"}});
  auto w = Get("/registry/vm/info?id=odd");
  EXPECT_EQ(w.Code, 404);
  EXPECT_EQ(Body(w)["message"], "json: unsupported type: map[interface {}]interface {}");
}

TEST_F(QueryTest, MissingFilesAreNamedRelativeToTheStore) {
  std::filesystem::remove(Path("vm_dir/beta/0/beta.yaml"));
  auto w = Get("/registry/vm/info?id=beta");
  EXPECT_EQ(w.Code, 404);
  std::string message = Body(w)["message"];
  EXPECT_NE(message.find("vm_dir/beta/0/beta.yaml"), std::string::npos) << message;
  // The missing file is named relative to the store root, and the temporary directory's absolute
  // path never appears in the message.
  EXPECT_EQ(message.find(dir.string()), std::string::npos) << message;
}

TEST_F(QueryTest, UploadInProgressIsNotDescribed) {
  std::filesystem::create_directories(Path("vm_dir/fresh/0.upload"));
  std::ofstream(Path("vm_dir/fresh/0.upload/tag")) << "v1";
  auto w = Get("/registry/vm/info?id=fresh");
  EXPECT_EQ(w.Code, 404);
  // A template holding only an upload directory has no versions and is not described.
  EXPECT_EQ(Body(w)["message"], "there are no versions for vm fresh");
}

TEST_F(QueryTest, ResourceFilterNarrowsAndRefuses) {
  auto filter = std::make_shared<FakeFilter>();
  filter->visible = {"alpha"};
  // The Registry is rebuilt with the filter, and v2 must be rebuilt too because it holds the
  // earlier reg.
  reg = std::make_shared<handlers::Registry>(logic, "v", filter);
  v2 = handlers::RegistryV2(reg, filter);

  EXPECT_EQ(Body(Get("/registry/vm"))["body"], json::parse(R"([{"alpha":"Alpha"}])"));
  auto w = Get("/registry/v2/vm");
  ASSERT_EQ(Body(w)["body"].size(), 1u);
  EXPECT_EQ(Body(w)["body"][0]["id"], "alpha");
  w = Get("/registry/vm?id=beta");
  EXPECT_EQ(w.Code, 403);
  EXPECT_EQ(Body(w)["message"],
            R"(access denied: missing resource permission "list" for resource "beta")");
  w = Get("/registry/vm/info?id=beta");
  EXPECT_EQ(Body(w)["message"],
            R"(access denied: missing resource permission "get_config" for resource "beta")");
  // Both listings ask once with list on template/id. The one-template route asks list for beta,
  // and the info route asks get_config.
  EXPECT_EQ(filter->asked, (std::vector<std::string>{"list:template/id", "list:template/id",
                                                     "list:beta", "get_config:beta"}));

  filter->broken = true;
  // A failing filter turns every route into a 500 with a generic message, so "store down" is never
  // shown to the caller.
  for (const char* target : {"/registry/vm", "/registry/v2/vm", "/registry/vm?id=alpha"}) {
    w = Get(target);
    EXPECT_EQ(w.Code, 500) << target;
    EXPECT_EQ(Body(w)["message"], "Internal server error");
  }
}

TEST(ParseVersionNumberTest, AtoiRules) {
  struct Case {
    const char* text;
    int64_t value;
    const char* error;
  };
  // An empty text means no version and gives -1 without error. A sign is accepted, but spaces,
  // decimals and a lone sign are refused, and 20 digits overflow int64 and are refused as out of
  // range.
  for (const Case& c : std::vector<Case>{
           {"", -1, ""},
           {"0", 0, ""},
           {"+7", 7, ""},
           {"-3", -3, ""},
           {"1.5", 0, "strconv.Atoi: parsing \"1.5\": invalid syntax"},
           {" 1", 0, "strconv.Atoi: parsing \" 1\": invalid syntax"},
           {"-", 0, "strconv.Atoi: parsing \"-\": invalid syntax"},
           {"99999999999999999999", 0,
            "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
       }) {
    auto n = handlers::ParseVersionNumber(c.text);
    if (*c.error) {
      ASSERT_FALSE(n) << c.text;
      EXPECT_EQ(n.error().Message(), c.error);
    } else {
      ASSERT_TRUE(n) << c.text;
      EXPECT_EQ(*n, c.value);
    }
  }
}

}  // namespace
}  // namespace handlers_test
