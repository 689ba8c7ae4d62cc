/*
 * Push reads the template's architecture when none is given, then repeats a check and an upload.
 * Check posts the names of the images and state files and learns which ones the registry holds.
 * Upload builds one multipart body in which held files are empty parts and every other file
 * carries its path, size and a shared future for its digest. A thread of its own fulfils those
 * futures in part order while the body streams, and read counts go to Progress. A failed upload
 * that is not a ServerError starts over from the check, up to options.retries more times.
 */
#include "client/push.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "client/digest.h"
#include "client/multipart_body.h"
#include "client/status.h"
#include "platform/crypto/rand.h"
#include "platform/crypto/sha256.h"
#include "platform/fmt/fmt.h"
#include "platform/http/url.h"

namespace client {
namespace fs = std::filesystem;
namespace {

errors::Result<std::vector<LocalFile>> ListFiles(const fs::path& dir) {
  std::vector<LocalFile> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Hidden files, .part files and entries that are not regular files are skipped; a size error
    // fails the whole listing.
    if (name.starts_with(".") || name.ends_with(".part") || !it->is_regular_file(ec)) continue;
    auto size = it->file_size(ec);
    if (ec) break;
    out.push_back({name, it->path().string(), static_cast<int64_t>(size)});
  }
  if (ec) return std::unexpected(fmt::Errorf("read %s: %s", dir.string(), ec.message()));
  // Sorting by name gives the parts a stable order.
  std::ranges::sort(out, {}, &LocalFile::name);
  return out;
}

std::string Boundary() {
  auto bytes = crypto::RandomBytes(12);
  // 12 random bytes give 24 hex characters; if no random bytes come, a fixed text is hex-encoded
  // instead.
  return "kivo-" + crypto::HexEncode(bytes ? *bytes : std::string("boundary"));
}

// Sends a multipart body and opens the answer's envelope.
errors::Result<nlohmann::json> PostForm(const context::Context& ctx, Api& api,
                                        const std::string& path_and_query,
                                        std::shared_ptr<MultipartBody> body) {
  auto req = http::NewClientRequest(ctx, "POST", api.settings().url + path_and_query);
  if (!req) return std::unexpected(req.error());
  req->Header.Set("Content-Type", body->ContentType());
  // The body's length is set before sending, taken from MultipartBody.
  req->ContentLength = body->Length();
  req->Body = std::move(body);
  auto resp = api.Send(*req);
  if (!resp) return std::unexpected(resp.error());
  return OpenEnvelope(*resp);
}

// The check request: which of the image and state files the registry holds. A busy template
// is asked again after a pause until busy_wait has passed.
errors::Result<std::map<std::string, bool>> Check(const context::Context& ctx, Api& api,
                                                  const TemplateDir& dir,
                                                  const PushOptions& options) {
  // A fresh body is built on each attempt, since its parts are moved into it.
  auto deadline = std::chrono::steady_clock::now() + options.busy_wait;
  for (int attempt = 0;; ++attempt) {
    std::vector<BodyPart> parts{{.field = "tag", .filename = "tag", .text = options.tag}};
    for (const auto& f : dir.images) parts.push_back({.field = "image_files", .filename = f.name});
    for (const auto& f : dir.state_files) {
      parts.push_back({.field = "state_files", .filename = f.name});
    }
    auto answer = PostForm(ctx, api, "/registry/vm/head?id=" + http::QueryEscape(options.id),
                           std::make_shared<MultipartBody>(Boundary(), std::move(parts)));
    // Only a 429 is asked again, and only when the pause would end before the deadline; any other
    // answer falls through.
    auto* server = answer ? nullptr : errors::As<ServerError>(answer.error());
    if (server != nullptr && server->status == 429 &&
        std::chrono::steady_clock::now() + BusyBackoff(attempt) < deadline) {
      if (options.notice) {
        options.notice(fmt::Sprintf("%s; checking again in %ds", server->message,
                                    BusyBackoff(attempt).count()));
      }
      // A stopped context ends the wait as StoppedError.
      if (!context::Sleep(ctx, BusyBackoff(attempt)))
        return std::unexpected(errors::Make<StoppedError>());
      continue;
    }
    if (!answer) return std::unexpected(fmt::Errorf("push check: %w", answer.error()));
    // Both lists merge into one map by name; a value that is not boolean, or a missing list,
    // counts as not held, so those files get uploaded.
    std::map<std::string, bool> held;
    for (const char* key : {"images", "state_files"}) {
      if (!answer->is_object() || !answer->contains(key) || !(*answer)[key].is_object()) continue;
      for (const auto& [name, value] : (*answer)[key].items()) {
        held[name] = value.is_boolean() && value.get<bool>();
      }
    }
    return held;
  }
}

// The upload: every file of the version, the held ones as empty parts.
errors::Result<PushResult> Upload(const context::Context& ctx, Api& api, const TemplateDir& dir,
                                  const PushOptions& options,
                                  const std::map<std::string, bool>& held, Progress& progress) {
  PushResult result;
  std::vector<BodyPart> parts;
  std::vector<int> progress_ids;
  // The digests are computed on a thread of their own, in the order the parts go out, while
  // the parts before them are sent.
  std::vector<std::pair<std::string, std::promise<errors::Result<std::string>>>> to_hash;
  to_hash.reserve(dir.vm_files.size() + dir.images.size() + dir.state_files.size());
  auto add = [&](const char* field, const LocalFile& f, bool may_be_held) {
    auto it = held.find(f.name);
    // Top-level files are never held. A held file shows as already complete and finishes at once
    // with no content.
    if (may_be_held && it != held.end() && it->second) {
      parts.push_back({.field = field, .filename = f.name});
      progress_ids.push_back(progress.Add(f.name, f.size, f.size));
      progress.Finish(progress_ids.back(), "held by the registry");
      result.held.push_back(f.name);
      return;
    }
    auto& [path, digest] =
        to_hash.emplace_back(f.path, std::promise<errors::Result<std::string>>());
    parts.push_back({.field = field,
                     .filename = f.name,
                     .path = f.path,
                     .size = f.size,
                     .digest = digest.get_future().share()});
    progress_ids.push_back(progress.Add(f.name, f.size));
    result.sent.push_back(f.name);
  };
  for (const auto& f : dir.vm_files) add("vm_files", f, false);
  for (const auto& f : dir.images) add("image_files", f, true);
  for (const auto& f : dir.state_files) add("state_files", f, true);
  auto [hash_ctx, stop_hashing] = context::WithCancel(ctx);
  // The hasher reads to_hash by reference and fills each promise in part order; a failed hash
  // becomes the error carried by that part's future.
  std::jthread hasher([&to_hash, hash_ctx = hash_ctx] {
    for (auto& [path, digest] : to_hash) {
      auto hex = FileSha256(hash_ctx, path);
      digest.set_value(hex ? errors::Result<std::string>(DigestField(*hex))
                           : std::unexpected(hex.error()));
    }
  });
  // The hashing ends with the upload, whichever way it ends.
  struct StopHashing {
    context::CancelFunc stop;
    ~StopHashing() { stop(); }
  } stop_guard{stop_hashing};
  std::vector<int64_t> left;
  // Held parts start at 0 bytes left and never reach the "done" test in on_read.
  for (const auto& p : parts) left.push_back(p.path.empty() ? 0 : p.size);
  for (size_t i = 0; i < parts.size(); ++i) {
    // Empty files never get read bytes, so they are finished here.
    if (!parts[i].path.empty() && parts[i].size == 0) progress.Finish(progress_ids[i], "done");
  }
  // part indexes parts, which lines up with progress_ids and left. result.bytes counts only this
  // attempt, since each Upload starts a fresh result.
  auto on_read = [&](size_t part, int64_t n) {
    progress.Advance(progress_ids[part], n);
    result.bytes += n;
    if ((left[part] -= n) == 0) progress.Finish(progress_ids[part], "done");
    progress.Tick();
  };
  std::string query =
      "/registry/vm?id=" + http::QueryEscape(options.id) + "&tag=" + http::QueryEscape(options.tag);
  if (!options.arch.empty()) query += "&arch=" + http::QueryEscape(options.arch);
  auto answer = PostForm(ctx, api, query,
                         std::make_shared<MultipartBody>(Boundary(), std::move(parts), on_read));
  // The bars are closed whether or not the upload succeeded.
  progress.End();
  if (!answer) return std::unexpected(fmt::Errorf("push upload: %w", answer.error()));
  return result;
}

}  // namespace

std::chrono::seconds BusyBackoff(int attempt) {
  // The attempt is capped at 4: attempt 0 gives 1 s, 3 gives 8 s, and 4 or more gives 16 s.
  return std::chrono::seconds(1 << std::min(attempt, 4));
}

errors::Result<TemplateDir> ScanTemplateDir(const std::string& dir) {
  if (!fs::is_directory(dir))
    return std::unexpected(errors::Make<UsageError>(dir + " is not a directory"));
  TemplateDir out;
  auto vm_files = ListFiles(dir);
  if (!vm_files) return std::unexpected(vm_files.error());
  out.vm_files = std::move(*vm_files);
  // images/ and state_files/ are optional; a missing one leaves its list empty.
  for (auto [sub, list] :
       {std::pair{"images", &out.images}, std::pair{"state_files", &out.state_files}}) {
    fs::path p = fs::path(dir) / sub;
    if (!fs::is_directory(p)) continue;
    auto files = ListFiles(p);
    if (!files) return std::unexpected(files.error());
    *list = std::move(*files);
  }
  // At least one top-level .yaml is required.
  if (std::ranges::none_of(out.vm_files,
                           [](const LocalFile& f) { return f.name.ends_with(".yaml"); })) {
    return std::unexpected(
        errors::Make<UsageError>(dir + " holds no configuration (a .yaml file)"));
  }
  return out;
}

errors::Result<PushResult> Push(const context::Context& ctx, Api& api, const TemplateDir& dir,
                                PushOptions options, Progress& progress) {
  if (options.arch.empty()) {
    // A template that exists keeps its architecture; the registry takes amd64 for a new one.
    auto vm = api.Call(ctx, "GET", "/registry/vm?id=" + http::QueryEscape(options.id));
    // A failed lookup is ignored and leaves arch empty, so the query then carries no arch.
    if (vm && vm->is_object()) options.arch = vm->value("arch", "");
  }
  // Each attempt checks again, because what the registry holds may have changed; a failed check
  // returns at once without a retry.
  for (int attempt = 0;; ++attempt) {
    auto held = Check(ctx, api, dir, options);
    if (!held) return std::unexpected(held.error());
    auto result = Upload(ctx, api, dir, options, *held, progress);
    if (result) {
      result->attempts = attempt + 1;
      return result;
    }
    // Cancellation is tested first, so a stopped push reports StoppedError rather than the
    // upload's error.
    if (ctx.Done()) return std::unexpected(errors::Make<StoppedError>());
    // The registry's refusals are final; a broken connection is tried again from the check.
    if (errors::As<ServerError>(result.error()) || attempt >= options.retries) return result;
    if (options.notice) options.notice(result.error().Message() + "; pushing again");
  }
}

}  // namespace client
