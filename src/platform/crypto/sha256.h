// SHA-256 digests over OpenSSL.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace crypto {

// The SHA-256 digest of data in lower-case hexadecimal (64 characters).
std::string Sha256Hex(std::string_view data);

// Sha256 digests a stream of bytes fed in pieces (OpenSSL EVP). Not thread-safe.
class Sha256 {
 public:
  using Sum = std::array<unsigned char, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const char* data, size_t n);
  // The digest of everything fed so far; the object starts over afterwards.
  Sum Final();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// Lower-case hexadecimal of raw bytes.
std::string HexEncode(std::string_view raw);
// The lower-case hexadecimal text of a digest.
std::string Hex(const Sha256::Sum& sum);

}  // namespace crypto
