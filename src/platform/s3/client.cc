/*
 * Sends S3 requests over libcurl with SigV4 signing and parses their answers. Each public
 * operation fills a request and passes it to do_, which builds the URL, retries transient failures
 * with jittered backoff and hands each try to attempt. attempt takes a curl handle from the pool,
 * wires the callbacks through one transfer, runs it and returns the handle to the pool. checked
 * then turns any answer of 300 or more into an Error. The pool keeps idle easy handles, each with
 * its multi handle, so connections survive between requests.
 */
#include "platform/s3/client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "platform/fmt/fmt.h"
#include "platform/http/curl_perform.h"
#include "platform/s3/xml.h"

namespace s3 {

// One request as the operations describe it.
struct Client::request {
  std::string op;      // the operation's name, for errors and logs
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string bucket;
  std::string key;                           // empty for bucket requests
  std::map<std::string, std::string> query;  // sorted; a value may be empty ("?uploads=")
  std::vector<std::string> headers;          // "Name: value"
  std::string_view body;                     // sent with PUT and POST
  const Sink* sink = nullptr;                // receives a successful GET's body
};

struct Client::response {
  // Set by attempt once the transfer finishes; it stays 0 when the transfer fails.
  int status = 0;
  // Filled from the answer's headers by onHeader.
  ObjectInfo info;
  std::string body;  // the body of an answer that went to no sink
};

namespace {

using namespace std::chrono_literals;

// Handles whose connections stay open between requests.
constexpr size_t kMaxIdleHandles = 16;
// The most of an answer's body kept when it goes to no sink (XML answers and error bodies).
constexpr size_t kMaxKeptBody = 16 << 20;
// Bodies from this size on are sent only after the server's "100 Continue".
constexpr size_t kExpectContinueBytes = 1 << 20;

// Writes two lowercase hex digits per byte, high nibble first: byte 0xAB gives "ab".
std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

std::string digest(const EVP_MD* md, std::string_view data, bool as_base64) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  if (!as_base64) return hex(out, n);
  // Base64 needs 4 characters per 3 bytes, rounded up, plus the NUL that EVP_EncodeBlock writes. A
  // 16-byte MD5 gives a buffer of 25, of which 24 characters are kept.
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), out, static_cast<int>(n));
  b64.resize(len);
  return b64;
}

// RFC 3986 encoding: unreserved characters stay, every other byte is %XX; "/" stays when
// keep_slash.
std::string uriEncode(std::string_view s, bool keep_slash) {
  // Example: "a b/c" gives "a%20b/c" with keep_slash and "a%20b%2Fc" without it. Hex digits are
  // uppercase.
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string trimmed(std::string_view s) {
  // Strips the CR LF that ends each header line, and the spaces around the value.
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
    s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return std::string(s);
}

// What the callbacks of one transfer share.
struct transfer {
  CURL* h = nullptr;
  curl_socket_t sock = CURL_SOCKET_BAD;  // the connection's socket, once known
  const Sink* sink = nullptr;
  // The request body that onRead hands out; uploaded counts how much of it was already sent.
  std::string_view upload;
  size_t uploaded = 0;
  Client::response* resp = nullptr;
  // An error the sink returned; attempt reports it instead of libcurl's write error.
  errors::Error sinkErr;
};

// Acknowledges what the connection received at once. A store may write an answer in two
// pieces and hold the second until the first is acknowledged (Nagle's algorithm); on a reused
// connection the kernel delays that acknowledgement by 40 ms, which then becomes the floor of
// every GET and LIST. Called after each read of the answer.
void acknowledgeNow(const transfer& t) {
  // Linux does not keep TCP_QUICKACK on, so it is set again on every call.
  if (t.sock == CURL_SOCKET_BAD) return;
  int one = 1;
  setsockopt(t.sock, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Notes the socket of a new connection.
int onSocket(void* user, curl_socket_t sock, curlsocktype) {
  // libcurl calls this only for connections it opens, so the socket of a reused connection comes
  // from the pool instead.
  static_cast<transfer*>(user)->sock = sock;
  return CURL_SOCKOPT_OK;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->resp->info = ObjectInfo{};  // a new answer (after "100 Continue" or a redirect)
    acknowledgeNow(*t);
    return size * n;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers, or any other line without a colon, is passed over.
  if (colon == std::string_view::npos) {
    acknowledgeNow(*t);
    return size * n;
  }
  std::string name(line.substr(0, colon));
  // Names are lowercased, so "X-Amz-Meta-Kind: log" is stored as Metadata["kind"] = "log".
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  std::string value = trimmed(line.substr(colon + 1));
  if (name == "content-length") {
    try {
      // A length that does not parse leaves ContentLength at its reset value.
      t->resp->info.ContentLength = std::stoll(value);
    } catch (...) {
    }
  } else if (name == "etag") {
    t->resp->info.ETag = value;
  } else if (name.starts_with("x-amz-meta-")) {
    t->resp->info.Metadata[name.substr(11)] = value;
  } else if (name == "last-modified") {
    time_t when = curl_getdate(value.c_str(), nullptr);
    // curl_getdate gives -1 for a date it cannot read, which leaves LastModified unset.
    if (when != -1) t->resp->info.LastModified = std::chrono::system_clock::from_time_t(when);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  acknowledgeNow(*t);
  long status = 0;
  // The status is read on every write because only a 2xx body may go to the sink.
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
  // An error body is kept in resp->body so that ParseError can read it.
  if (t->sink && status >= 200 && status < 300) {
    if (errors::Error err = (*t->sink)(data, size * n)) {
      t->sinkErr = err;
      // Returning less than was given makes libcurl end the transfer with a write error.
      return 0;
    }
    return size * n;
  }
  // Past 16 MiB the transfer is ended the same way instead of letting the buffer grow.
  if (t->resp->body.size() + size * n > kMaxKeptBody) return 0;
  t->resp->body.append(data, size * n);
  return size * n;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  // Copies at most what is left; returning 0 tells libcurl the body is complete.
  size_t take = std::min(size * n, t->upload.size() - t->uploaded);
  std::memcpy(buf, t->upload.data() + t->uploaded, take);
  t->uploaded += take;
  return take;
}

// A POST is repeated only when it is a multi-object delete, whose effect a repeat does not change.
bool retryable(const Client::request& req) {
  return req.method != "POST" || req.query.contains("delete");
}

}  // namespace

struct Client::pool {
  // An idle handle, the multi handle its transfers run on, which keeps its connection open, and
  // that connection's socket.
  struct kept {
    CURL* h;
    CURLM* multi;
    curl_socket_t sock;
  };
  std::mutex mu;
  std::vector<kept> idle;

  // A handle, or one whose h or multi is null when libcurl could not make one.
  kept take() {
    {
      std::lock_guard lock(mu);
      // The most recently returned handle is taken first.
      if (!idle.empty()) {
        kept k = idle.back();
        idle.pop_back();
        curl_easy_reset(k.h);  // the connection stays with the multi handle
        return k;
      }
    }
    // A fresh pair is made outside the lock when none is idle; its socket stays unknown until
    // onSocket sees the new connection.
    return {curl_easy_init(), curl_multi_init(), CURL_SOCKET_BAD};
  }
  void give(kept k) {
    std::lock_guard lock(mu);
    // A handle that failed to init, or one beyond kMaxIdleHandles, is destroyed, which closes its
    // connection.
    if (k.h != nullptr && k.multi != nullptr && idle.size() < kMaxIdleHandles) {
      idle.push_back(k);
    } else {
      drop(k);
    }
  }
  static void drop(const kept& k) {
    if (k.h != nullptr) curl_easy_cleanup(k.h);
    if (k.multi != nullptr) curl_multi_cleanup(k.multi);
  }
  ~pool() {
    for (kept& k : idle) drop(k);
  }
};

Client::Client(Config config, ClientOptions options)
    : config_(std::move(config)), options_(std::move(options)), pool_(std::make_unique<pool>()) {
  static std::once_flag once;
  // curl_global_init must run once per process before any other libcurl use; call_once also keeps
  // concurrent constructors from racing.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (config_.Endpoint.empty())
    config_.Endpoint = "https://s3." + config_.Region + ".amazonaws.com";
  // Values below 1 mean a single attempt.
  if (options_.MaxAttempts < 1) options_.MaxAttempts = 1;
}

Client::~Client() = default;

errors::Result<Client::response> Client::do_(const context::Context& ctx, const request& req) {
  // Path-style: endpoint/bucket/key; virtual-hosted: the bucket in front of the endpoint's host.
  std::string path = "/";
  std::string base = config_.Endpoint;
  if (options_.UsePathStyle) {
    path += req.bucket;
    if (!req.key.empty()) path += "/" + uriEncode(req.key, true);
  } else {
    size_t scheme = base.find("://");
    // An endpoint without a scheme gets the bucket at its very start.
    size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    base.insert(host, req.bucket + ".");
    path += uriEncode(req.key, true);
  }
  std::string query;
  // The map is sorted, so the query is always in key order, as in list-type=2&prefix=logs%2F. An
  // empty value still gets its "=".
  for (const auto& [k, v] : req.query) {
    if (!query.empty()) query += "&";
    query += uriEncode(k, false) + "=" + uriEncode(v, false);
  }
  std::string url = base + path + (query.empty() ? "" : "?" + query);
  // Method, path and query for options_.Transport, without the host.
  RequestLine line{req.method, path, query};

  // A retry after part of a body reached the sink would hand it the same bytes again.
  int64_t delivered = 0;
  Sink counting;
  // The copy points at the counting sink, while req keeps the caller's sink.
  request sent = req;
  if (req.sink) {
    // Counts every byte handed to the caller's sink, across all attempts.
    counting = [&](const char* data, size_t n) {
      delivered += static_cast<int64_t>(n);
      return (*req.sink)(data, n);
    };
    sent.sink = &counting;
  }
  // A request that may not be repeated gets one attempt, whatever MaxAttempts says.
  const int attempts = retryable(req) ? options_.MaxAttempts : 1;
  // Each call starts again from RetryBackoff.
  auto backoff = options_.RetryBackoff;
  for (int i = 1;; ++i) {
    auto resp = attempt(ctx, sent, url, line);
    // A failure counts as transient when it is a 5xx answer, or an Error with status 0 (a
    // transport failure from attempt) while the context is still live. 3xx and 4xx answers arrive
    // as errors carrying their status and are not retried.
    bool transient = resp ? resp->status >= 500
                          : !ctx.Done() && errors::As<Error>(resp.error()) &&
                                errors::As<Error>(resp.error())->StatusCode == 0;
    // A 5xx on the last attempt is returned as an answer, which checked turns into an error.
    if (!transient || i >= attempts || delivered > 0) return resp;
    if (options_.Log) {
      options_.Log(
          fmt::Sprintf("retrying %s %s (attempt %d of %d): %s", req.method, url, i + 1, attempts,
                       resp ? fmt::Sprintf("status %d", resp->status) : resp.error().Message()));
    }
    static thread_local std::mt19937 rng{std::random_device{}()};
    // The wait is half the backoff plus a random part of up to the whole backoff. With a backoff
    // of 100 ms the wait is 50 to 150 ms, and then 100 to 300 ms.
    auto wait = backoff / 2 + std::chrono::milliseconds(
                                  std::uniform_int_distribution<int64_t>(0, backoff.count())(rng));
    // A cancelled context ends both the wait and the retries, with the context's error.
    if (!context::Sleep(ctx, wait)) return std::unexpected(ctx.Err());
    backoff *= 2;
  }
}

errors::Result<Client::response> Client::attempt(const context::Context& ctx, const request& req,
                                                 const std::string& url, const RequestLine& line) {
  response resp;
  errors::Error failure;
  // Everything a transfer needs lives inside send, and the handle goes back to the pool before
  // send returns.
  auto send = [&]() -> errors::Result<int> {
    auto [h, multi, sock] = pool_->take();
    // A failed init still goes to give, which frees whichever half was made.
    if (!h || !multi) {
      pool_->give({h, multi, sock});
      return std::unexpected(errors::New("curl_easy_init failed"));
    }
    // t carries the pooled socket, so acknowledgeNow has a socket even on a reused connection,
    // where onSocket is not called.
    transfer t{h, sock, req.sink, req.body, 0, &resp, {}};
    // Clears what an earlier run of send left, so the answer holds only this transfer's status,
    // headers and body.
    resp = response{};
    // libcurl signs the request with SigV4 for this region and service, using the access key as
    // the user and the secret as the password.
    std::string sigv4 = "aws:amz:" + config_.Region + ":s3";
    curl_slist* headers = nullptr;
    auto add = [&](const std::string& hdr) { headers = curl_slist_append(headers, hdr.c_str()); };
    for (const std::string& hdr : req.headers) add(hdr);
    if (!config_.Creds.SessionToken.empty())
      add("x-amz-security-token: " + config_.Creds.SessionToken);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, config_.Creds.AccessKeyId.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, config_.Creds.SecretAccessKey.c_str());
    // Keeps libcurl from using signals, which matters when handles are used from several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // 512 KiB buffers in each direction cut the number of callback calls on large bodies.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    if (options_.SkipTLSVerification) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // HEAD asks for no body. PUT streams the body through onRead, with its size known up front.
    // POST hands libcurl the body's bytes directly, so the body must stay alive until the transfer
    // ends. Other methods, such as DELETE, are set by name.
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "PUT") {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (req.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // A small body goes right after its headers: waiting for "100 Continue" first would cost a
    // round trip to spare the sending of what is cheap to send.
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     req.body.size() < kExpectContinueBytes ? 0L : 1000L);
    // Runs the transfer on the pooled multi handle, which keeps the connection for the next
    // request.
    CURLcode rc = http::PerformUntilDone(h, multi, ctx);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    // The handle goes back with the socket this transfer used, for the next request's
    // acknowledgeNow.
    pool_->give({h, multi, t.sock});
    if (rc != CURLE_OK) {
      // A sink's error is reported first, since it is what made libcurl stop.
      if (t.sinkErr) return std::unexpected(t.sinkErr);
      if (ctx.Done()) return std::unexpected(ctx.Err());
      // Status 0 marks a transport failure, which do_ treats as transient.
      return std::unexpected(errors::Make<Error>(
          req.op, 0, "", fmt::Sprintf("%s %s: %s", req.method, url, curl_easy_strerror(rc))));
    }
    resp.status = static_cast<int>(status);
    return resp.status;
  };
  // options_.Transport, when set, runs send through RoundTrip with the request line; otherwise
  // send runs directly.
  auto status = options_.Transport ? options_.Transport->RoundTrip(line, send) : send();
  if (options_.Log) {
    options_.Log(fmt::Sprintf("%s %s: %s", req.method, url,
                              status ? std::to_string(*status) : status.error().Message()));
  }
  if (!status) return std::unexpected(status.error());
  // 3xx and 4xx answers become an Error carrying the code and message parsed from the body.
  if (resp.status >= 300) {
    if (resp.status >= 500) return resp;  // retried by the caller, then turned into an error
    ErrorBody body = ParseError(resp.body);
    return std::unexpected(errors::Make<Error>(req.op, resp.status, body.Code, body.Message));
  }
  return resp;
}

namespace {

// The answer of a request, an error for a status of 300 or more.
errors::Result<Client::response> checked(const std::string& op,
                                         errors::Result<Client::response> resp) {
  // Errors pass through unchanged; a 5xx that outlasted the retries becomes an Error here.
  if (!resp) return resp;
  if (resp->status >= 300) {
    ErrorBody body = ParseError(resp->body);
    return std::unexpected(errors::Make<Error>(op, resp->status, body.Code, body.Message));
  }
  return resp;
}

// PutObject, UploadPart and CreateBucket send this so the body is not hashed before sending;
// requests without a body send kEmptyHash.
const std::string kUnsigned = "x-amz-content-sha256: UNSIGNED-PAYLOAD";
const std::string kEmptyHash =
    "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The hex SHA-256 of the body, for requests that sign their payload.
std::string hashHeader(std::string_view body) {
  return "x-amz-content-sha256: " + digest(EVP_sha256(), body, false);
}

// The headers of an XML body the store requires a checksum of.
std::vector<std::string> checkedXMLHeaders(std::string_view body) {
  return {hashHeader(body), "Content-Type: application/xml",
          "Content-MD5: " + digest(EVP_md5(), body, true)};
}

}  // namespace

errors::Result<ObjectInfo> Client::HeadObject(const context::Context& ctx,
                                              const std::string& bucket, const std::string& key) {
  // The whole result comes from headers: length, ETag, Last-Modified and x-amz-meta- metadata.
  request req{"HeadObject", "HEAD", bucket, key, {}, {kEmptyHash}, {}, nullptr};
  auto resp = checked(req.op, do_(ctx, req));
  if (!resp) return std::unexpected(resp.error());
  return resp->info;
}

errors::Result<ObjectInfo> Client::GetObject(const context::Context& ctx, const std::string& bucket,
                                             const std::string& key, const Sink& sink,
                                             std::optional<std::pair<int64_t, int64_t>> range) {
  request req{"GetObject", "GET", bucket, key, {}, {kEmptyHash}, {}, &sink};
  // The range is inclusive: {0, 99} asks for the first 100 bytes.
  if (range) req.headers.push_back(fmt::Sprintf("Range: bytes=%d-%d", range->first, range->second));
  // Once the first bytes reached the sink, a failure is not retried, so the sink never sees a byte
  // twice.
  auto resp = checked(req.op, do_(ctx, req));
  if (!resp) return std::unexpected(resp.error());
  return resp->info;
}

errors::Result<std::string> Client::GetObjectString(const context::Context& ctx,
                                                    const std::string& bucket,
                                                    const std::string& key) {
  std::string out;
  Sink sink = [&](const char* data, size_t n) {
    out.append(data, n);
    return errors::Error();
  };
  // The whole body is gathered in memory, and on error the partial text is dropped.
  auto info = GetObject(ctx, bucket, key, sink);
  if (!info) return std::unexpected(info.error());
  return out;
}

errors::Error Client::PutObject(const context::Context& ctx, const std::string& bucket,
                                const std::string& key, std::string_view body,
                                const std::string& content_type,
                                const std::map<std::string, std::string>& metadata) {
  request req{"PutObject", "PUT",  bucket, key, {}, {kUnsigned, "Content-Type: " + content_type},
              body,        nullptr};
  // Metadata names go out as x-amz-meta- headers, and onHeader reads them back lowercased.
  for (const auto& [name, value] : metadata)
    req.headers.push_back("x-amz-meta-" + name + ": " + value);
  auto resp = checked(req.op, do_(ctx, req));
  return resp ? errors::Error() : resp.error();
}

errors::Error Client::DeleteObject(const context::Context& ctx, const std::string& bucket,
                                   const std::string& key) {
  request req{"DeleteObject", "DELETE", bucket, key, {}, {kEmptyHash}, {}, nullptr};
  auto resp = checked(req.op, do_(ctx, req));
  // A missing key counts as deleted, so deleting the same key twice succeeds.
  if (!resp && errors::As<Error>(resp.error()) &&
      errors::As<Error>(resp.error())->Code == "NoSuchKey") {
    return {};
  }
  return resp ? errors::Error() : resp.error();
}

errors::Error Client::DeleteObjects(const context::Context& ctx, const std::string& bucket,
                                    const std::vector<std::string>& keys) {
  // Keys go in chunks of at most kMaxDeleteKeys, one POST each; an empty list sends no request.
  for (size_t start = 0; start < keys.size(); start += kMaxDeleteKeys) {
    auto first = keys.begin() + static_cast<std::ptrdiff_t>(start);
    std::vector<std::string> chunk(
        first, first + static_cast<std::ptrdiff_t>(std::min(kMaxDeleteKeys, keys.size() - start)));
    std::string body = DeleteObjectsXML(chunk);
    // The delete query makes this POST retryable.
    request req{.op = "DeleteObjects",
                .method = "POST",
                .bucket = bucket,
                .key = "",
                .query = {{"delete", ""}},
                .headers = checkedXMLHeaders(body),
                .body = body};
    auto resp = checked(req.op, do_(ctx, req));
    if (!resp) return resp.error();
    // The store answers 200 and lists per-key failures in the body. The first failure that is not
    // NoSuchKey ends the call, and later chunks are not sent.
    for (const DeleteFailure& f : ParseDeleteResult(resp->body)) {
      if (f.Code == "NoSuchKey") continue;
      return errors::Make<Error>(req.op, resp->status, f.Code,
                                 fmt::Sprintf("%s: %s", f.Key, f.Message));
    }
  }
  return {};
}

errors::Result<ListPage> Client::ListObjectsV2(const context::Context& ctx,
                                               const std::string& bucket, const std::string& prefix,
                                               const std::string& token,
                                               const std::string& delimiter) {
  // prefix is always sent, even when empty; the token and the delimiter are sent only when set.
  request req{"ListObjectsV2", "GET", bucket, "", {{"list-type", "2"}, {"prefix", prefix}},
              {kEmptyHash},    {},    nullptr};
  if (!token.empty()) req.query["continuation-token"] = token;
  if (!delimiter.empty()) req.query["delimiter"] = delimiter;
  auto resp = checked(req.op, do_(ctx, req));
  if (!resp) return std::unexpected(resp.error());
  return ParseListPage(resp->body);
}

errors::Result<std::vector<ListedObject>> Client::ListAll(const context::Context& ctx,
                                                          const std::string& bucket,
                                                          const std::string& prefix) {
  std::vector<ListedObject> out;
  std::string token;
  for (;;) {
    auto page = ListObjectsV2(ctx, bucket, prefix, token);
    if (!page) return std::unexpected(page.error());
    for (ListedObject& o : page->Contents) out.push_back(std::move(o));
    // An empty token also stops the loop, which would otherwise start again from the first page.
    if (!page->IsTruncated || page->NextContinuationToken.empty()) return out;
    token = page->NextContinuationToken;
  }
}

errors::Result<std::vector<std::string>> Client::ListCommonPrefixes(const context::Context& ctx,
                                                                    const std::string& bucket,
                                                                    const std::string& prefix,
                                                                    const std::string& delimiter) {
  std::vector<std::string> out;
  std::string token;
  for (;;) {
    auto page = ListObjectsV2(ctx, bucket, prefix, token, delimiter);
    if (!page) return std::unexpected(page.error());
    // Only the prefixes are kept; the objects of each page are dropped.
    for (std::string& p : page->CommonPrefixes) out.push_back(std::move(p));
    if (!page->IsTruncated || page->NextContinuationToken.empty()) return out;
    token = page->NextContinuationToken;
  }
}

errors::Error Client::HeadBucket(const context::Context& ctx, const std::string& bucket) {
  request req{"HeadBucket", "HEAD", bucket, "", {}, {kEmptyHash}, {}, nullptr};
  auto resp = checked(req.op, do_(ctx, req));
  return resp ? errors::Error() : resp.error();
}

errors::Error Client::CreateBucket(const context::Context& ctx, const std::string& bucket) {
  std::string body;
  // Outside us-east-1 the bucket's region must be named.
  if (config_.Region != "us-east-1") body = CreateBucketXML(config_.Region);
  request req{"CreateBucket", "PUT",  bucket, "", {}, {kUnsigned, "Content-Type: application/xml"},
              body,           nullptr};
  auto resp = checked(req.op, do_(ctx, req));
  return resp ? errors::Error() : resp.error();
}

errors::Result<std::vector<LifecycleRule>> Client::GetBucketLifecycle(const context::Context& ctx,
                                                                      const std::string& bucket) {
  // The lifecycle subresource, with an empty value, selects the bucket's lifecycle rules.
  request req{"GetBucketLifecycleConfiguration",
              "GET",
              bucket,
              "",
              {{"lifecycle", ""}},
              {kEmptyHash},
              {},
              nullptr};
  auto resp = checked(req.op, do_(ctx, req));
  if (!resp) return std::unexpected(resp.error());
  return ParseLifecycle(resp->body);
}

errors::Error Client::PutBucketLifecycle(const context::Context& ctx, const std::string& bucket,
                                         const std::vector<LifecycleRule>& rules) {
  std::string body = LifecycleXML(rules);
  request req{.op = "PutBucketLifecycleConfiguration",
              .method = "PUT",
              .bucket = bucket,
              .key = "",
              .query = {{"lifecycle", ""}},
              .headers = checkedXMLHeaders(body),
              .body = body};
  auto resp = checked(req.op, do_(ctx, req));
  return resp ? errors::Error() : resp.error();
}

errors::Error Client::DeleteBucketLifecycle(const context::Context& ctx,
                                            const std::string& bucket) {
  request req{"DeleteBucketLifecycle", "DELETE",     bucket, "",
              {{"lifecycle", ""}},     {kEmptyHash}, {},     nullptr};
  auto resp = checked(req.op, do_(ctx, req));
  return resp ? errors::Error() : resp.error();
}

errors::Result<std::string> Client::CreateMultipartUpload(const context::Context& ctx,
                                                          const std::string& bucket,
                                                          const std::string& key,
                                                          const std::string& content_type) {
  // A POST without the delete query, so it is tried once.
  request req{"CreateMultipartUpload",
              "POST",
              bucket,
              key,
              {{"uploads", ""}},
              {kEmptyHash, "Content-Type: " + content_type},
              {},
              nullptr};
  auto resp = checked(req.op, do_(ctx, req));
  if (!resp) return std::unexpected(resp.error());
  std::string id = ParseUploadId(resp->body);
  // An answer without an id becomes an error carrying the answer's status.
  if (id.empty()) {
    return std::unexpected(
        errors::Make<Error>(req.op, resp->status, "", "answer without UploadId"));
  }
  return id;
}

errors::Result<std::string> Client::UploadPart(const context::Context& ctx,
                                               const std::string& bucket, const std::string& key,
                                               const std::string& upload_id, int part_number,
                                               std::string_view body) {
  request req{"UploadPart",
              "PUT",
              bucket,
              key,
              {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}},
              {kUnsigned, "Content-Type: application/octet-stream"},
              body,
              nullptr};
  auto resp = checked(req.op, do_(ctx, req));
  if (!resp) return std::unexpected(resp.error());
  // The caller keeps this ETag with the part number for CompleteMultipartUpload.
  return resp->info.ETag;
}

errors::Error Client::CompleteMultipartUpload(const context::Context& ctx,
                                              const std::string& bucket, const std::string& key,
                                              const std::string& upload_id,
                                              const std::vector<CompletedPart>& parts) {
  std::string body = CompleteMultipartXML(parts);
  // Tried once, as a POST without the delete query.
  request req{"CompleteMultipartUpload",
              "POST",
              bucket,
              key,
              {{"uploadId", upload_id}},
              {hashHeader(body), "Content-Type: application/xml"},
              body,
              nullptr};
  auto resp = checked(req.op, do_(ctx, req));
  if (!resp) return resp.error();
  // The store may answer 200 and report the failure in the body.
  ErrorBody failed = ParseError(resp->body);
  if (!failed.Code.empty()) {
    return errors::Make<Error>(req.op, resp->status, failed.Code, failed.Message);
  }
  return {};
}

errors::Error Client::AbortMultipartUpload(const context::Context& ctx, const std::string& bucket,
                                           const std::string& key, const std::string& upload_id) {
  // A DELETE, so it is retried like any other request that is not a POST.
  request req{"AbortMultipartUpload",    "DELETE",     bucket, key,
              {{"uploadId", upload_id}}, {kEmptyHash}, {},     nullptr};
  auto resp = checked(req.op, do_(ctx, req));
  return resp ? errors::Error() : resp.error();
}

}  // namespace s3
