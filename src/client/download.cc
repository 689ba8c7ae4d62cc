/*
 * Runs every Download as a Job on one libcurl multi handle. DownloadAll queues the jobs. Begin
 * opens each .part and adds an easy handle with a Range for the bytes already there. OnHeader
 * collects Content-Range, Content-Length and Repr-Digest, and OnBody hands the body to a
 * PartWriter, which writes after the existing bytes and hashes the whole file. When libcurl
 * reports a transfer finished, Complete checks status, size and digests and renames the .part, or
 * asks for another attempt, and Release then frees the handle. A writer short of room pauses its
 * transfer until the loop finds room again.
 */
#include "client/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <deque>
#include <memory>

#include "client/api.h"
#include "client/digest.h"
#include "client/part_writer.h"
#include "client/status.h"
#include "platform/fmt/fmt.h"
#include "platform/fsutil/fsutil.h"
#include "platform/http/client.h"

namespace client {
namespace {

// Sets libcurl's receive buffer for each transfer, which also bounds how many bytes one OnBody
// call receives.
constexpr long kBufferSize = 512 * 1024;
// Only this much of an error answer's body is kept for the message; the rest is received and
// dropped.
constexpr size_t kMaxErrorBody = 4096;

// The whole text must be a decimal integer: "12a", " 12" and "" give nullopt, and "-5" gives -5.
// This is why OnHeader strips the spaces after the colon.
std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// One file's transfer: its .part, what the answer said so far, and the digest of its bytes.
struct Job {
  // Points into DownloadAll's files vector, which must outlive every Job.
  const Download* file = nullptr;
  int progress_id = 0;
  // Never reset by Begin, so it is one budget shared by broken connections and 416 restarts of
  // this file.
  int attempts = 0;
  int fd = -1;
  // Set by Begin from the .part's size; StartBody sets it to 0 when the registry sends the whole
  // file instead.
  int64_t offset = 0;                  // bytes of the .part before this request
  // Reset by each Begin; Complete adds it to offset to get the file's size.
  int64_t written = 0;                 // bytes of this answer received
  std::unique_ptr<PartWriter> writer;  // from the start of the answer's body
  bool body_started = false;
  // Nonzero only while OnBody has paused the transfer; DownloadAll asks Fits for this same size
  // before resuming.
  size_t paused = 0;  // the bytes the writer had no room for (the transfer waits meanwhile)
  BodyPlacement placement;
  std::string content_range, repr_digest, error_body;
  // Stays -1 when the field is missing or not a number.
  int64_t content_length = -1;
  // Set only by the callbacks; Complete fails the file without a retry when it is set.
  errors::Error failure;  // why a callback stopped the transfer
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // the one every transfer runs on
  curl_slist* headers = nullptr;
  Progress* progress = nullptr;
  DownloadStats* stats = nullptr;

  std::string part() const { return file->path + ".part"; }
  // Returns 0 before any status line has arrived, and otherwise the code of the latest answer.
  long Status() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  // Safe to call twice, because it marks fd closed.
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The answer's body begins: where it goes in the .part.
bool StartBody(Job& job) {
  // Set before anything can fail, so StartBody runs at most once per attempt.
  job.body_started = true;
  long status = job.Status();
  // Error answers get no placement and no writer; OnBody collects their body for the message
  // instead.
  if (status != 200 && status != 206) return true;  // an error answer; its body is the message
  // Example: with offset 1000, 206 with "bytes 1000-4999/5000" gives start 1000 and total 5000,
  // and 200 gives start 0 and total Content-Length.
  auto placement = PlaceBody(status, job.offset, job.content_range, job.content_length);
  if (!placement) {
    job.failure = fmt::Errorf("%s: the registry answered range %q for a resume at %d",
                              job.file->name, job.content_range, job.offset);
    // OnBody then returns 0 and libcurl aborts with a write error, so Complete sees failure first.
    return false;
  }
  job.placement = *placement;
  // A 200 answer to a Range request carries the whole file, so the old bytes must go.
  if (placement->start == 0 && job.offset > 0) {
    // The whole file came instead of the rest: start over.
    if (::ftruncate(job.fd, 0) != 0) {
      job.failure = fsutil::SysError("truncate", job.part(), errno);
      return false;
    }
    job.offset = 0;
  }
  // Built only after the offset is final, because the writer hashes the .part's first offset bytes
  // and then writes from there. Its callback interrupts curl_multi_poll once it has room again.
  job.writer = std::make_unique<PartWriter>(job.fd, job.part(), job.offset,
                                            [multi = job.multi] { curl_multi_wakeup(multi); });
  // The offset is reported as already received, so a resumed file's progress does not start at
  // zero.
  job.progress->SetTotal(job.progress_id, placement->total, job.offset);
  return true;
}

// libcurl calls this once per header line, including the status line of every answer in the
// exchange.
size_t OnHeader(char* buf, size_t size, size_t count, void* data) {
  auto* job = static_cast<Job*>(data);
  std::string_view line(buf, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A new status line begins a new header block, so fields from an earlier answer, such as an
  // interim one, must not carry over.
  if (line.starts_with("HTTP/")) {
    job->content_range.clear();
    job->repr_digest.clear();
    job->content_length = -1;
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == line.npos) return size * count;
  std::string name(line.substr(0, colon));
  // Header names are case-insensitive, and HTTP/1.1 servers may capitalise them.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (name == "content-range") job->content_range = value;
  if (name == "repr-digest") job->repr_digest = value;
  if (name == "content-length") job->content_length = ParseInt(value).value_or(-1);
  // Any other return value makes libcurl abort the transfer.
  return size * count;
}

size_t OnBody(char* buf, size_t size, size_t count, void* data) {
  auto* job = static_cast<Job*>(data);
  size_t n = size * count;
  // The first body bytes mean every header is in, so the placement can be decided now.
  if (!job->body_started && !StartBody(*job)) return 0;
  long status = job->Status();
  if (status != 200 && status != 206) {
    // The remaining room is clamped at zero. Example: with 4000 bytes kept and n = 500, only 96
    // are appended. All n are still acknowledged so the answer completes.
    job->error_body.append(
        buf, std::min(n, kMaxErrorBody - std::min(kMaxErrorBody, job->error_body.size())));
    return n;
  }
  // A file whose writer is behind pauses its own transfer, not the thread receiving them all:
  // libcurl hands the same bytes again once the transfer goes on.
  if (!job->writer->Fits(n)) {
    // The size is kept because libcurl delivers the same n bytes again after the pause ends.
    job->paused = n;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!job->writer->Write(buf, n)) {
    // Write fails only after the writer's thread failed, and Finish reports that error.
    job->failure = job->writer->Finish().error();
    return 0;
  }
  // Counts only bytes the writer accepted; the size check in Complete relies on it.
  job->written += static_cast<int64_t>(n);
  job->progress->Advance(job->progress_id, static_cast<int64_t>(n));
  job->stats->received += static_cast<int64_t>(n);
  return n;
}

// Opens the .part and prepares the request: a Range for what it holds already.
errors::Error Begin(Job& job, const DownloadOptions& options, CURLM* multi) {
  // Without O_TRUNC an existing .part is kept, so its bytes can be resumed.
  job.fd = ::open(job.part().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (job.fd < 0) return fsutil::SysError("open", job.part(), errno);
  struct stat st {};
  if (::fstat(job.fd, &st) != 0) return fsutil::SysError("stat", job.part(), errno);
  // The .part's current length is where this request resumes; after a truncate it is 0.
  job.offset = st.st_size;
  job.written = 0;
  job.body_started = false;
  job.multi = multi;
  job.error_body.clear();
  // Clears the previous attempt's failure so a retry starts clean.
  job.failure = {};
  job.writer.reset();
  // Counted on each Begin that finds bytes in the .part, retries included.
  if (job.offset > 0) ++job.stats->resumed;

  const Settings& s = options.settings;
  job.easy = curl_easy_init();
  CURL* h = job.easy;
  curl_easy_setopt(h, CURLOPT_URL, job.file->url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // An empty proxy makes libcurl use no proxy, even one named in the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Prevents libcurl from using signals for timeouts, which a program with several threads needs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
  // Requests HTTP/2 only over TLS; plain HTTP keeps HTTP/1.1.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // Over HTTPS the transfers wait for the first connection to offer HTTP/2 and share it. Plain
  // HTTP stays HTTP/1.1, and there the wait only delayed each further connection by tens of
  // milliseconds.
  if (job.file->url.starts_with("https:")) curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  // libcurl keeps this address, so Jobs must not move while their transfers run; DownloadAll sizes
  // its vector once for this reason.
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &job);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &job);
  // Lets DownloadAll find the Job from a finished easy handle.
  curl_easy_setopt(h, CURLOPT_PRIVATE, &job);
  if (options.max_rate > 0) {
    // The limit applies to each transfer separately, not to all of them together.
    curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(options.max_rate));
  }
  if (!s.cacert.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, s.cacert.c_str());
  if (!s.cert.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, s.cert.c_str());
  if (!s.key.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, s.key.c_str());
  if (s.insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!s.authorization.empty()) {
    // The list is owned by the Job and freed in Release.
    job.headers = curl_slist_append(job.headers, ("Authorization: " + s.authorization).c_str());
  }
  if (job.offset > 0) {
    // An open-ended range from the current size: an offset of 1000 sends "bytes=1000-".
    job.headers =
        curl_slist_append(job.headers, fmt::Sprintf("Range: bytes=%d-", job.offset).c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, job.headers);
  // The request only starts on the next curl_multi_perform.
  curl_multi_add_handle(multi, h);
  return {};
}

// Can be called on a Job that never began or was already released, as finish_all does for every
// Job. The writer goes first, and its destructor joins its thread.
void Release(Job& job, CURLM* multi) {
  job.writer.reset();
  job.paused = 0;
  if (job.easy != nullptr) {
    curl_multi_remove_handle(multi, job.easy);
    curl_easy_cleanup(job.easy);
  }
  curl_slist_free_all(job.headers);
  job.easy = nullptr;
  job.headers = nullptr;
}

enum class Outcome { kDone, kRetry, kFailed };

// Checks a finished answer and puts the file in place.
Outcome Complete(Job& job, CURLcode code, const DownloadOptions& options, errors::Error& err) {
  const Download& file = *job.file;
  // An answer with no body, such as an empty file, never reached OnBody, so the placement and
  // writer are set up here.
  if (code == CURLE_OK && !job.body_started && !StartBody(job)) code = CURLE_WRITE_ERROR;
  long status = job.Status();
  // A callback's own failure takes precedence over libcurl's code, which would only say "write
  // error".
  if (job.failure) {
    err = job.failure;
    return Outcome::kFailed;
  }
  if (code != CURLE_OK) {
    // With retries = 3, the first three broken connections retry and the fourth fails, so there
    // are four attempts in all.
    if (++job.attempts <= options.retries) return Outcome::kRetry;
    err = fmt::Errorf("%s: %s", file.name, curl_easy_strerror(code));
    return Outcome::kFailed;
  }
  // A Range past the end of the file; once the budget is spent the 416 falls through as an error
  // answer.
  if (status == 416 && job.offset > 0 && ++job.attempts <= options.retries) {
    // The .part is not shorter than the file: not a prefix of it, so start over.
    if (::ftruncate(job.fd, 0) != 0) {
      err = fsutil::SysError("truncate", job.part(), errno);
      return Outcome::kFailed;
    }
    return Outcome::kRetry;
  }
  // OpenEnvelope turns the status and the collected body into the registry's error.
  if (status != 200 && status != 206) {
    http::Response resp;
    resp.StatusCode = static_cast<int>(status);
    resp.Body = job.error_body;
    err = fmt::Errorf("%s: %w", file.name, OpenEnvelope(resp).error());
    return Outcome::kFailed;
  }
  auto reject = [&](std::string detail) {
    ::unlink(job.part().c_str());
    err = errors::Make<VerifyError>(file.name, std::move(detail));
    return Outcome::kFailed;
  };
  // Example: 1000 bytes resumed plus 4000 received gives 5000, which must equal the total. An
  // unknown total of -1 skips the check.
  int64_t size = job.offset + job.written;
  if (job.placement.total >= 0 && size != job.placement.total) {
    return reject(fmt::Sprintf("size %d, want %d", size, job.placement.total));
  }
  // Drains the remaining chunks to disk and returns the hash of the whole .part, the resumed bytes
  // included.
  auto got = job.writer->Finish();
  job.writer.reset();
  if (!got) {
    err = got.error();
    return Outcome::kFailed;
  }
  bool checked = false;
  // Checks both the registry's Repr-Digest and the caller's expected digest, whichever are
  // present. When neither is present, checked stays false and the file is kept unverified.
  for (const std::optional<std::string>& want :
       {ParseDigestField(job.repr_digest), std::optional<std::string>(file.want_sha256)}) {
    if (!want || want->empty()) continue;
    if (*want != *got) return reject(fmt::Sprintf("digest sha256:%s, want sha256:%s", *got, *want));
    checked = true;
  }
  if (checked) ++job.stats->verified;
  // The descriptor is closed before the .part takes the file's name.
  job.Close();
  if (::rename(job.part().c_str(), file.path.c_str()) != 0) {
    err = fsutil::SysError("rename", file.path, errno);
    return Outcome::kFailed;
  }
  return Outcome::kDone;
}

}  // namespace

std::optional<BodyPlacement> PlaceBody(long status, int64_t offset,
                                       const std::string& content_range, int64_t content_length) {
  // A 200 answer starts at 0 whatever the offset; its total is Content-Length, or -1 without one.
  if (status == 200) return BodyPlacement{0, content_length};
  // "bytes START-END/TOTAL"
  std::string_view cr = content_range;
  if (status != 206 || !cr.starts_with("bytes ")) return std::nullopt;
  cr.remove_prefix(6);
  size_t dash = cr.find('-'), slash = cr.find('/');
  // Also rejects a slash before the dash, as in "bytes 5/9-".
  if (dash == cr.npos || slash == cr.npos || slash < dash) return std::nullopt;
  auto start = ParseInt(cr.substr(0, dash));
  // Only START is compared with the offset; END is never read.
  if (!start || *start != offset) return std::nullopt;
  std::string_view total_text = cr.substr(slash + 1);
  // "*" means the registry does not know the total, which is kept as -1.
  auto total = total_text == "*" ? std::optional<int64_t>(-1) : ParseInt(total_text);
  if (!total) return std::nullopt;
  return BodyPlacement{*start, *total};
}

errors::Result<DownloadStats> DownloadAll(const context::Context& ctx,
                                          const std::vector<Download>& files,
                                          const DownloadOptions& options, Progress& progress) {
  DownloadStats stats;
  // The multi handle is cleaned up when DownloadAll returns; finish_all has removed every easy
  // handle from it by then.
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> owned(curl_multi_init(),
                                                              curl_multi_cleanup);
  CURLM* multi = owned.get();
  // Allows transfers to the same host to share one HTTP/2 connection as streams.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Sized once and never resized, so the Job addresses given to libcurl stay valid.
  std::vector<Job> jobs(files.size());
  std::deque<Job*> waiting;
  for (size_t i = 0; i < files.size(); ++i) {
    jobs[i].file = &files[i];
    jobs[i].progress = &progress;
    jobs[i].stats = &stats;
    // The total is unknown (-1) until StartBody learns it.
    jobs[i].progress_id = progress.Add(files[i].name, -1);
    waiting.push_back(&jobs[i]);
  }
  std::vector<errors::Error> failures;
  int running = 0;
  auto finish_all = [&](errors::Error err) {
    for (Job& job : jobs) {
      Release(job, multi);
      job.Close();
    }
    progress.End();
    return err;
  };
  while (!waiting.empty() || running > 0) {
    // A parallel value of 0 or below still runs one file at a time.
    while (!waiting.empty() && running < std::max(1, options.parallel)) {
      Job* job = waiting.front();
      waiting.pop_front();
      // A file whose .part cannot be opened fails at once, with no retry.
      if (auto err = Begin(*job, options, multi)) {
        failures.push_back(err);
        job->Close();
        progress.Finish(job->progress_id, "failed");
        continue;
      }
      ++running;
    }
    // Checked once per pass; the 100 ms poll bounds how late a stop is seen. The .part files are
    // kept.
    if (ctx.Done()) return std::unexpected(finish_all(errors::Make<StoppedError>()));
    int still = 0;
    // Runs the header and body callbacks of every transfer that has data.
    curl_multi_perform(multi, &still);
    // Here still counts the messages left in the queue, not the running transfers.
    while (CURLMsg* msg = curl_multi_info_read(multi, &still)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Job* job = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&job));
      CURLcode code = msg->data.result;
      errors::Error err;
      Outcome outcome = Complete(*job, code, options, err);
      // Release comes after Complete, which still reads the status from the easy handle.
      Release(*job, multi);
      --running;
      if (outcome == Outcome::kRetry) {
        job->Close();
        // Placed at the front so it begins on the next pass, before any file not yet started;
        // Begin measures the .part again.
        waiting.push_front(job);
        continue;
      }
      job->Close();
      progress.Finish(job->progress_id, outcome == Outcome::kDone ? "done" : "failed");
      if (err) failures.push_back(err);
    }
    for (Job& job : jobs) {
      // Resumes only when the writer can take the same bytes OnBody refused. The writer's callback
      // woke the poll so this check runs promptly.
      if (job.paused > 0 && job.writer->Fits(job.paused)) {
        job.paused = 0;
        curl_easy_pause(job.easy, CURLPAUSE_CONT);  // may hand the bytes over at once
      }
    }
    progress.Tick();
    // Waits up to 100 ms for network activity, or less when a writer calls curl_multi_wakeup.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  finish_all({});
  // Every file is attempted before the failures are reported together.
  if (!failures.empty()) return std::unexpected(errors::Join(failures));
  return stats;
}

}  // namespace client
