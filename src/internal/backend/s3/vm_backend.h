// VMBackend: the template set of the S3 backend. Every fact is an object under VmsDir:
//   ID/arch                the template's existence (and its architecture, empty until set)
//   ID/size.cache          the recorded template size
//   ID/N/...               version N: its files, "upload" while it is being received, "tag",
//                          "last_pull", "last_push", "size.cache", the lists "images" and
//                          "state_files"; ".retired" once it left sight
//   last                   its last-modified time is the last change of the template set
//   .retired/RECORD        a retired template or version: the image and state files it listed
// Listings of one template use the prefix "ID/" and of one version "ID/N/", always with the
// closing "/", so that templates abc and abcd never see each other's objects.
//
// The display-name cache maps a template id to the "name" of its latest committed version; it
// is filled as names are read and forgotten for a template whose latest committed version may
// have changed (a commit, a revert, a deletion). Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/backend/s3/config.h"
#include "internal/backend/s3/objects.h"
#include "registry/storage/storage.h"

namespace internal::backend::s3 {

class VMBackend : public storage::VMBackend, public std::enable_shared_from_this<VMBackend> {
 public:
  VMBackend(std::shared_ptr<::s3::Client> client, Config conf)
      : client(std::move(client)), conf(std::move(conf)) {}

  std::string BaseName() const override { return conf.VmsDir; }
  // Puts an empty ID/arch (the caller records the architecture with SetArch), after removing
  // what an interrupted deletion of an earlier template of that id left.
  errors::Result<std::shared_ptr<storage::VM>> Create(const context::Context& ctx,
                                                      const std::string& id,
                                                      const std::string& arch) override;
  errors::Error Delete(const context::Context& ctx, const std::string& id) override;
  // The store has no capacity limit: the largest 64-bit value twice.
  storage::Capacity DiskInfo(const context::Context& ctx) override;
  errors::Result<std::shared_ptr<storage::VM>> Get(const context::Context& ctx,
                                                   const std::string& id) override;
  storage::Time LastUpdated(const context::Context& ctx) override;
  errors::Result<std::vector<std::shared_ptr<storage::VM>>> List(
      const context::Context& ctx) override;
  errors::Result<std::unique_ptr<storage::Stream>> OpenReader(const context::Context& ctx,
                                                              const std::string& path) override;
  errors::Error Retire(const context::Context& ctx, const std::string& id) override;
  errors::Result<std::vector<std::shared_ptr<storage::Retired>>> ListRetired(
      const context::Context& ctx) override;
  // Forgets the display name of id (of every template for "").
  void ChangedElsewhere(const std::string& id) override;

  // Records the current time as the last change of the template set; failures are logged.
  void Updated(const context::Context& ctx);
  // Fills the name cache for every template, at most 10 at once.
  void populateTemplateNames(const context::Context& ctx);

  const Config& Conf() const { return conf; }
  Bucket Store() const { return {client, conf.Bucket, objects}; }
  const std::shared_ptr<::s3::Client>& Client() const { return client; }

  // The name cache. The generation moves on every forget, so that a name read before a change
  // is never filed after it.
  std::optional<std::string> cachedName(const std::string& id);
  uint64_t nameGeneration();
  void setTemplateName(const std::string& id, const std::string& name, uint64_t generation);
  void forgetTemplateName(const std::string& id);

 private:
  std::shared_ptr<::s3::Client> client;
  Config conf;
  std::shared_ptr<ObjectCache> objects = std::make_shared<ObjectCache>();
  std::map<std::string, std::string> templateName;
  uint64_t generation = 0;
  std::mutex templateNameLock;
};

// Writes the record of a retired template or version listing images and state files.
errors::Error WriteRetiredRecord(const context::Context& ctx, const VMBackend& bkd,
                                 const std::string& what, const std::vector<std::string>& images,
                                 const std::vector<std::string>& state_files);

// The hidden marker of a version out of sight.
inline constexpr char kRetiredMarker[] = ".retired";

}  // namespace internal::backend::s3
