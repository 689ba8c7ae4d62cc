// A server on a free loopback port for tests, and a small blocking HTTP/1.1 client.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/server.h"

namespace http::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// Peak resident memory of this process in KiB (since the last ResetPeakRss).
inline long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}
inline void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {})
      : server_(std::make_unique<Server>("127.0.0.1:0", std::move(handler), std::move(options))) {
    listen_error_ = server_->Listen();
    if (!listen_error_) {
      thread_ = std::thread([this] { serve_result_ = server_->Serve(); });
    }
  }
  ~TestServer() {
    (void)server_->Close();
    if (thread_.joinable()) thread_.join();
  }

  Server& server() { return *server_; }
  int port() const { return server_->Port(); }
  errors::Error listen_error() const { return listen_error_; }
  // Waits for Serve to return and gives its result.
  errors::Error JoinServe() {
    if (thread_.joinable()) thread_.join();
    return serve_result_;
  }

 private:
  std::unique_ptr<Server> server_;
  errors::Error listen_error_;
  errors::Error serve_result_;
  std::thread thread_;
};

// One client connection.
class Client {
 public:
  explicit Client(int port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void SendRaw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Sends a request and reads the response (without a body for HEAD).
  bhttp::response<bhttp::string_body> Do(std::string method, std::string target,
                                         std::string body = "", bool close = false) {
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.set(bhttp::field::host, "localhost");
    if (close) req.set(bhttp::field::connection, "close");
    req.body() = std::move(body);
    if (method != "GET" && method != "HEAD") req.prepare_payload();
    bhttp::write(socket_, req);
    return Read(method == "HEAD");
  }

  bhttp::response<bhttp::string_body> Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }

  // Reads until the peer closes; returns what arrived.
  std::string ReadToEnd() {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.clear();
    boost::system::error_code ec;
    char chunk[4096];
    for (;;) {
      size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) return out;
      out.append(chunk, n);
    }
  }

  // Reads one line ending in CRLF, from what is buffered first.
  std::string ReadLine() {
    for (;;) {
      std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (size_t end = have.find("\r\n"); end != std::string_view::npos) {
        std::string line(have.substr(0, end + 2));
        buffer_.consume(end + 2);
        return line;
      }
      auto space = buffer_.prepare(4096);
      buffer_.commit(socket_.read_some(space));
    }
  }

  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace http::testing
