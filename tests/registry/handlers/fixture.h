// A disk template store in a temporary directory, wired into the registry logic with a clock the
// test can move, and helpers to call the handlers in-process and to seed templates.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/recorder.h"
#include "registry/backend/dao/vm_backend.h"
#include "registry/backend/disk/backend.h"
#include "registry/backend/disk/disk_provider.h"
#include "registry/backend/disk/image_backend.h"
#include "registry/handlers/registry.h"
#include "registry/registry_logic/registry_logic.h"
#include "registry/registry_logic/version_builder.h"
#include "testutil/push.h"
#include "testutil/temp_dir.h"

namespace handlers_test {

// One file of a seeded version.
using SeedFile = testutil::PushPart;

// A configuration file with a name and a description.
inline std::string Config(const std::string& name, const std::string& description) {
  return "name: " + name + "\ndescription: " + description + "\n";
}

class HandlersTest : public ::testing::Test {
 protected:
  // The store is built with the fixture, before the handler objects of derived fixtures.
  HandlersTest() : dir(tempDir_.path()) {
    storage::NowFunc now = [this] { return storage::SystemNow() + offset.load(); };
    auto provider = std::make_shared<disk::DiskProvider>(dir, now);
    auto img = disk::NewImageBackend(provider, "images_dir");
    auto sf = disk::NewImageBackend(provider, "state_file_dir");
    auto vms = disk::NewDiskBackend(provider, *img, *sf, "vm_dir");
    logic = std::make_shared<registry_logic::RegistryLogic>("disk", *vms, *img, *sf, now);
    logic->SetStoreRoot(dir);
  }

  // Moves the store's clock forward.
  void Advance(std::chrono::seconds d) { offset = offset.load() + d; }

  // Calls h with a request; headers are "Name: value" pairs.
  template <typename H>
  http::ResponseRecorder Do(H h, std::string method, std::string target, std::string body = "",
                            std::map<std::string, std::string> headers = {}) {
    http::Request r = http::NewRequest(method, target, std::move(body));
    for (const auto& [k, v] : headers) r.Header.Set(k, v);
    http::ResponseRecorder w;
    h(w, r);
    return w;
  }

  // The JSON answer of a recorder.
  static nlohmann::json Body(const http::ResponseRecorder& w) {
    return nlohmann::json::parse(w.Body, nullptr, false);
  }

  // Commits a version through a version builder, as a push would.
  void Seed(const std::string& id, const std::string& tag, const std::vector<SeedFile>& files,
            const std::string& arch = "amd64") {
    errors::Error err = testutil::PushVersion(*logic, context::Context(), id, tag, arch, files);
    ASSERT_FALSE(err) << id << " " << tag << ": " << err.Message();
  }

  // A base-relative path in the store.
  std::filesystem::path Path(const std::string& rel) const { return dir / rel; }

  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testutil::TempDir tempDir_{"kivo-handlers"};  // removed after everything below
  std::filesystem::path dir;
  std::atomic<std::chrono::system_clock::duration> offset{std::chrono::system_clock::duration(0)};
  std::shared_ptr<registry_logic::RegistryLogic> logic;
};

}  // namespace handlers_test
