/*
 * Runs one scrub pass on a background thread. Start resets the status, makes a cancellable context
 * and launches run, which drives a pass object first over the shared image and state stores and
 * then over the files of each committed version. Each file is streamed through CopyDigest into a
 * throttle sink that discards the bytes and sleeps to hold the read rate, and the computed digest
 * is compared with the recorded one. The pass and Status share status_, which is only touched
 * under mu_. The destructor cancels the context, which stops the pass early.
 */
#include "registry/registry_logic/scrub.h"

#include <chrono>
#include <set>

#include "internal/registry/metrics/metrics.h"
#include "klog/klog.h"
#include "platform/path/path.h"
#include "registry/registry_logic/internal.h"
#include "registry/registry_logic/registry_logic.h"
#include "registry/storage/digest.h"

namespace registry_logic {

namespace {

// Wall-clock seconds since the Unix epoch, for the Started and Finished fields of the status.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Where the bytes read go: nowhere, at most rate bytes a second.
class throttle : public storage::Writer {
 public:
  // start_ is taken at construction, and digest makes one sink per file, so the rate is measured
  // from the start of each file.
  throttle(const context::Context& ctx, int64_t rate) : ctx_(ctx), rate_(rate) {}

  // Sleeps until the moment the bytes counted so far are due at rate_. For example, at 10,000,000
  // bytes a second, after 25,000,000 bytes the due time is start_ + 2.5 s; if 1 s has passed, it
  // sleeps 1.5 s. A rate of zero or less only counts bytes. When context::Sleep returns false, the
  // context's error is returned, so the copy fails.
  errors::Error Write(const char*, size_t n) override {
    bytes_ += static_cast<int64_t>(n);
    if (rate_ <= 0) return {};
    auto due = start_ + std::chrono::duration_cast<context::Clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(bytes_) / rate_));
    auto now = context::Clock::now();
    if (due > now && !context::Sleep(ctx_, due - now)) return ctx_.Err();
    return {};
  }
  errors::Error Close() override { return {}; }

 private:
  const context::Context& ctx_;
  const int64_t rate_;
  const context::Clock::time_point start_ = context::Clock::now();
  int64_t bytes_ = 0;
};

}  // namespace

// One pass over the stores.
class Scrubber::pass {
 public:
  pass(Scrubber& scrubber, const context::Context& ctx) : s_(scrubber), ctx_(ctx) {}

  // If the lists of referenced files cannot be read, one error is recorded and the pass ends
  // before any file is read. Shared stores are read before version files.
  void Run() {
    auto referenced = s_.logic_.getReferencedFiles(ctx_, "");
    if (!referenced) return failed("the lists of shared files", referenced.error());
    sharedFiles(referenced->images, s_.logic_.ImageBackend());
    sharedFiles(referenced->stateFiles, s_.logic_.SFBackend());
    versionFiles();
  }

 private:
  // Image or state files, each under its lock, which pushes of that name take too.
  void sharedFiles(const std::set<std::string>& names, const dao::ImageBackend& store) {
    storage::ImageBackend& files = *store.Storage();
    for (const std::string& name : names) {
      // Cancellation is checked between files, and inside a file by the throttle's sleep.
      if (ctx_.Err()) return;
      const std::string file = files.GetDownloadPath(name);
      // The lock is held across the read and any SetDigest, so a push of the same name waits until
      // this file has been checked.
      std::lock_guard lock(s_.logic_.GetLock(files.BaseName() + "/" + name));
      auto stream = files.OpenReader(ctx_, name);
      // Listed by an upload that has not written it yet, or deleted meanwhile.
      if (!stream && errors::As<storage::NotFoundError>(stream.error())) continue;
      if (!stream) {
        failed(file, stream.error());
        continue;
      }
      // A missing digest is not an error, since the computed one is recorded below; any other
      // failure skips the file.
      auto recorded = files.GetDigest(ctx_, name);
      if (!recorded && !errors::As<storage::NotFoundError>(recorded.error())) {
        failed(file, recorded.error());
        continue;
      }
      // digest consumes and closes the stream, and has already counted any failure.
      auto computed = digest(file, **stream);
      if (!computed) continue;
      if (recorded) {
        compare(file, *recorded, *computed);
      } else if (errors::Error err = files.SetDigest(ctx_, name, *computed)) {
        failed(file, err);
      } else {
        klog::Infof("scrub: recorded the digest of %s: %s", file, storage::DigestText(*computed));
        std::lock_guard status(s_.mu_);
        ++s_.status_.DigestsRecorded;
      }
    }
  }

  // The files of every committed version that its digests file names, image and state files
  // aside (their stores were read above).
  void versionFiles() {
    // Templates are listed from the VM store; a template whose versions cannot be listed is
    // recorded and skipped.
    storage::VMBackend& vms = *s_.logic_.VMsBackend().Storage();
    auto templates = vms.List(ctx_);
    if (!templates) return failed("the templates", templates.error());
    for (const auto& vm : *templates) {
      auto versions = vm->Versions(ctx_);
      if (!versions) {
        failed(vm->ID(), versions.error());
        continue;
      }
      for (const auto& version : *versions) {
        if (ctx_.Err()) return;
        auto uploading = version->IsUploading(ctx_);
        // Versions still uploading are skipped, and so are versions whose upload state cannot be
        // read, without recording an error.
        if (!uploading || *uploading) continue;
        auto recorded = s_.logic_.readVersionDigests(ctx_, vm->ID(), version->Number());
        if (!recorded) {
          failed(path::Join({vms.BaseName(), vm->ID(), std::to_string(version->Number())}),
                 recorded.error());
          continue;
        }
        // These names are skipped below because their stores were read in sharedFiles; a list that
        // cannot be read adds no names.
        std::set<std::string> shared;
        for (auto list : {version->GetImages(ctx_), version->GetStateFiles(ctx_)}) {
          if (list) shared.insert(list->begin(), list->end());
        }
        for (const auto& [name, want] : *recorded) {
          if (shared.contains(name)) continue;
          const std::string rel = path::Join({vm->ID(), std::to_string(version->Number()), name});
          const std::string file = path::Join({vms.BaseName(), rel});
          // Unlike shared files, a version file that cannot be opened counts as an error,
          // not-found included.
          auto stream = vms.OpenReader(ctx_, rel);
          if (!stream) {
            failed(file, stream.error());
            continue;
          }
          // Only entries of the version's digests record are read, so a file the record does not
          // name is never checked.
          if (auto computed = digest(file, **stream)) compare(file, want, *computed);
        }
      }
    }
  }

  // The stream is closed whether or not the copy succeeds. A failure after cancellation is not
  // recorded, so stopping a pass adds no errors. A read that completes counts the file as checked
  // and adds its bytes, even when compare then finds a mismatch.
  std::optional<storage::Digest> digest(const std::string& file, storage::Stream& stream) {
    throttle sink(ctx_, s_.rate_);
    auto copied = storage::CopyDigest(ctx_, sink, stream);
    stream.Close();
    if (!copied) {
      if (!ctx_.Err()) failed(file, copied.error());
      return std::nullopt;
    }
    std::lock_guard lock(s_.mu_);
    ++s_.status_.FilesChecked;
    s_.status_.BytesRead += copied->bytes;
    return copied->digest;
  }

  // A mismatch sets the gauge to the findings of this pass so far, so it rises during the pass
  // rather than only at its end.
  void compare(const std::string& file, const storage::Digest& recorded,
               const storage::Digest& computed) {
    if (recorded == computed) return;
    std::string want = storage::DigestText(recorded), got = storage::DigestText(computed);
    klog::Errorf("scrub: %s is corrupt: recorded %s, read %s", file, want, got);
    std::lock_guard lock(s_.mu_);
    s_.status_.Corrupt.push_back({file, want, got});
    internal::registry::metrics::ScrubCorruptFiles->Set(
        static_cast<double>(s_.status_.Corrupt.size()));
  }

  // Only the name goes into the status; the error text goes to the log.
  void failed(const std::string& what, const errors::Error& err) {
    klog::Errorf("scrub: failed to check %s: %s", what, err);
    std::lock_guard lock(s_.mu_);
    s_.status_.Errors.push_back(what);
  }

  Scrubber& s_;
  const context::Context& ctx_;
};

Scrubber::Scrubber(RegistryLogic& logic, int64_t bytes_per_second)
    : logic_(logic), rate_(bytes_per_second) {}

// Cancelling under mu_ keeps it from racing with Start replacing cancel_.
Scrubber::~Scrubber() {
  std::lock_guard lock(mu_);
  if (cancel_) cancel_();
  // thread_ joins when destroyed, after the lock is released.
}

// Refuses while a pass runs. Otherwise it joins the last pass's thread, which has already set
// Running false and has no further need of mu_. It then clears every counter and list and starts a
// new thread, all under one lock, so Status never sees a half-started pass.
errors::Error Scrubber::Start() {
  std::lock_guard lock(mu_);
  if (status_.Running) return errors::Make<ScrubRunningError>();
  if (thread_.joinable()) thread_.join();  // the last pass has ended
  status_ = ScrubStatus{.Running = true, .Started = unixNow()};
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel_ = cancel;
  // The lambda holds its own copy of ctx, so the context stays valid for the whole thread even
  // though run and the pass take it by reference.
  thread_ = std::jthread([this, ctx] { run(ctx); });
  return {};
}

// The gauge is set again at the end, which brings it back to zero after a pass with no findings.
// The log says "stopped" when the context was cancelled.
void Scrubber::run(const context::Context& ctx) {
  klog::Info("scrub: starting");
  pass(*this, ctx).Run();
  std::lock_guard lock(mu_);
  status_.Running = false;
  status_.Finished = unixNow();
  internal::registry::metrics::ScrubCorruptFiles->Set(static_cast<double>(status_.Corrupt.size()));
  klog::Infof("scrub: %s: %d files, %d bytes read, %d corrupt, %d digests recorded, %d errors",
              ctx.Err() ? "stopped" : "finished", status_.FilesChecked, status_.BytesRead,
              status_.Corrupt.size(), status_.DigestsRecorded, status_.Errors.size());
}

// The copy is taken under mu_, so all counters and lists come from one moment.
ScrubStatus Scrubber::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace registry_logic
