/*
 * Tests how FileReaderManager maps a path to a registered store: the first path element names the
 * store and the normalised rest goes to that store's OpenReader. RecordingStore opens nothing and
 * fails with a message naming the path it received, so each case can see exactly what reached a
 * store. Paths that would leave their store, or that name only the store itself, must fail as
 * NotFoundError without reaching any store.
 */
#include "registry/registry_logic/file_reader.h"

#include <gtest/gtest.h>

#include "registry/storage/errors.h"

namespace registry_logic {
namespace {

// A store that records the paths it is asked to open and opens nothing.
class RecordingStore : public FileStore {
 public:
  explicit RecordingStore(std::string name) : name_(std::move(name)) {}
  std::string BaseName() const override { return name_; }
  errors::Result<std::unique_ptr<storage::Stream>> OpenReader(const context::Context&,
                                                              const std::string& path) override {
    // The path is recorded and then echoed in the error, which is how the cases tell what relative
    // path the store was asked for.
    opened.push_back(path);
    return std::unexpected(errors::New("opened " + path));
  }
  std::vector<std::string> opened;

 private:
  std::string name_;
};

TEST(FileReaderManagerTest, PathRules) {
  FileReaderManager manager;
  auto images = std::make_shared<RecordingStore>("images_dir");
  manager.Register(images);
  manager.Register(std::make_shared<RecordingStore>("vm_dir"));

  struct Case {
    std::string path;
    std::string want;  // the error text, "opened X" when the store was asked for X
    bool not_found = false;
  };
  // For example "images_dir/./sub//a.img" loses its "." and its empty element and reaches the
  // store as "sub/a.img". A leading slash makes the store name empty, hence the trailing space in
  // its message.
  const std::vector<Case> cases = {
      {"images_dir/a.img", "opened a.img"},
      {"images_dir/./sub//a.img", "opened sub/a.img"},
      {"images_dir/sub/../a.img", "opened a.img"},
      {"vm_dir/abc/0/abc.yaml", "opened abc/0/abc.yaml"},
      {"vm_dir", "not enough paths in [vm_dir]"},
      {"", "not enough paths in []"},
      {"tapes/a", "no such backend/store tapes"},
      {"/images_dir/a.img", "no such backend/store "},
      // Paths that would leave their store, or name the store itself.
      {"images_dir/../vm_dir/abc/0/abc.yaml", "", true},
      {"images_dir/sub/../../secret", "", true},
      {"images_dir/..", "", true},
      {"images_dir//etc/passwd", "", true},
      {"images_dir/", "", true},
      {"images_dir/.", "", true},
      {std::string("images_dir/a\0/../../x", 21), "", true},
      {std::string("images_dir/a\0b", 14), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto stream = manager.OpenReader(context::Background(), c.path);
    ASSERT_FALSE(stream.has_value());
    if (c.not_found) {
      EXPECT_TRUE(errors::As<storage::NotFoundError>(stream.error()));
    } else {
      EXPECT_EQ(stream.error().Message(), c.want);
    }
  }
  // No refused path reached a store.
  EXPECT_EQ(images->opened, (std::vector<std::string>{"a.img", "sub/a.img", "a.img"}));
}

TEST(FileReaderManagerTest, RegisterReplacesAStoreOfTheSameName) {
  FileReaderManager manager;
  manager.Register(std::make_shared<RecordingStore>("s"));
  auto replacement = std::make_shared<RecordingStore>("s");
  manager.Register(replacement);
  // Registering under a name already in use replaces the earlier store, so only the replacement is
  // asked for "x".
  EXPECT_FALSE(manager.OpenReader(context::Background(), "s/x").has_value());
  EXPECT_EQ(replacement->opened, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace registry_logic
