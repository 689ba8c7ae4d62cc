// Push: a template directory as pull writes it (the version's own files at its top, images/
// and state_files/ below it) sent as a new version in two requests: the check, which says what
// the registry holds, then one streamed upload with empty parts for those files and a
// Content-Digest on every other part.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/api.h"
#include "client/progress.h"
#include "platform/context/context.h"

namespace client {

struct LocalFile {
  std::string name;
  std::string path;
  int64_t size = 0;
};

struct TemplateDir {
  std::vector<LocalFile> vm_files;  // the configuration (.yaml), nvram and other files
  std::vector<LocalFile> images;
  std::vector<LocalFile> state_files;
};

// The files of dir, each list sorted by name; hidden files and .part files are left out.
errors::Result<TemplateDir> ScanTemplateDir(const std::string& dir);

struct PushOptions {
  std::string id{};
  std::string tag{};
  std::string arch{};                                // "" keeps the template's, amd64 for a new one
  int retries = 3;                                   // new attempts after a broken connection
  std::chrono::seconds busy_wait{600};               // how long a busy template (429) is waited for
  std::function<void(const std::string&)> notice{};  // told of waits and new attempts; may be empty
};

struct PushResult {
  std::vector<std::string> sent;  // files whose content went up
  std::vector<std::string> held;  // files the registry held (empty parts)
  int64_t bytes = 0;              // content bytes sent by the last attempt
  int attempts = 0;
};

// Without an architecture, a template that exists keeps its own.
errors::Result<PushResult> Push(const context::Context& ctx, Api& api, const TemplateDir& dir,
                                PushOptions options, Progress& progress);

// The pause before the next check of a busy template: 1 s, doubling, at most 16 s.
std::chrono::seconds BusyBackoff(int attempt);

}  // namespace client
