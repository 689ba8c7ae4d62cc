// Feeds the server's HTTP/1.1 front as one connection sees it: request lines and header fields
// (RequestParser), Content-Length and chunked body framing with trailers, pipelined requests on a
// keep-alive connection, and the answers written back. The bytes arrive in pieces whose size the
// first input byte sets, as from a slow or a fast peer.
#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/conn.h"
#include "platform/http/conn_tracker.h"
#include "platform/http/server_conn.h"
#include "platform/http/status.h"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The peer: it has sent the input and then closed its side.
class InputConn : public http::detail::Conn {
 public:
  InputConn(std::string_view input, size_t piece) : input_(input), piece_(piece) {}

  size_t ReadSome(char* buf, size_t n, error_code& ec) override { return Take(buf, n, ec); }
  size_t TryRead(char* buf, size_t n, error_code& ec) override { return Take(buf, n, ec); }
  void WriteAll(std::span<const asio::const_buffer>, error_code& ec) override { ec = {}; }
  bool CanSendFile() const override { return false; }
  errors::Error SendFile(std::string_view, int, int64_t, int64_t) override {
    return http::ErrNotSupported;
  }
  size_t TryWrite(std::string_view data) override { return data.size(); }
  void AsyncWaitReadable(std::function<void(const error_code&)>) override {}
  void CloseWrite() override {}
  void Abort() override {}
  int NativeHandle() override { return -1; }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }

 private:
  size_t Take(char* buf, size_t n, error_code& ec) {
    if (input_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    size_t k = std::min({n, piece_, input_.size()});
    std::memcpy(buf, input_.data(), k);
    input_.remove_prefix(k);
    ec = {};
    return k;
  }

  std::string_view input_;
  size_t piece_;
};

// The connection logs an exception that escaped the exchange; here that is a finding.
class Owner : public http::detail::ConnOwner {
 public:
  bool ShuttingDown() override { return false; }
  void LogError(const std::string& line) override {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::abort();
  }
};

// Reads the whole body in small pieces and answers with some of what it saw, header values
// included (they must not be able to break the answer's framing).
void Handle(http::ResponseWriter& w, http::Request& r) {
  char buf[1000];
  size_t total = 0;
  for (;;) {
    auto n = r.Body->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  w.Header().Set("X-Echo", r.Header.Get("X-Echo"));
  w.Header().Set("X-Path", r.URL.Path);
  if (r.URL.Query().Get("chunked") != "") {
    w.WriteHeader(http::StatusOK);
    (void)w.Write(std::string(40000, 'a'));
    (void)w.Flush();
  }
  (void)w.Write(r.Method + " " + std::to_string(total));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] == 0 ? 1 << 20 : data[0];
  InputConn conn(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  http::detail::ConnTracker tracker(1, conn);
  Owner owner;
  http::Handler handler = Handle;
  http::detail::Http1Conn http1(conn, tracker, owner, handler);
  using HeaderState = http::detail::Http1Conn::HeaderState;
  using After = http::detail::Http1Conn::After;
  // As the server's connection loop: read until a header is complete, serve, and go on while
  // the connection is kept. An exception is a finding: the server would close the connection.
  for (;;) {
    HeaderState state = http1.ParseHeader();
    while (state == HeaderState::kNeedMore) {
      char scratch[4096];
      error_code ec;
      size_t n = conn.TryRead(scratch, sizeof scratch, ec);
      if (ec) return 0;
      http1.Feed(std::string_view(scratch, n));
      state = http1.ParseHeader();
    }
    if (state == HeaderState::kRefused) {
      (void)http1.RefusalAnswer();
      return 0;
    }
    if (http1.ServeOne() != After::kKeepAlive) return 0;
  }
  return 0;
}
