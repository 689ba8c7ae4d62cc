/*
 * Sends HTTP requests through a libcurl easy handle made for each call, driven through a multi
 * handle by PerformUntilDone with the request's context. Each Client owns a Transport whose share
 * handle lets those handles reuse connections, resolved names and TLS sessions, with one mutex per
 * lock kind. exchange fills an Exchange that the callbacks share: ReadBody pulls the request body,
 * WriteBody fills the response or feeds a sink, and WriteHeader parses the status line and fields.
 * After the transfer, the flags those callbacks set decide which error is returned.
 */
#include "platform/http/client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <memory>
#include <mutex>

#include "platform/fmt/fmt.h"
#include "platform/http/curl_perform.h"
#include "platform/http/status.h"
#include "platform/http/text.h"

namespace http {

// The connections, resolved names and TLS sessions that every request of one client shares.
struct Client::Transport {
  // The share's lock callbacks receive this pointer as user data, so the Transport must stay at
  // one address; it lives behind transport_'s unique_ptr.
  Transport() : share(curl_share_init()) {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Transport() { curl_share_cleanup(share); }

  // Each kind of shared data has its own mutex, so a DNS lookup does not wait on the connection
  // cache; the modulo keeps any value inside the array.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Transport*>(self)->locks[data % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Transport*>(self)->locks[data % kLocks].unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share;
  std::array<std::mutex, kLocks> locks;
};

namespace {

// libcurl's process-wide set-up, before the first handle.
void GlobalInit() {
  // A function-local static runs curl_global_init once, even when the first clients are built
  // concurrently; its result is not checked.
  static const CURLcode once = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)once;
}

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange {
  Request* req = nullptr;
  Response resp;
  errors::Error body_error;                // reading the request body failed
  bool too_large = false;                  // the answer body passed kMaxResponseBody
  const Client::BodyFunc* sink = nullptr;  // takes the answer body instead of resp.Body
  bool stopped = false;                    // the sink ended the exchange
};

// Returning CURL_READFUNC_ABORT fails the transfer, and body_error lets exchange report the read
// error instead of libcurl's text. A read of 0 bytes ends the upload.
size_t ReadBody(char* buf, size_t size, size_t count, void* data) {
  auto* ex = static_cast<Exchange*>(data);
  auto n = ex->req->Body->Read(buf, size * count);
  if (!n) {
    ex->body_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

// Returning fewer bytes than offered makes libcurl stop with CURLE_WRITE_ERROR; stopped and
// too_large tell exchange which cause it was.
size_t WriteBody(char* buf, size_t size, size_t count, void* data) {
  auto* ex = static_cast<Exchange*>(data);
  size_t n = size * count;
  if (ex->sink != nullptr) {
    if ((*ex->sink)(std::string_view(buf, n))) return n;
    ex->stopped = true;
    return 0;
  }
  // The check runs before appending. For example, with kMaxResponseBody minus 10 bytes kept, a
  // 20-byte piece fails, while a body of exactly kMaxResponseBody bytes is kept.
  if (ex->resp.Body.size() + n > kMaxResponseBody) {
    ex->too_large = true;
    return 0;
  }
  ex->resp.Body.append(buf, n);
  return n;
}

size_t WriteHeader(char* buf, size_t size, size_t count, void* data) {
  auto* ex = static_cast<Exchange*>(data);
  // libcurl passes one header line per call, line ending included.
  std::string_view line(buf, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // "HTTP/1.1 503 Try Later" sets Status to "503 Try Later"; "HTTP/2 200" sets "200", which gets a
  // phrase after the transfer.
  if (line.starts_with("HTTP/")) {
    ex->resp.Header.Clear();  // a new answer (after an interim one) starts
    size_t space = line.find(' ');
    ex->resp.Status =
        space == line.npos ? "" : std::string(detail::TrimSpace(line.substr(space + 1)));
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    ex->resp.Header.Add(detail::TrimSpace(line.substr(0, colon)),
                        detail::TrimSpace(line.substr(colon + 1)));
  }
  return size * count;
}

// Adds the PEM certificates of the configuration to the trust store libcurl built from the
// system's roots.
CURLcode AddRoots(CURL*, void* ssl_ctx, void* data) {
  // data is the address of config_.TLS.RootCAsPEM, which lives as long as the client. Reading
  // stops at the first block that is not a certificate; each certificate is freed after the store
  // takes its own reference.
  const auto* pem = static_cast<const std::string*>(data);
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  return CURLE_OK;
}

// "Post", as Go names the operation in a client error.
std::string OperationName(std::string_view method) {
  // Only the letters after the first are lowered: "POST" becomes "Post", and "" becomes "Get".
  std::string op(method.empty() ? "GET" : method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

}  // namespace

Client::Client(ClientConfig config) : config_(std::move(config)) {
  // Must come before the Transport, whose share handle is a libcurl handle.
  GlobalInit();
  transport_ = std::make_unique<Transport>();
}

Client::~Client() = default;

errors::Result<Response> Client::Do(Request& req) { return exchange(req, nullptr); }

errors::Result<Response> Client::Do(Request& req, const BodyFunc& body) {
  return exchange(req, &body);
}

errors::Result<Response> Client::exchange(Request& req, const BodyFunc* body) {
  std::string url = req.URL.String();
  std::string op = OperationName(req.Method);
  // Checked before libcurl so the message names the operation, the URL and the scheme.
  if (req.URL.Scheme != "http" && req.URL.Scheme != "https") {
    return std::unexpected(errors::New(
        fmt::Sprintf("%s %q: unsupported protocol scheme %q", op, url, req.URL.Scheme)));
  }
  // One easy handle per call, cleaned up on every return path; connection reuse comes from the
  // share.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> owned(curl_easy_init(), curl_easy_cleanup);
  CURL* h = owned.get();
  Exchange ex;
  ex.req = &req;
  ex.sink = body;
  // libcurl writes a detailed message here, which is preferred over curl_easy_strerror's generic
  // text.
  char error_text[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(h, CURLOPT_SHARE, transport_->share);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // An empty proxy string turns proxies off, including any taken from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, so handles can run on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  if (config_.MaxIdleConns > 0)
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, long{config_.MaxIdleConns});
  // The connect limit applies only when DialTimeout is positive; for example, 5000 ms dial plus
  // 10000 ms handshake gives 15000 ms.
  if (config_.DialTimeout.count() > 0 && config_.TLSHandshakeTimeout.count() >= 0) {
    auto connect = config_.DialTimeout + config_.TLSHandshakeTimeout;
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  }
  if (config_.Timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.Timeout.count()));
  }
  // A nearer deadline replaces Timeout. For example, Timeout 30000 ms with 2000 ms left sets 2000.
  // A deadline already past gives 1 ms, because 0 would mean no limit to libcurl.
  if (auto deadline = req.Context().Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - context::Clock::now());
    if (config_.Timeout.count() == 0 || left < config_.Timeout) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
    }
  }

  const ClientTLSConfig& tls = config_.TLS;
  if (!tls.RootCAsPEM.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, AddRoots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &tls.RootCAsPEM);
  }
  if (!tls.CertPEM.empty()) {
    // CURL_BLOB_COPY makes libcurl copy the bytes, so these local blobs may go out of scope after
    // the setopt calls.
    curl_blob cert{const_cast<char*>(tls.CertPEM.data()), tls.CertPEM.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(tls.KeyPEM.data()), tls.KeyPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (tls.InsecureSkipVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  std::string method = req.Method.empty() ? "GET" : req.Method;
  // An unknown length (-1) counts as a body, like a positive one.
  bool has_body = req.ContentLength != 0;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    if (config_.UploadBufferSize > 0) {
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, config_.UploadBufferSize);
    }
    // -1 leaves the size unknown, which goes with the chunked field added below.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{req.ContentLength});
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> fields(nullptr, curl_slist_free_all);
  auto add = [&](const std::string& line) {
    // fields owns the list head, which each append may replace.
    fields.reset(curl_slist_append(fields.release(), line.c_str()));
  };
  for (const auto& [key, values] : req.Header) {
    for (const auto& value : values) add(key + ": " + value);
  }
  add("Expect:");                                             // no 100-continue round trip
  if (!req.Header.Has("Content-Type")) add("Content-Type:");  // nor libcurl's form type
  if (has_body && req.ContentLength < 0) add("Transfer-Encoding: chunked");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields.get());

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  CURLcode rc = multi ? PerformUntilDone(h, multi.get(), req.Context()) : CURLE_OUT_OF_MEMORY;
  // A sink that answered false ends the transfer with a write error, which counts as a normal
  // finish.
  if (rc == CURLE_WRITE_ERROR && ex.stopped) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string why = error_text[0] ? error_text : curl_easy_strerror(rc);
    // Checked in this order: a request-body failure, an oversized answer, the context ending, then
    // a timeout; anything else carries libcurl's text.
    if (ex.body_error) {
      return std::unexpected(
          fmt::Errorf("%s %q: reading the request body: %w", op, url, ex.body_error));
    }
    if (ex.too_large) {
      return std::unexpected(errors::New(
          fmt::Sprintf("%s %q: answer body larger than %d bytes", op, url, kMaxResponseBody)));
    }
    // An abort from the transfer is blamed on the context only when the context has actually
    // ended.
    if (rc == CURLE_ABORTED_BY_CALLBACK && req.Context().Done()) {
      return std::unexpected(fmt::Errorf("%s %q: %w", op, url, req.Context().Err()));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return std::unexpected(
          errors::Make<TimeoutError>(fmt::Sprintf("%s %q: timeout exceeded: %s", op, url, why)));
    }
    return std::unexpected(errors::New(fmt::Sprintf("%s %q: %s", op, url, why)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.resp.StatusCode = static_cast<int>(status);
  // HTTP/2 has no reason phrase; the standard one stands in.
  if (ex.resp.Status.find(' ') == std::string::npos) {
    // For example, "200" becomes "200 " followed by StatusText's phrase for 200.
    ex.resp.Status = fmt::Sprintf("%d %s", status, StatusText(ex.resp.StatusCode));
  }
  return std::move(ex.resp);
}

errors::Result<Request> NewClientRequest(const context::Context& ctx, std::string_view method,
                                         std::string_view url, std::string body) {
  auto parsed = ParseRequestURI(url);
  if (!parsed) return std::unexpected(parsed.error());
  // Do needs an absolute URL, so a parsed URL without a scheme is refused here.
  if (parsed->Scheme.empty()) {
    return std::unexpected(errors::New(fmt::Sprintf("parse %q: not an absolute URL", url)));
  }
  Request req;
  req.Method = std::string(method);
  req.URL = std::move(*parsed);
  req.Host = req.URL.Host;
  // The exact body size, so an empty body gives 0 and a GET then sends no body.
  req.ContentLength = static_cast<int64_t>(body.size());
  req.Body = std::make_shared<StringReader>(std::move(body));
  req.SetContext(ctx);
  return req;
}

}  // namespace http
