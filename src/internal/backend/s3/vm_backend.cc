/*
 * Manages the S3 backend's template set as objects under VmsDir: creating, fetching, listing,
 * deleting and retiring templates, listing retired records, and keeping the display-name cache.
 * Delete and Retire first remove a template's arch object, which takes it out of sight. They then
 * forget its cached name, remove the rest of its prefix, and rewrite "last" through Updated, whose
 * modification time LastUpdated reports. Get and List build VM handles whose own listing decides
 * whether a template is in sight, and return those handles so later calls reuse that listing.
 * Retire writes a record of the images and state files it removed under ".retired", and
 * ListRetired wraps each record in a RetiredRecord whose Purge deletes only the record.
 */
#include "internal/backend/s3/vm_backend.h"

#include <chrono>
#include <limits>
#include <random>
#include <set>

#include "internal/backend/s3/blob_reader.h"
#include "internal/backend/s3/vm.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/group.h"
#include "registry/storage/errors.h"
#include "registry/storage/names.h"

namespace internal::backend::s3 {

namespace {

constexpr char kRetiredDir[] = ".retired";
// The number of templates whose names populateTemplateNames reads at once.
constexpr int kNameWorkers = 10;
// Templates listed at once.
constexpr int kListWorkers = 10;

// The time text of "last": year-month-day "T" hours:minutes:seconds.milliseconds "Z", local time.
std::string lastText(std::chrono::system_clock::time_point now) {
  time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm local;
  localtime_r(&secs, &local);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  // These are the milliseconds within the current second, 0 to 999, and %03d pads them, so 5 ms
  // prints as ".005".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  return fmt::Sprintf("%s.%03dZ", buf, ms.count());
}

// A retired template or version, known by its record: the lines "i NAME" (an image) and
// "s NAME" (a state file) that it listed. Its objects went when it was retired (or go with the
// next upload or template of that number or id), so purging removes the record.
class RetiredRecord : public storage::Retired {
 public:
  // key is initialised from the parameter's Key before the parameter is moved into the listed
  // member, because members initialise in declaration order and key is declared before listed.
  RetiredRecord(Bucket bucket, ::s3::ListedObject listed)
      : bucket(std::move(bucket)), key(listed.Key), listed(std::move(listed)) {}

  std::string Name() const override { return key; }
  errors::Result<std::vector<std::string>> GetImages(const context::Context& ctx) override {
    return names(ctx, 'i');
  }
  errors::Result<std::vector<std::string>> GetStateFiles(const context::Context& ctx) override {
    return names(ctx, 's');
  }
  // Only the record is deleted; the objects it names were removed when the template or version was
  // retired.
  errors::Error Purge(const context::Context& ctx) override {
    return bucket.client->DeleteObject(ctx, bucket.name, key);
  }

 private:
  // The record is read once and kept in text for both kinds. A missing record counts as empty, so
  // both lists come out empty. A line such as "i disk.img" yields "disk.img" for kind 'i'. The "#
  // what" header and lines of two characters or fewer are skipped.
  errors::Result<std::vector<std::string>> names(const context::Context& ctx, char kind) {
    // Read once for both kinds.
    if (!text) {
      auto got = bucket.ListedRead(ctx, listed);
      if (!got && !errors::As<storage::NotFoundError>(got.error())) {
        return std::unexpected(got.error());
      }
      text = got.value_or("");
    }
    std::vector<std::string> out;
    for (const std::string& line : SplitLines(*text)) {
      if (line.size() > 2 && line[0] == kind && line[1] == ' ') out.push_back(line.substr(2));
    }
    return out;
  }

  Bucket bucket;
  std::string key;
  ::s3::ListedObject listed;
  std::optional<std::string> text;
};

// The generator and the clock are read under one mutex because the generator is shared by every
// caller. The random part keeps two records made in the same nanosecond apart.
std::string uniqueSuffix() {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::Sprintf("%d-%x", ns, rng());
}

}  // namespace

errors::Error WriteRetiredRecord(const context::Context& ctx, const VMBackend& bkd,
                                 const std::string& what, const std::vector<std::string>& images,
                                 const std::vector<std::string>& state_files) {
  // For what "abc", images {"x"} and state files {"y"}, the text is "# abc\ni x\ns y\n";
  // RetiredRecord::names skips the first line.
  std::string text = "# " + what + "\n";
  for (const std::string& name : images) text += "i " + name + "\n";
  for (const std::string& name : state_files) text += "s " + name + "\n";
  std::string key = bkd.Conf().VmsDir + "/" + kRetiredDir + "/" + uniqueSuffix();
  return bkd.Store().Write(ctx, key, text);
}

storage::Capacity VMBackend::DiskInfo(const context::Context&) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return {kMax, kMax};
}

errors::Result<std::shared_ptr<storage::VM>> VMBackend::Create(const context::Context& ctx,
                                                               const std::string& id,
                                                               const std::string&) {
  if (errors::Error err = storage::CheckTemplateId(id)) return std::unexpected(err);
  auto vm = std::make_shared<VM>(id, shared_from_this());
  const std::string arch_key = vm->Prefix() + std::string(storage::kArchFileName);
  // If arch already exists, the existing template is left untouched and a handle to it is
  // returned.
  auto exists = Store().Exists(ctx, arch_key);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    // What an interrupted deletion of an earlier template of this id left is out of sight;
    // it must not come back with the new template.
    if (errors::Error err = Store().DeleteAll(ctx, vm->Prefix())) return std::unexpected(err);
    // The empty arch is written after the sweep, so the sweep cannot remove it.
    if (errors::Error err = Store().Write(ctx, arch_key, "")) return std::unexpected(err);
  }
  Updated(ctx);
  return vm;
}

errors::Error VMBackend::Delete(const context::Context& ctx, const std::string& id) {
  if (errors::Error err = storage::CheckName(id)) return err;
  const std::string prefix = conf.VmsDir + "/" + id + "/";
  // The arch object first: the template is then out of sight, whatever remains.
  if (errors::Error err =
          client->DeleteObject(ctx, conf.Bucket, prefix + std::string(storage::kArchFileName))) {
    return err;
  }
  // Forgetting the name moves the name generation on, so a name read before the deletion is never
  // filed after it.
  forgetTemplateName(id);
  // If this fails, the template is already out of sight; the error is returned and "last" is not
  // rewritten.
  if (errors::Error err = Store().DeleteAll(ctx, prefix)) return err;
  Updated(ctx);
  return {};
}

errors::Result<std::shared_ptr<storage::VM>> VMBackend::Get(const context::Context& ctx,
                                                            const std::string& id) {
  if (errors::Error err = storage::CheckName(id)) return std::unexpected(err);
  errors::Error not_found = errors::Make<storage::NotFoundError>("Could not find VM " + id);
  // An id that passes CheckName but fails CheckTemplateId is reported as not found rather than as
  // invalid.
  if (storage::CheckTemplateId(id)) return std::unexpected(not_found);
  // A template is there when its architecture is; the listing that shows it is the one its
  // versions are read from next.
  auto vm = std::make_shared<VM>(id, shared_from_this());
  auto listed = vm->listing(ctx);
  if (!listed) return std::unexpected(listed.error());
  if (!(*listed)->own.contains(std::string(storage::kArchFileName))) {
    return std::unexpected(not_found);
  }
  return vm;
}

storage::Time VMBackend::LastUpdated(const context::Context& ctx) {
  // Any failure falls back to the current time, so callers see the set as just changed.
  auto head = client->HeadObject(ctx, conf.Bucket, conf.VmsDir + "/last");
  if (!head) {
    klog::Errorf("failed to get last update time: %s", head.error());
    return std::chrono::system_clock::now();
  }
  if (!head->LastModified) {
    klog::Error("LastUpdated() failed: LastModified is nil");
    return std::chrono::system_clock::now();
  }
  return std::chrono::time_point_cast<storage::Time::duration>(*head->LastModified);
}

void VMBackend::Updated(const context::Context& ctx) {
  // Only the object's modification time is read back by LastUpdated; its text is informational.
  std::string now = lastText(std::chrono::system_clock::now());
  if (errors::Error err = Store().Write(ctx, conf.VmsDir + "/last", now)) {
    klog::Errorf("failed to update last update time to %q: %s", now, err);
  }
}

errors::Result<std::vector<std::shared_ptr<storage::VM>>> VMBackend::List(
    const context::Context& ctx) {
  const std::string prefix = conf.VmsDir + "/";
  auto dirs = client->ListCommonPrefixes(ctx, conf.Bucket, prefix, "/");
  if (!dirs) {
    return std::unexpected(fmt::Errorf("failed to list bucket %q: %w", conf.Bucket, dirs.error()));
  }
  std::vector<std::shared_ptr<VM>> found;
  for (const std::string& dir : *dirs) {
    // With prefix "vms/" and dir "vms/abc/", this takes 8 - 4 - 1 = 3 characters: "abc".
    std::string id = dir.substr(prefix.size(), dir.size() - prefix.size() - 1);
    if (id.empty()) {
      klog::Error("List() failed: object keyParts is nil");
      continue;
    }
    if (storage::CheckTemplateId(id)) continue;
    found.push_back(std::make_shared<VM>(id, shared_from_this()));
  }
  // A template is in sight while its arch object exists. Its listing tells, and its handle keeps
  // it for what the caller asks next.
  std::vector<char> in_sight(found.size());
  platform::sync::Group group;
  group.SetLimit(kListWorkers);
  for (size_t i = 0; i < found.size(); ++i) {
    // found and in_sight are captured by reference and read only after group.Wait.
    group.Go([&ctx, &vm = found[i], &seen = in_sight[i]]() -> errors::Error {
      auto listed = vm->listing(ctx);
      if (!listed) return listed.error();
      seen = (*listed)->own.contains(std::string(storage::kArchFileName));
      return {};
    });
  }
  // One failed listing fails the whole List.
  if (errors::Error err = group.Wait()) return std::unexpected(err);
  std::vector<std::shared_ptr<storage::VM>> vms;
  for (size_t i = 0; i < found.size(); ++i) {
    if (in_sight[i]) vms.push_back(std::move(found[i]));
  }
  return vms;
}

errors::Result<std::unique_ptr<storage::Stream>> VMBackend::OpenReader(const context::Context& ctx,
                                                                       const std::string& path) {
  if (errors::Error err = storage::CheckPath(path)) return std::unexpected(err);
  auto reader = NewBlobReader(
      ctx, {client, conf.Bucket, conf.VmsDir + "/" + path, conf.Downloader.BufferSize});
  if (!reader) return std::unexpected(reader.error());
  return std::unique_ptr<storage::Stream>(std::move(*reader));
}

errors::Error VMBackend::Retire(const context::Context& ctx, const std::string& id) {
  auto found = Get(ctx, id);
  if (!found) return found.error();
  auto vm = std::static_pointer_cast<VM>(*found);
  // Every list of every version, uploads included.
  auto objects = Store().List(ctx, vm->Prefix());
  if (!objects) return objects.error();
  std::vector<std::string> lists[2];
  for (const ::s3::ListedObject& o : *objects) {
    // Only keys two segments deep are kept, so "3/images" gives {"3", "images"}. The template's
    // own objects and deeper files are dropped.
    std::vector<std::string> parts = SplitKey(o.Key.substr(vm->Prefix().size()));
    if (parts.size() != 2) continue;
    int which = parts[1] == "images" ? 0 : parts[1] == "state_files" ? 1 : -1;
    if (which < 0) continue;
    auto text = Store().ListedRead(ctx, o);
    if (!text) {
      // A list that vanished between the listing and the read is skipped.
      if (errors::As<storage::NotFoundError>(text.error())) continue;
      return text.error();
    }
    for (std::string& name : SplitLines(*text)) lists[which].push_back(std::move(name));
  }
  // Out of sight in one step; then the record of what it listed; then its objects.
  if (errors::Error err = client->DeleteObject(
          ctx, conf.Bucket, vm->Prefix() + std::string(storage::kArchFileName))) {
    return err;
  }
  forgetTemplateName(id);
  // If writing the record fails, the error is returned with the template already out of sight and
  // its objects still present.
  if (errors::Error err = WriteRetiredRecord(ctx, *this, id, lists[0], lists[1])) return err;
  klog::Infof("retired vm %q", id);
  // A failure here is only logged, and Retire still reports success.
  if (errors::Error err = Store().DeleteAll(ctx, vm->Prefix())) {
    // Out of sight already; a later template of that id removes the rest.
    klog::Errorf("failed to remove retired vm %q: %s", id, err);
  }
  Updated(ctx);
  return {};
}

errors::Result<std::vector<std::shared_ptr<storage::Retired>>> VMBackend::ListRetired(
    const context::Context& ctx) {
  auto listed = Store().List(ctx, conf.VmsDir + "/" + kRetiredDir + "/");
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::shared_ptr<storage::Retired>> out;
  for (::s3::ListedObject& o : *listed) {
    // Each record shares the backend's Bucket and object cache through Store().
    out.push_back(std::make_shared<RetiredRecord>(Store(), std::move(o)));
  }
  return out;
}

std::optional<std::string> VMBackend::cachedName(const std::string& id) {
  std::lock_guard lock(templateNameLock);
  auto it = templateName.find(id);
  if (it == templateName.end()) return std::nullopt;
  return it->second;
}

uint64_t VMBackend::nameGeneration() {
  std::lock_guard lock(templateNameLock);
  return generation;
}

void VMBackend::setTemplateName(const std::string& id, const std::string& name,
                                uint64_t seen_generation) {
  std::lock_guard lock(templateNameLock);
  // A name is filed only if no forget happened since the caller read the generation. For example,
  // a caller that read generation 4 has its name dropped once a Delete has moved the generation to
  // 5.
  if (seen_generation == generation) templateName[id] = name;
}

void VMBackend::forgetTemplateName(const std::string& id) {
  std::lock_guard lock(templateNameLock);
  templateName.erase(id);
  ++generation;
}

void VMBackend::ChangedElsewhere(const std::string& id) {
  std::lock_guard lock(templateNameLock);
  // An empty id means every template may have changed, so the whole cache is cleared.
  if (id.empty()) {
    templateName.clear();
  } else {
    templateName.erase(id);
  }
  ++generation;
}

void VMBackend::populateTemplateNames(const context::Context& ctx) {
  auto vms = List(ctx);
  if (!vms) {
    klog::Errorf("failed to get template list: %s", vms.error());
    return;
  }
  platform::sync::Group group;
  group.SetLimit(kNameWorkers);
  for (const auto& vm : *vms) {
    // A failed name is logged and the worker returns no error, so the other templates still get
    // filled.
    group.Go([vm, &ctx]() -> errors::Error {
      if (auto name = vm->Name(ctx); !name) {
        klog::Errorf("failed to get template %s name: %s", vm->ID(), name.error());
      }
      return {};
    });
  }
  // Wait's result is ignored, since no worker ever returns an error.
  group.Wait();
}

}  // namespace internal::backend::s3
