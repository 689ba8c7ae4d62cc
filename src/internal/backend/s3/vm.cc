/*
 * Implements the S3 backend's template (VM), version and version-upload handles. A VM keeps one
 * shared, immutable TemplateListing of the objects under its prefix, split into its own objects,
 * visible versions and the numbers of retired (hidden) versions. A generation counter, raised by
 * each change through the handle, decides whether a listing made concurrently may be kept and
 * whether a Version's copy of its objects is stale. Versions answer reads, marker times and upload
 * state from that listing and the bucket cache, and go to the store directly when they hold no
 * listing. An upload is marked by an "upload" object that Commit deletes; retiring hides a version
 * behind a marker before its objects go.
 */
#include "internal/backend/s3/vm.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/backend/s3/blob_writer.h"
#include "internal/backend/s3/list_writer.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/strconv/strconv.h"
#include "registry/storage/errors.h"
#include "registry/storage/names.h"

namespace internal::backend::s3 {

namespace {

// An error from the read is passed on; otherwise the text must be base-10 int64, for example "12"
// gives 12, and "" or "12\n" fail to parse.
errors::Result<int64_t> parseSize(const errors::Result<std::string>& text) {
  if (!text) return std::unexpected(text.error());
  strconv::Parsed<int64_t> v = strconv::ParseInt(*text, 10, 64);
  if (v.err) return std::unexpected(v.err);
  return v.value;
}

}  // namespace

// VM

errors::Result<std::shared_ptr<const TemplateListing>> VM::listing(const context::Context& ctx) {
  {
    std::lock_guard lock(listingLock);
    // The kept listing is shared without copying; listing again happens outside the lock, so
    // concurrent callers may each list.
    if (listed) return listed;
  }
  return listAfresh(ctx);
}

uint64_t VM::listingGeneration() {
  std::lock_guard lock(listingLock);
  return generation;
}

errors::Result<std::shared_ptr<const TemplateListing>> VM::listAfresh(const context::Context& ctx) {
  // The generation is read before listing, so a change made during the list is seen as a newer
  // generation.
  const uint64_t seen = listingGeneration();
  auto objects = bkd->Store().List(ctx, Prefix());
  if (!objects) {
    return std::unexpected(fmt::Errorf("failed to list objects in bucket %q: %w",
                                       bkd->Conf().Bucket, objects.error()));
  }
  std::map<std::string, std::shared_ptr<ListedObjects>> versions;  // by version name
  std::map<std::string, bool> retired;
  auto made = std::make_shared<TemplateListing>();
  made->generation = seen;
  for (::s3::ListedObject& o : *objects) {
    // For example, "arch" is one of the template's own objects and "3/images" is file images of
    // version 3. "3/sub/x" makes version 3 exist and counts for the retired check, but is not kept
    // among its objects.
    std::string rel = o.Key.substr(Prefix().size());
    size_t slash = rel.find('/');
    if (slash == std::string::npos) {
      made->own.emplace(rel, std::move(o));
      continue;
    }
    std::string name = rel.substr(0, slash);
    std::string file = rel.substr(slash + 1);
    auto& objs = versions[name];
    if (!objs) objs = std::make_shared<ListedObjects>();
    // A version is retired if any of its files is kRetiredMarker.
    retired[name] = retired[name] || file == kRetiredMarker;
    if (file.find('/') == std::string::npos) objs->emplace(std::move(file), std::move(o));
  }
  for (auto& [name, objs] : versions) {
    strconv::Parsed<int64_t> n = strconv::Atoi(name);
    // Only canonical non-negative decimal names are versions. For example, "03" is refused because
    // Atoi gives 3 and "3" != "03"; "-1" and "x" are refused too, logged and skipped.
    if (n.err || n.value < 0 || std::to_string(n.value) != name) {
      klog::Errorf("invalid version for vmId %q: failed to convert version %q to int: %s", id, name,
                   n.err ? n.err : errors::New("not a version number"));
      continue;
    }
    if (retired[name]) {
      made->hidden.push_back(n.value);
    } else {
      made->visible.emplace(n.value, std::move(objs));
    }
  }
  std::lock_guard lock(listingLock);
  // A change made while listing may not show in it.
  if (generation == seen) listed = made;
  return made;
}

void VM::forgetListing() {
  std::lock_guard lock(listingLock);
  // Raising the generation also makes every Version whose objects came from an earlier listing
  // fetch them again.
  listed.reset();
  ++generation;
}

void VM::changedVersion(int64_t number, Seen now) {
  std::lock_guard lock(listingLock);
  ++generation;
  if (!listed) return;
  // Copy-on-write: readers that hold the old listing keep an unchanged snapshot.
  auto updated = std::make_shared<TemplateListing>(*listed);
  // Stamped with the new generation, so Versions built from this listing do not at once relist.
  updated->generation = generation;
  updated->visible.erase(number);
  std::erase(updated->hidden, number);
  // kGone leaves the number in neither set, so the listing shows no trace of it.
  if (now == Seen::kHidden) updated->hidden.push_back(number);
  listed = std::move(updated);
}

void VM::changedOwn(const std::string& name, std::optional<std::optional<std::string>> content) {
  std::lock_guard lock(listingLock);
  ++generation;
  // An outer nullopt means the outcome is unknown, as after a failed write, so the listing is
  // dropped rather than guessed.
  if (!listed || !content) {
    listed.reset();
    return;
  }
  auto updated = std::make_shared<TemplateListing>(*listed);
  updated->generation = generation;
  if (*content) {
    const std::string etag = ObjectCache::ETagOf(**content);
    // The entry carries the MD5 entity tag of a single-request put, so ListedRead finds the
    // content that Bucket::Write filed under ContentVersionOf.
    updated->own[name] = {Prefix() + name, static_cast<int64_t>((*content)->size()), etag, ""};
  } else {
    // An engaged but empty inner value means the object is known to be gone.
    updated->own.erase(name);
  }
  listed = std::move(updated);
}

errors::Error VM::writeOwn(const context::Context& ctx, const std::string& name,
                           const std::string& content) {
  errors::Error err = bkd->Store().Write(ctx, Prefix() + name, content);
  if (err) {
    changedOwn(name, std::nullopt);
  } else {
    changedOwn(name, std::optional<std::string>(content));
  }
  return err;
}

errors::Result<std::string> VM::readOwn(const context::Context& ctx, const std::string& name) {
  auto l = listing(ctx);
  if (!l) return std::unexpected(l.error());
  auto it = (*l)->own.find(name);
  // A name absent from the listing answers NotFound without a request.
  if (it == (*l)->own.end()) return std::unexpected(ObjectNotFound(Prefix() + name));
  return bkd->Store().ListedRead(ctx, it->second);
}

errors::Result<std::vector<std::shared_ptr<storage::Version>>> VM::Versions(
    const context::Context& ctx) {
  auto l = listing(ctx);
  if (!l) return std::unexpected(l.error());
  std::vector<std::shared_ptr<storage::Version>> versions;
  for (const auto& [n, objects] : (*l)->visible) {
    // Each Version gets the listing's generation, so Version::objects can tell when its objects
    // are stale.
    versions.push_back(std::make_shared<Version>(shared_from_this(), n, objects, (*l)->generation));
  }
  return versions;
}

errors::Result<std::shared_ptr<storage::Version>> VM::GetVersionByNumber(const context::Context&,
                                                                         int64_t number) {
  // No request is made and no objects are given; such a Version answers every read directly from
  // the store and does not check here that the number exists.
  return std::make_shared<Version>(shared_from_this(), number);
}

errors::Result<std::shared_ptr<storage::VersionUpload>> VM::NewVersion(
    const context::Context& ctx) {
  // The caller holds the template's lock since before the handle's listing was made, so the
  // listing shows what the store holds now.
  auto l = listing(ctx);
  if (!l) return std::unexpected(fmt::Errorf("failed to get versions: %w", l.error()));
  // The listing is forgotten before anything is written, so later readers list again and see the
  // new version.
  forgetListing();
  // The new number is the count of visible versions; for example, visible 0, 1 and 2 give 3.
  // Hidden numbers are not counted, so a retired number can be taken again, which the next step
  // handles.
  const int64_t n = static_cast<int64_t>((*l)->visible.size());
  const std::string prefix = Prefix() + std::to_string(n) + "/";
  // A version retired under this number whose removal was interrupted: its record keeps what
  // it listed, so its objects can go.
  const std::vector<int64_t>& hidden = (*l)->hidden;
  if (std::find(hidden.begin(), hidden.end(), n) != hidden.end()) {
    // kRetiredMarker is deleted last, so an interrupted clean-up still leaves the number hidden.
    if (errors::Error err = bkd->Store().DeleteAll(ctx, prefix, kRetiredMarker)) {
      return std::unexpected(err);
    }
  }
  // While this marker exists, IsUploading answers true and Name skips the version; true marks the
  // upload as fresh for its list writers.
  if (errors::Error err = bkd->Store().Mark(ctx, prefix + "upload")) return std::unexpected(err);
  return std::make_shared<VersionUpload>(shared_from_this(), n, true);
}

errors::Error VM::DeleteVersion(const context::Context& ctx, int64_t number) {
  errors::Error err =
      bkd->Store().DeleteAll(ctx, Prefix() + std::to_string(number) + "/", "upload");
  // The listing is forgotten even on failure, because some objects may already be gone.
  forgetListing();
  if (err) return err;
  bkd->forgetTemplateName(id);
  return InvalidateSize(ctx);
}

errors::Error VM::RetireVersion(const context::Context& ctx, int64_t number) {
  // The recorded size is forgotten before and after: a reader that records it in between
  // recorded it from the versions that were still in sight.
  auto l = listing(ctx);
  if (!l) return l.error();
  if (errors::Error err = InvalidateSize(ctx)) return err;
  const std::string prefix = Prefix() + std::to_string(number) + "/";
  auto objects = (*l)->visible.find(number);
  // A number that is not visible has nothing to retire; the size is still invalidated a second
  // time.
  if (objects == (*l)->visible.end()) return InvalidateSize(ctx);
  // Built from the listing's objects, so its lists are read through the listing and the cache.
  Version version(shared_from_this(), number, objects->second, (*l)->generation);
  std::vector<std::string> lists[2];
  const char* names[2] = {"images", "state_files"};
  for (int i = 0; i < 2; ++i) {
    auto listed = version.getDepsFromFile(ctx, names[i]);
    // A missing list file counts as an empty list; any other failure aborts before the version is
    // touched.
    if (!listed && !errors::As<storage::NotFoundError>(listed.error())) return listed.error();
    if (listed) lists[i] = std::move(*listed);
  }
  // Out of sight in one step; then the record of what it listed; then its objects.
  errors::Error marked = bkd->Store().Mark(ctx, prefix + kRetiredMarker);
  if (marked) {
    // Whether the marker landed is unknown, so the listing is dropped instead of being updated.
    forgetListing();
    return marked;
  }
  changedVersion(number, Seen::kHidden);
  bkd->forgetTemplateName(id);
  if (errors::Error err =
          WriteRetiredRecord(ctx, *bkd, id + "/" + std::to_string(number), lists[0], lists[1])) {
    return err;
  }
  klog::Infof("retired vm %q version %d", id, number);
  if (errors::Error err = bkd->Store().DeleteAll(ctx, prefix, kRetiredMarker)) {
    // Out of sight already; a later upload of that number removes the rest.
    klog::Errorf("failed to remove retired version %d of vm %q: %s", number, id, err);
  } else {
    // The retired marker went last, so the number is now gone from the store and from the listing.
    changedVersion(number, Seen::kGone);
  }
  return InvalidateSize(ctx);
}

errors::Result<std::string> VM::Name(const context::Context& ctx) {
  if (auto cached = bkd->cachedName(id)) return *cached;
  // Read before the versions are listed, and passed to setTemplateName with the name found.
  const uint64_t generation = bkd->nameGeneration();
  auto versions = Versions(ctx);
  if (!versions) {
    return std::unexpected(
        fmt::Errorf("failed to list versions for vmId %q: %w", id, versions.error()));
  }
  // Walks the versions from the end, skipping any that is uploading or whose state cannot be read.
  // The first other version's configuration gives the name; if there is none, "" is returned and
  // nothing is cached.
  for (auto it = versions->rbegin(); it != versions->rend(); ++it) {
    auto uploading = (*it)->IsUploading(ctx);
    if (!uploading || *uploading) {
      klog::Info("VM " + id + " is uploading");
      continue;
    }
    // The cast holds because Versions builds only Version objects.
    auto config = static_cast<Version&>(**it).readConfigYAML(ctx);
    if (!config) return std::unexpected(config.error());
    bkd->setTemplateName(id, config->Name, generation);
    return config->Name;
  }
  return "";
}

errors::Result<std::string> VM::GetArch(const context::Context& ctx) {
  auto arch = readOwn(ctx, std::string(storage::kArchFileName));
  // A template without an arch object answers "", while other errors pass through.
  if (!arch && errors::As<storage::NotFoundError>(arch.error())) return "";
  return arch;
}

errors::Error VM::SetArch(const context::Context& ctx, const std::string& arch) {
  return writeOwn(ctx, std::string(storage::kArchFileName), arch);
}

errors::Result<int64_t> VM::GetSize(const context::Context& ctx) {
  // A missing size object is passed on as NotFoundError from readOwn.
  return parseSize(readOwn(ctx, std::string(storage::kSizeFileName)));
}

errors::Error VM::SetSize(const context::Context& ctx, int64_t size) {
  klog::Infof("storing size for vmId %q: %d", id, size);
  return writeOwn(ctx, std::string(storage::kSizeFileName), std::to_string(size));
}

errors::Error VM::InvalidateSize(const context::Context& ctx) {
  const std::string name(storage::kSizeFileName);
  errors::Error err = bkd->Client()->DeleteObject(ctx, bkd->Conf().Bucket, Prefix() + name);
  // After a failed delete the object's state is unknown, so changedOwn drops the listing.
  if (err) {
    changedOwn(name, std::nullopt);
    klog::Errorf("failed to delete size cache file for vmId %q: %v", id, err);
    return err;
  }
  // An engaged outer optional with an empty inner one means the object is known to be gone, so
  // only its entry leaves the listing.
  changedOwn(name, std::optional<std::string>());
  klog::Infof("deleted size cache file for vmId %q", id);
  return {};
}

// Version

std::shared_ptr<const ListedObjects> Version::objects(const context::Context& ctx) {
  std::lock_guard lock(listedLock);
  // A Version with no objects, made by GetVersionByNumber or left so by a failed relisting,
  // answers null, and its callers go to the store directly. Objects are refetched only once the
  // VM's generation has moved past seen. listingLock is taken while listedLock is held.
  if (!listed || vm->listingGeneration() == seen) return listed;
  auto l = vm->listing(ctx);
  if (!l) {
    listed.reset();
    return nullptr;
  }
  auto it = (*l)->visible.find(number);
  // A number no longer visible, because it was retired or deleted, gets an empty set, so reads
  // answer NotFound without requests.
  listed = it != (*l)->visible.end() ? it->second : std::make_shared<const ListedObjects>();
  seen = (*l)->generation;
  return listed;
}

errors::Result<std::string> Version::read(const context::Context& ctx, const std::string& name) {
  auto objs = objects(ctx);
  if (!objs) return vm->Backend()->Store().Read(ctx, key(name));
  auto it = objs->find(name);
  if (it == objs->end()) return std::unexpected(ObjectNotFound(key(name)));
  return vm->Backend()->Store().ListedRead(ctx, it->second);
}

errors::Result<std::optional<storage::Time>> Version::markTime(const context::Context& ctx,
                                                               const std::string& name) {
  auto objs = objects(ctx);
  if (!objs) return vm->Backend()->Store().MarkTime(ctx, key(name));
  auto it = objs->find(name);
  if (it == objs->end()) return std::nullopt;
  // Only the pull and push markers are put with a time of their own.
  return vm->Backend()->Store().ListedMarkTime(ctx, it->second,
                                               name == "last_pull" || name == "last_push");
}

std::string Version::GetConfigFile(const context::Context& ctx) {
  if (auto objs = objects(ctx)) {
    for (const auto& [name, o] : *objs) {
      if (name.size() > 4 && name.ends_with(".yaml")) return name;
    }
    // Without a ".yaml" object the name defaults to the VM's id plus ".yaml".
    return vm->ID() + ".yaml";
  }
  const std::string prefix = key("");
  // Without a listing, the version's keys are listed directly; nested keys are skipped, and a
  // failed list is logged and falls back to the default name.
  auto keys = vm->Backend()->Store().Keys(ctx, prefix);
  if (!keys) {
    klog::Errorf("GetConfigFile() failed to list objects in bucket %q: %s",
                 vm->Backend()->Conf().Bucket, keys.error());
  } else {
    for (const std::string& k : *keys) {
      std::string name = k.substr(prefix.size());
      if (name.find('/') == std::string::npos && name.size() > 4 && name.ends_with(".yaml")) {
        return name;
      }
    }
  }
  return vm->ID() + ".yaml";
}

errors::Result<common::VersionConfigFile> Version::readConfigYAML(const context::Context& ctx) {
  auto text = read(ctx, GetConfigFile(ctx));
  if (!text) {
    return std::unexpected(
        fmt::Errorf("failed to read config file for vmId %q: %w", vm->ID(), text.error()));
  }
  auto config = common::ParseVersionConfigFile(*text);
  if (!config) {
    return std::unexpected(
        fmt::Errorf("failed to unmarshal config yaml for vmId %q: %w", vm->ID(), config.error()));
  }
  return config;
}

storage::Time Version::GetCreationDate(const context::Context& ctx) {
  auto config = readConfigYAML(ctx);
  // A configuration that cannot be read gives kZeroTime, and the error is dropped.
  return config ? config->CreationDate : storage::kZeroTime;
}

errors::Result<std::string> Version::GetDescription(const context::Context& ctx) {
  auto config = readConfigYAML(ctx);
  if (!config) return std::unexpected(config.error());
  return config->Description;
}

std::string Version::GetStateFile(const context::Context& ctx) {
  auto config = readConfigYAML(ctx);
  return config ? config->StateFile : "";
}

errors::Result<std::string> Version::GetDownloadPath(const context::Context& ctx,
                                                     const std::string& name) {
  if (errors::Error err = storage::CheckName(name)) return std::unexpected(err);
  // A head request is made even when a listing is held.
  auto exists = vm->Backend()->Store().Exists(ctx, key(name));
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::unexpected(ObjectNotFound(key(name)));
  return key(name);
}

errors::Result<std::vector<std::string>> Version::getDepsFromFile(const context::Context& ctx,
                                                                  const std::string& name) {
  auto text = read(ctx, name);
  if (!text) return std::unexpected(text.error());
  return SplitLines(*text);
}

errors::Result<std::vector<std::string>> Version::GetImages(const context::Context& ctx) {
  return getDepsFromFile(ctx, "images");
}

errors::Result<std::vector<std::string>> Version::GetStateFiles(const context::Context& ctx) {
  return getDepsFromFile(ctx, "state_files");
}

errors::Result<int64_t> Version::markerSeconds(const context::Context& ctx,
                                               const std::string& name) {
  auto t = markTime(ctx, name);
  if (!t) return std::unexpected(t.error());
  // A marker that does not exist answers 0 rather than an error.
  if (!*t) return 0;
  // Whole seconds, so any fraction of the marker's time is lost here.
  return storage::UnixSeconds(**t);
}

errors::Result<int64_t> Version::GetLastPull(const context::Context& ctx) {
  return markerSeconds(ctx, "last_pull");
}

errors::Result<int64_t> Version::GetLastPush(const context::Context& ctx) {
  return markerSeconds(ctx, "last_push");
}

errors::Error Version::SetLastPull(const context::Context& ctx, storage::Time t) {
  changed();
  return vm->Backend()->Store().Mark(ctx, key("last_pull"), t);
}

errors::Error Version::SetLastPush(const context::Context& ctx, storage::Time t) {
  changed();
  return vm->Backend()->Store().Mark(ctx, key("last_push"), t);
}

errors::Result<int64_t> Version::GetSize(const context::Context& ctx) {
  klog::Info("getting size from file for " + vm->ID() + " version " + versionNumberString);
  return parseSize(read(ctx, std::string(storage::kSizeFileName)));
}

errors::Error Version::SetSize(const context::Context& ctx, int64_t size) {
  klog::Infof("storing version %q size for vmId %q: %d", versionNumberString, vm->ID(), size);
  changed();
  return vm->Backend()->Store().Write(ctx, key(std::string(storage::kSizeFileName)),
                                      std::to_string(size));
}

errors::Result<bool> Version::IsUploading(const context::Context& ctx) {
  // With a listing, the presence of "upload" among its objects decides without a request.
  if (auto objs = objects(ctx)) return objs->contains("upload");
  return vm->Backend()->Store().Exists(ctx, key("upload"));
}

errors::Result<storage::Time> Version::LastUpdated(const context::Context& ctx) {
  auto upload = markTime(ctx, "upload");
  auto images = markTime(ctx, "images");
  std::optional<storage::Time> latest;
  std::vector<errors::Error> failures;
  // Answers the later of the upload and images times. For example, with upload gone after a commit
  // and images at T, the answer is T; an error is returned only when neither time is known,
  // joining both failures.
  for (auto* t : {&upload, &images}) {
    if (!*t) {
      failures.push_back(t->error());
    } else if (!**t) {
      failures.push_back(errors::New("failed to get last modified time: LastModified is nil"));
    } else if (!latest || ***t > *latest) {
      latest = ***t;
    }
  }
  if (latest) return *latest;
  return std::unexpected(errors::Join(failures));
}

errors::Result<std::string> Version::Tag(const context::Context& ctx) {
  auto tag = read(ctx, "tag");
  // No tag recorded: the empty tag. A version that does not exist shows when its lists are read.
  if (!tag && errors::As<storage::NotFoundError>(tag.error())) return "";
  return tag;
}

// VersionUpload

errors::Error VersionUpload::Commit(const context::Context& ctx) {
  // An empty tag (no tag) keeps the version in the store once the marker goes, even when
  // nothing else was written into it.
  if (!tagged.load()) {
    // SetTag also forgets the listing and sets tagged.
    if (errors::Error err = SetTag(ctx, "")) return err;
  }
  // The marker's listed version is learnt before anything else can write under its key.
  if (remembering.valid()) remembering.wait();
  if (errors::Error err =
          vm->Backend()->Client()->DeleteObject(ctx, vm->Backend()->Conf().Bucket, key("upload"))) {
    return err;
  }
  // Once the marker is gone, the listing and the cached name are dropped, so Name can now consider
  // this version.
  vm->forgetListing();
  vm->Backend()->forgetTemplateName(vm->ID());
  vm->Backend()->Updated(ctx);
  return {};
}

errors::Result<std::unique_ptr<storage::Writer>> VersionUpload::OpenFileForWriting(
    const context::Context& ctx, const std::string& name) {
  if (errors::Error err = storage::CheckName(name)) return std::unexpected(err);
  if (name == "images" || name == "state_files") {
    bool first = false;
    {
      std::lock_guard lock(openedLock);
      // True only for the first open of this name in this upload.
      first = opened.insert(name).second;
    }
    // Only that first open of a fresh upload is told so; later opens of the same list are told
    // otherwise.
    auto list = OpenListWriter(ctx, vm->Backend()->Store(), key(name), fresh && first);
    if (!list) return std::unexpected(list.error());
    return std::unique_ptr<storage::Writer>(std::move(*list));
  }
  const Config& conf = vm->Backend()->Conf();
  WriterConfig wc{vm->Backend()->Client(),   conf.Bucket, key(name), conf.Uploader.PartSizeBytes,
                  conf.Uploader.Concurrency, true};
  wc.Cache = vm->Backend()->Store().cache;  // the configuration is read back by every listing
  return std::make_unique<BlobWriter>(ctx, std::move(wc));
}

errors::Error VersionUpload::Rollback(const context::Context& ctx) {
  vm->forgetListing();
  // "upload" is deleted last, so an interrupted rollback still leaves the version looking like an
  // upload in progress.
  if (errors::Error err = vm->Backend()->Store().DeleteAll(ctx, key(""), "upload")) return err;
  vm->Backend()->Updated(ctx);
  return {};
}

errors::Error VersionUpload::SetLastPush(const context::Context& ctx, storage::Time t) {
  vm->forgetListing();
  // The bucket is held by value, so the asynchronous lambda keeps the client and cache alive after
  // this call returns.
  const Bucket store = vm->Backend()->Store();
  if (errors::Error err = store.Mark(ctx, key("last_push"), t)) return err;
  // Every listing reads the push times of all versions: this one is known from now on. Learning
  // under which listed version to file it waits on no step of the push.
  auto remember = [ctx, store, marker = key("last_push"), t] { store.Remember(ctx, marker, t); };
  try {
    // Commit waits on this future before deleting the marker.
    remembering = std::async(std::launch::async, remember);
  } catch (const std::system_error&) {
    // If std::async cannot start a thread it throws std::system_error, and the listing is then
    // done in this thread.
    remember();
  }
  return {};
}

errors::Error VersionUpload::SetSize(const context::Context& ctx, int64_t size) {
  klog::Infof("storing version %q size for vmId %q: %d", versionDirName, vm->ID(), size);
  // Forgotten first, so a listing kept before this write is not used after it.
  vm->forgetListing();
  return vm->Backend()->Store().Write(ctx, key(std::string(storage::kSizeFileName)),
                                      std::to_string(size));
}

errors::Error VersionUpload::SetTag(const context::Context& ctx, const std::string& tag) {
  vm->forgetListing();
  errors::Error err = vm->Backend()->Store().Write(ctx, key("tag"), tag);
  // tagged is set only when the write succeeds; otherwise Commit writes the empty tag itself.
  if (!err) tagged = true;
  return err;
}

errors::Error VersionUpload::Touch(const context::Context& ctx) {
  vm->forgetListing();
  // Puts the upload marker again, which gives it a new last-modified time for LastUpdated.
  return vm->Backend()->Store().Mark(ctx, key("upload"));
}

}  // namespace internal::backend::s3
