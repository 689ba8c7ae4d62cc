// SHA-256 digests over OpenSSL.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace crypto {

// The SHA-256 digest of data in lower-case hexadecimal (64 characters).
std::string Sha256Hex(std::string_view data);

// Lower-case hexadecimal of raw bytes.
std::string HexEncode(std::string_view raw);

// A SHA-256 digest of a stream that arrives in pieces. Not thread-safe.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Write(std::string_view data);
  // The 32 raw bytes of the digest of everything written; the digest cannot be written to after.
  std::string Sum();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace crypto
