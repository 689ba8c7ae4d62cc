// Many slow downloads at once, for the load tests:
//   slow_readers PORT PATH COUNT RATE STATUS_FILE
// Opens COUNT HTTPS connections to 127.0.0.1:PORT (the certificate is not checked), asks each for
// PATH and reads the answer at RATE bytes/s per connection. Twice a second it replaces
// STATUS_FILE with one line "connected C failed F open O bytes B": C got a 200 answer header, F
// could not connect or got another status, O are still reading, B bytes were read in all. A
// download that ends says so on stderr. Runs until killed.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Totals {
  int64_t connected = 0, failed = 0, open = 0, bytes = 0;
};

class Reader : public std::enable_shared_from_this<Reader> {
 public:
  Reader(asio::io_context& io, asio::ssl::context& tls, const std::string& request, int64_t rate,
         Totals& totals)
      : stream_(io, tls),
        timer_(io),
        request_(request),
        rate_(rate),
        buf_(static_cast<size_t>(std::max<int64_t>(rate / 4, 1024))),
        totals_(totals) {}

  void Start(const tcp::endpoint& server) {
    auto self = shared_from_this();
    // A receive buffer of half a second of its pace (the kernel doubles it), as over the slow
    // link it stands for: with the system's default buffers, ten thousand sockets on one machine
    // exceed the kernel's TCP memory, and the kernel then drops segments and backs off for tens
    // of seconds.
    boost::system::error_code ec;
    stream_.lowest_layer().open(tcp::v4(), ec);
    if (ec) return Fail();
    stream_.lowest_layer().set_option(asio::socket_base::receive_buffer_size(
                                          static_cast<int>(std::min<int64_t>(rate_ / 2, 1 << 20))),
                                      ec);
    stream_.lowest_layer().async_connect(server, [self](boost::system::error_code ec) {
      if (ec) return self->Fail();
      self->stream_.async_handshake(asio::ssl::stream_base::client,
                                    [self](boost::system::error_code ec) {
                                      if (ec) return self->Fail();
                                      self->SendRequest();
                                    });
    });
  }

 private:
  void SendRequest() {
    auto self = shared_from_this();
    asio::async_write(stream_, asio::buffer(request_),
                      [self](boost::system::error_code ec, size_t) {
                        if (ec) return self->Fail();
                        asio::async_read_until(self->stream_, self->head_, "\r\n\r\n",
                                               [self](boost::system::error_code ec, size_t n) {
                                                 if (ec) return self->Fail();
                                                 self->OnHeader(n);
                                               });
                      });
  }

  void OnHeader(size_t n) {
    std::string head(asio::buffers_begin(head_.data()), asio::buffers_begin(head_.data()) + n);
    head_.consume(n);
    if (head.compare(0, 13, "HTTP/1.1 200 ") != 0) return Fail();
    ++totals_.connected;
    ++totals_.open;
    totals_.bytes += static_cast<int64_t>(head_.size());
    head_.consume(head_.size());
    Read();
  }

  // Reads what is there (at most a quarter second's worth), then waits out the pace.
  void Read() {
    auto self = shared_from_this();
    auto started = Clock::now();
    stream_.async_read_some(
        asio::buffer(buf_), [self, started](boost::system::error_code ec, size_t n) {
          if (ec) {
            --self->totals_.open;
            std::cerr << "a download ended after " << self->read_ << " bytes: " << ec.message()
                      << "\n";
            return;
          }
          self->read_ += static_cast<int64_t>(n);
          self->totals_.bytes += static_cast<int64_t>(n);
          self->timer_.expires_at(
              started + std::chrono::microseconds(static_cast<int64_t>(n) * 1000000 / self->rate_));
          self->timer_.async_wait([self](boost::system::error_code) { self->Read(); });
        });
  }

  void Fail() { ++totals_.failed; }

  asio::ssl::stream<tcp::socket> stream_;
  asio::steady_timer timer_;
  const std::string& request_;
  const int64_t rate_;
  asio::streambuf head_;
  std::vector<char> buf_;
  int64_t read_ = 0;  // of the answer's body
  Totals& totals_;
};

void WriteStatus(const std::string& path, const Totals& t) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "connected " << t.connected << " failed " << t.failed << " open " << t.open << " bytes "
        << t.bytes << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: slow_readers PORT PATH COUNT RATE STATUS_FILE\n";
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const std::string request =
      std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const int count = std::atoi(argv[3]);
  const int64_t rate = std::atoll(argv[4]);
  const std::string status_path = argv[5];
  if (count <= 0 || rate <= 0) {
    std::cerr << "COUNT and RATE must be positive\n";
    return 2;
  }

  asio::io_context io(1);
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  Totals totals;

  // A storm, not one burst of SYNs: 100 new connections every 20 ms.
  asio::steady_timer opener(io);
  int started = 0;
  std::function<void()> open_more = [&] {
    for (int i = 0; i < 100 && started < count; ++i, ++started) {
      std::make_shared<Reader>(io, tls, request, rate, totals)->Start(server);
    }
    if (started < count) {
      opener.expires_after(std::chrono::milliseconds(20));
      opener.async_wait([&](boost::system::error_code) { open_more(); });
    }
  };
  open_more();

  asio::steady_timer reporter(io);
  std::function<void()> report = [&] {
    WriteStatus(status_path, totals);
    reporter.expires_after(std::chrono::milliseconds(500));
    reporter.async_wait([&](boost::system::error_code) { report(); });
  };
  report();
  io.run();
  return 0;
}
