/*
 * Runs one parsed command: Execute loads settings and TLS, builds an Api and dispatches on the
 * command name, each branch answering its JSON result together with a Printer that renders it for
 * people. Most commands are one Api::Call; login, push and pull run their own flows, push and pull
 * with a Progress whose mode depends on the flags and on whether stderr is a terminal. RunCommand
 * then prints either the JSON, the rendered text or nothing, and turns an error into its exit
 * code, so every result exists in both forms.
 */
#include "client/commands.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "client/api.h"
#include "client/format.h"
#include "client/pull.h"
#include "client/push.h"
#include "client/session.h"
#include "client/status.h"
#include "platform/fmt/fmt.h"
#include "platform/http/url.h"

namespace client {
namespace {

using json = nlohmann::json;
using Printer = std::function<std::string(const json&)>;

// Seconds since the epoch, the same unit as the last_push and last_pull values that the tables
// pass to RelativeTime with it.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// tag_key names the tag's query parameter; both callers pass "tag". Example: id "web", tag "v1",
// version 3 give "?id=web&tag=v1&version=3"; version -1 and an empty tag are left out.
std::string VersionQuery(const Invocation& inv, const char* tag_key) {
  std::string q = "?id=" + http::QueryEscape(inv.id);
  if (!inv.tag.empty()) q += std::string("&") + tag_key + "=" + http::QueryEscape(inv.tag);
  if (inv.version >= 0) q += fmt::Sprintf("&version=%d", inv.version);
  return q;
}

// Missing fields fall back to "" or 0, so a partial entry still fills a row; the header row comes
// first.
std::string ListTable(const json& items) {
  std::vector<std::vector<std::string>> rows{{"ID", "NAME", "ARCH", "SIZE", "PUSHED", "PULLED"}};
  int64_t now = Now();
  for (const auto& t : items) {
    rows.push_back({t.value("id", ""), t.value("name", ""), t.value("arch", ""),
                    HumanSize(t.value("size", int64_t{0})),
                    RelativeTime(t.value("last_push", int64_t{0}), now),
                    RelativeTime(t.value("last_pull", int64_t{0}), now)});
  }
  return Table(rows);
}

// FILES adds each version's images and state_files, e.g. 2 images and 1 state file show 3; a
// heading with the template's id, name and arch precedes the table.
std::string VersionsTable(const json& vm) {
  std::vector<std::vector<std::string>> rows{
      {"VERSION", "TAG", "SIZE", "FILES", "PUSHED", "DESCRIPTION"}};
  int64_t now = Now();
  for (const auto& v : vm.value("versions", json::array())) {
    size_t files =
        v.value("images", json::array()).size() + v.value("state_files", json::array()).size();
    rows.push_back({std::to_string(v.value("number", int64_t{0})), v.value("tag", ""),
                    HumanSize(v.value("size", int64_t{0})), std::to_string(files),
                    RelativeTime(v.value("last_push", int64_t{0}), now),
                    v.value("description", "")});
  }
  return vm.value("id", "") + " (" + vm.value("name", "") + ", " + vm.value("arch", "") + ")\n" +
         Table(rows);
}

// The key file is read whole; any failure to open the session becomes a ServerError with status
// 401, whatever its cause, keeping only the message.
errors::Result<json> Login(const Invocation& inv, const Settings& settings,
                           const http::ClientTLSConfig& tls) {
  std::ifstream in(inv.key_file, std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(in)), {});
  auto token = OpenSession(settings.url, inv.key_id, std::move(key), tls);
  if (!token) return std::unexpected(errors::Make<ServerError>(401, token.error().Message()));
  auto path = SaveToken(*token);
  if (!path) return std::unexpected(path.error());
  return json{{"key_id", inv.key_id}, {"token_file", *path}};
}

// --quiet always wins; a terminal on stderr gets bars even with --json; otherwise --json
// suppresses progress and plain runs get lines.
Progress::Mode ProgressMode(const Invocation& inv) {
  if (inv.quiet) return Progress::Mode::kQuiet;
  if (::isatty(STDERR_FILENO)) return Progress::Mode::kBars;
  return inv.json ? Progress::Mode::kQuiet : Progress::Mode::kLines;
}

// Runs the command: its JSON result and how to print it for people.
errors::Result<std::pair<json, Printer>> Execute(const context::Context& ctx, const Invocation& inv,
                                                 std::FILE* out, std::FILE* err) {
  // Settings and TLS are resolved before dispatch, so a bad config file or unreadable PEM fails
  // every command, login included.
  auto settings = LoadSettings(inv.flags);
  if (!settings) return std::unexpected(settings.error());
  auto tls = LoadTLS(*settings);
  if (!tls) return std::unexpected(tls.error());
  Api api(*settings, *tls);
  // Runs one JSON request and pairs its answer with the printer; only arch passes a body and
  // content type.
  auto call = [&](std::string_view method, const std::string& path, Printer print,
                  std::string body = "",
                  std::string_view type = "") -> errors::Result<std::pair<json, Printer>> {
    auto answer = api.Call(ctx, method, path, std::move(body), type);
    if (!answer) return std::unexpected(answer.error());
    return std::pair{*answer, std::move(print)};
  };
  const std::string& c = inv.command;
  if (c == "status") {
    return call("GET", "/registry/status", [&](const json& j) {
      return fmt::Sprintf("%s: %s, version %s\n", settings->url, j.value("status", ""),
                          j.value("version", ""));
    });
  }
  if (c == "disk") {
    return call("GET", "/registry/disk", [](const json& j) {
      int64_t free = j.value("free", int64_t{0}), total = j.value("total", int64_t{0});
      return "free " + HumanSize(free) + " of " + HumanSize(total) + "\n";
    });
  }
  if (c == "ls") {
    // An empty search is still sent, as "?search=" with no value.
    return call("GET", "/registry/v2/vm?search=" + http::QueryEscape(inv.search), ListTable);
  }
  if (c == "versions")
    return call("GET", "/registry/vm?id=" + http::QueryEscape(inv.id), VersionsTable);
  if (c == "info") {
    return call("GET", "/registry/vm/info" + VersionQuery(inv, "tag"),
                [](const json& j) { return j.dump(2) + "\n"; });
  }
  if (c == "rm") {
    return call("DELETE", "/registry/vm?id=" + http::QueryEscape(inv.id),
                [&](const json&) { return "deleted " + inv.id + "\n"; });
  }
  if (c == "revert") {
    return call("DELETE", "/registry/revert" + VersionQuery(inv, "tag"), [&](const json&) {
      return "reverted " + inv.id + " to before " +
             (inv.tag.empty() ? fmt::Sprintf("version %d", inv.version) : "tag " + inv.tag) + "\n";
    });
  }
  if (c == "arch") {
    // The body carries the lowercased architecture set by ParseArgs.
    return call(
        "PUT", "/registry/vm/arch",
        [&](const json&) { return inv.id + " is now " + inv.arch + "\n"; },
        json{{"id", inv.id}, {"arch", inv.arch}}.dump(), "application/json");
  }
  if (c == "login") {
    // Login goes around Api and its Authorization header, so it works without existing credentials
    // and stores the new token for later runs.
    auto result = Login(inv, *settings, *tls);
    if (!result) return std::unexpected(result.error());
    return std::pair{*result, Printer([](const json& j) {
                       return "logged in as " + j.value("key_id", "") + "; token kept in " +
                              j.value("token_file", "") + "\n";
                     })};
  }
  // Only push and pull reach this point, and only they report progress.
  Progress progress(ProgressMode(inv), out, err);
  if (c == "push") {
    auto dir = ScanTemplateDir(inv.dir);
    if (!dir) return std::unexpected(dir.error());
    // With --quiet, notice stays unset and the push's notices are not printed.
    PushOptions options{.id = inv.id, .tag = inv.tag, .arch = inv.arch, .retries = inv.retries};
    if (!inv.quiet) {
      options.notice = [err](const std::string& text) {
        std::fprintf(err, "kivo push: %s\n", text.c_str());
      };
    }
    auto r = Push(ctx, api, *dir, options, progress);
    if (!r) return std::unexpected(r.error());
    // The printer reports the sizes of sent and held as file counts, and bytes as a human-readable
    // size.
    json j{{"id", inv.id},    {"tag", inv.tag},    {"sent", r->sent},
           {"held", r->held}, {"bytes", r->bytes}, {"attempts", r->attempts}};
    return std::pair{j, Printer([](const json& j) {
                       return fmt::Sprintf(
                           "pushed %s tag %s: %d files sent (%s), %d held by the registry\n",
                           j.value("id", ""), j.value("tag", ""), j["sent"].size(),
                           HumanSize(j.value("bytes", int64_t{0})), j["held"].size());
                     })};
  }
  if (c == "pull") {
    // Positional initialization: the order must match PullOptions' members, or values land in the
    // wrong fields.
    PullOptions options{inv.id,       inv.tag,     inv.version, inv.dir,
                        inv.parallel, inv.retries, inv.max_rate};
    auto r = Pull(ctx, api, options, progress);
    if (!r) return std::unexpected(r.error());
    json j{{"id", inv.id},
           {"version", r->number},
           {"tag", r->tag},
           {"dir", inv.dir},
           {"downloaded", r->downloaded},
           {"skipped", r->skipped},
           {"removed", r->removed},
           {"bytes", r->stats.received},
           {"resumed", r->stats.resumed},
           {"verified", r->stats.verified},
           {"digests_known", r->digests_known}};
    return std::pair{
        j, Printer([](const json& j) {
          std::string text = fmt::Sprintf(
              "pulled %s version %d (tag %s) into %s: %d downloaded (%s, %d resumed), "
              "%d already present, %d verified\n",
              j.value("id", ""), j.value("version", int64_t{0}), j.value("tag", ""),
              j.value("dir", ""), j["downloaded"].size(), HumanSize(j.value("bytes", int64_t{0})),
              j.value("resumed", 0), j["skipped"].size(), j.value("verified", 0));
          // Without registry digests, files already in DIR were kept by size alone; the warning
          // appears only if some file was skipped that way.
          if (!j.value("digests_known", false) && !j["skipped"].empty()) {
            text += "the registry gives no digests: files already present were matched by size\n";
          }
          return text;
        })};
  }
  // Reached only when no branch matched the command name.
  return std::unexpected(errors::Make<UsageError>("unknown command " + c));
}

}  // namespace

// An error goes to err as "kivo COMMAND: message"; with --json the message and exit code also go
// to out as one JSON line, so scripts read one object per run on failure and on success.
int RunCommand(const context::Context& ctx, const Invocation& inv, std::FILE* out, std::FILE* err) {
  auto result = Execute(ctx, inv, out, err);
  if (!result) {
    int code = ExitCodeFor(result.error());
    std::fprintf(err, "kivo %s: %s\n", inv.command.c_str(), result.error().Message().c_str());
    if (inv.json) {
      std::fprintf(out, "%s\n",
                   json{{"error", result.error().Message()}, {"exit_code", code}}.dump().c_str());
    }
    return code;
  }
  // On success --json prints the raw result; otherwise the printer's text, unless --quiet.
  if (inv.json) {
    std::fprintf(out, "%s\n", result->first.dump().c_str());
  } else if (!inv.quiet) {
    std::fputs(result->second(result->first).c_str(), out);
  }
  return kExitOk;
}

}  // namespace client
