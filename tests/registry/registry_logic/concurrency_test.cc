// Pushes, reverts, deletions and pulls of templates that share images, all at once: afterwards
// every listed version is whole and no image is left that no version lists.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "fixture.h"
#include "registry/storage/digest.h"

namespace registry_logic::testing {
namespace {

const std::vector<std::string> kTemplates = {"t1", "t2", "t3"};
const std::vector<std::string> kImages = {"a.img", "b.img", "c.img", "d.img"};

std::string Content(const std::string& image) { return std::string(4096, image[0]); }

class ConcurrencyTest : public LogicTest {
 protected:
  // Reads a whole stored file through the download registry.
  std::optional<std::string> Download(const std::string& path) {
    auto stream = logic_->FileReader().OpenReader(ctx_, path);
    if (!stream) return std::nullopt;
    std::string content;
    char buf[8192];
    for (;;) {
      auto n = (*stream)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      content.append(buf, *n);
    }
    (*stream)->Close();
    return content;
  }

  // Whether version `tag` of id is still listed.
  bool Listed(const std::string& id, const std::string& tag) {
    auto vm = logic_->GetVersion(ctx_, id, tag, kNoNumber);
    return vm && vm->Tag == tag;
  }
};

TEST_F(ConcurrencyTest, MixedChangesLeaveEveryListedVersionWholeAndNoOrphans) {
  std::atomic<int> next_tag{0};
  std::atomic<int> broken_pulls{0};
  std::atomic<int> pushers_left{3};
  // A pusher runs `rounds` steps; the others keep going until every pusher is done.
  auto worker = [&](int seed, int rounds, auto step) {
    std::mt19937 random(seed);
    for (int i = 0; i < rounds || (rounds == 0 && pushers_left > 0); ++i) {
      step(random);
      std::this_thread::yield();
    }
  };
  auto pick = [](std::mt19937& random, const auto& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < 3; ++p) {
      threads.emplace_back([&, p] {
        worker(p, 40, [&](std::mt19937& random) {
          Push push{.tag = "v" + std::to_string(next_tag++), .name = "T"};
          push.images[pick(random, kImages)] = "";
          push.images[pick(random, kImages)] = "";
          for (auto& [name, content] : push.images) content = Content(name);
          DoPush(pick(random, kTemplates), push);  // refusals of a busy template are expected
        });
        --pushers_left;
      });
    }
    threads.emplace_back(worker, 10, 0, [&](std::mt19937& random) {
      logic_->DeleteVersion(ctx_, pick(random, kTemplates), "", kNoNumber);
    });
    threads.emplace_back(worker, 11, 0, [&](std::mt19937& random) {
      logic_->DeleteVmAndFiles(ctx_, pick(random, kTemplates));
    });
    for (int p = 0; p < 2; ++p) {
      threads.emplace_back(worker, 20 + p, 0, [&](std::mt19937& random) {
        const std::string id = pick(random, kTemplates);
        auto version = logic_->GetVersion(ctx_, id, "", kNoNumber);
        if (!version) return;
        logic_->TouchLastPull(ctx_, id, "", version->Number);
        for (const std::string& image : version->Images) {
          auto content = Download("images_dir/" + image);
          if (content == Content(image)) continue;
          // Missing or torn is a fault only while the version is still listed.
          if (Listed(id, version->Tag)) ++broken_pulls;
        }
      });
    }
  }
  EXPECT_EQ(broken_pulls.load(), 0);

  ASSERT_FALSE(logic_->CompleteDeletions(ctx_));
  logic_->InvalidateCache();
  std::set<std::string> listed;
  for (const std::string& id : kTemplates) {
    auto vm = logic_->GetVm(ctx_, id);
    if (!vm) {
      EXPECT_TRUE(errors::As<VmNotFoundError>(vm.error())) << vm.error().Message();
      continue;
    }
    for (const VmVersion& version : (*vm)->Versions) {
      for (const std::string& image : version.Images) {
        listed.insert(image);
        EXPECT_EQ(Download("images_dir/" + image), Content(image)) << id << " " << version.Tag;
      }
    }
  }
  std::set<std::string> stored;
  if (Exists("images_dir")) {
    for (const auto& entry : std::filesystem::directory_iterator(Path("images_dir"))) {
      if (entry.path().filename() == storage::kDigestDirName) continue;  // the store's records
      stored.insert(entry.path().filename().string());
    }
  }
  EXPECT_EQ(stored, listed);
  for (const std::string& id : kTemplates) {
    if (!Exists("vm_dir/" + id)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(Path("vm_dir/" + id))) {
      if (entry.is_directory()) {
        EXPECT_TRUE(std::filesystem::exists(entry.path() / "tag")) << entry.path();
      }
    }
  }
}

}  // namespace
}  // namespace registry_logic::testing
