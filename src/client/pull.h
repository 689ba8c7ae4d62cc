// Pull: one version of a template written into a directory as push reads it (the version's own
// files at its top, images/ and state_files/ below), fetching only the files that are not there
// already, every download checked before it takes its name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/api.h"
#include "client/download.h"
#include "client/progress.h"
#include "platform/context/context.h"

namespace client {

struct PullOptions {
  std::string id;
  std::string tag;       // "" for none
  int64_t version = -1;  // -1 for none; with neither, the latest version
  std::string dir;
  int parallel = 4;
  int retries = 3;
  int64_t max_rate = 0;  // bytes per second of each file; 0 for no limit
};

struct PullResult {
  int64_t number = 0;
  std::string tag;
  std::vector<std::string> downloaded;
  std::vector<std::string> skipped;  // already in the directory
  std::vector<std::string> removed;  // images and state files the version does not list
  bool digests_known = false;        // the registry gave the version's digests
  DownloadStats stats;
};

errors::Result<PullResult> Pull(const context::Context& ctx, Api& api, const PullOptions& options,
                                Progress& progress);

// Whether the file at path is already the one wanted: its digest when want_sha256 is known;
// otherwise, for files stored once by name (images and state files), its size against the
// size that remote_size finds. A missing file is not present.
errors::Result<bool> AlreadyPresent(const context::Context& ctx, const std::string& path,
                                    const std::string& want_sha256, bool shared_by_name,
                                    const std::function<errors::Result<int64_t>()>& remote_size);

}  // namespace client
