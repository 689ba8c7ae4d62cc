// The logic under a coordinator shared with other processes: refusals while it is out of reach,
// uploads that no running push owns, and changes announced by other processes.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

#include "fixture.h"
#include "registry/registry_logic/coordinator.h"

namespace registry_logic::testing {
namespace {

// A coordinator standing for etcd: it sees every push, may be out of reach, and lets the test
// announce changes made elsewhere.
class FakeCoordinator : public Coordinator {
 public:
  bool down = false;
  std::multiset<std::string> pushes;  // running pushes, of any process

  errors::Result<Handle> Lock(const context::Context&, const std::string&) override {
    if (down) return std::unexpected(errors::Make<CoordinationUnavailableError>());
    return nullptr;
  }
  errors::Result<Handle> PushStarted(const context::Context&, const std::string& id) override {
    if (down) return std::unexpected(errors::Make<CoordinationUnavailableError>());
    pushes.insert(id);
    return std::make_unique<registration>([this, it = pushes.find(id)] { pushes.erase(it); });
  }
  errors::Result<bool> PushRunning(const context::Context&, const std::string& id) override {
    if (down) return std::unexpected(errors::Make<CoordinationUnavailableError>());
    return pushes.contains(id);
  }
  bool SeesEveryPush() const override { return true; }
  void Changed(const context::Context&, const std::string& id) override { changed.push_back(id); }
  void OnChange(ChangeFunc fn) override { onChange = std::move(fn); }
  bool Up() const override { return !down; }

  std::vector<std::string> changed;
  ChangeFunc onChange;

 private:
  struct registration : Held {
    explicit registration(std::function<void()> end) : end(std::move(end)) {}
    ~registration() override { end(); }
    std::function<void()> end;
  };
};

class CoordinationTest : public LogicTest {
 protected:
  void SetUp() override {
    LogicTest::SetUp();
    ASSERT_FALSE(DoPush("abc", {.tag = "v1", .images = {{"a.img", "aaaa"}}}));
    coordinator_ = std::make_shared<FakeCoordinator>();
    logic_->SetCoordinator(coordinator_);
  }
  std::shared_ptr<FakeCoordinator> coordinator_;
};

TEST_F(CoordinationTest, OutOfReachRefusesEveryChangeBeforeTouchingTheStore) {
  coordinator_->down = true;
  auto unavailable = [](const errors::Error& err) {
    return errors::As<CoordinationUnavailableError>(err) != nullptr;
  };
  EXPECT_TRUE(unavailable(DoPush("abc", {.tag = "v2"})));
  EXPECT_FALSE(Exists("vm_dir/abc/1.upload"));
  EXPECT_FALSE(Exists("vm_dir/abc/1"));
  EXPECT_TRUE(unavailable(DoPush("new", {.tag = "v1"})));
  EXPECT_FALSE(Exists("vm_dir/new"));
  EXPECT_TRUE(unavailable(logic_->DeleteVersion(ctx_, "abc", "", kNoNumber)));
  EXPECT_TRUE(unavailable(logic_->DeleteVmAndFiles(ctx_, "abc")));
  EXPECT_TRUE(unavailable(logic_->ChangeTemplateArch(ctx_, "abc", "arm64")));
  EXPECT_TRUE(Exists("vm_dir/abc/0/tag"));
  EXPECT_TRUE(Exists("images_dir/a.img"));
  EXPECT_TRUE(coordinator_->changed.empty());
  // Reads go on.
  auto version = logic_->GetVersion(ctx_, "abc", "v1", kNoNumber);
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_TRUE(logic_->GetVm(ctx_, "abc").has_value());

  coordinator_->down = false;
  EXPECT_FALSE(DoPush("abc", {.tag = "v2"}));
  EXPECT_EQ(coordinator_->changed, std::vector<std::string>{"abc"});
  EXPECT_TRUE(coordinator_->pushes.empty());
}

// A fresh upload whose push is registered nowhere was left by a process that died: the next
// push replaces it at once, and the push check does not count it, while one whose push runs
// elsewhere is refused as before.
TEST_F(CoordinationTest, FreshUploadThatNoRunningPushOwnsIsDead) {
  auto vm = logic_->GetVm(ctx_, "abc");
  ASSERT_TRUE(vm);
  for (bool owned : {true, false}) {
    SCOPED_TRACE(owned);
    auto upload = StartUpload("abc");
    if (owned) coordinator_->pushes.insert("abc");
    auto in_progress = logic_->HasVersionUploadInProgress(ctx_, (*vm)->Id, 5s);
    ASSERT_TRUE(in_progress);
    EXPECT_EQ(*in_progress, owned);
    errors::Error err = DoPush("abc", {.tag = "v2"});
    if (owned) {
      EXPECT_TRUE(errors::As<VersionUploadInProgressError>(err)) << err.Message();
      coordinator_->pushes.clear();
      ASSERT_FALSE(upload->Rollback(ctx_));
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(Exists("vm_dir/abc/1/tag"));
    }
  }
}

TEST_F(CoordinationTest, ChangesMadeElsewhereEmptyTheCaches) {
  auto before = logic_->GetVm(ctx_, "abc");
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)->Arch, "amd64");
  auto stored = backend_->Get(ctx_, "abc");
  ASSERT_TRUE(stored);
  ASSERT_FALSE((*stored)->SetArch(ctx_, "arm64"));  // another replica's change
  EXPECT_EQ((*logic_->GetVm(ctx_, "abc"))->Arch, "amd64");
  ASSERT_TRUE(coordinator_->onChange);
  coordinator_->onChange("abc");
  EXPECT_EQ((*logic_->GetVm(ctx_, "abc"))->Arch, "arm64");
}

}  // namespace
}  // namespace registry_logic::testing
