/*
 * Computes SHA-256 with OpenSSL, either in one call through SHA256 for Sha256Hex, or piece by
 * piece through an EVP_MD_CTX kept in the private state, which frees the context when the Sha256
 * is destroyed.
 */
#include "platform/crypto/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace crypto {

std::string HexEncode(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * raw.size());
  // Each byte gives two digits, high nibble first; for example, 0x3a becomes "3a".
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Hex(const Sha256::Sum& sum) {
  return HexEncode({reinterpret_cast<const char*>(sum.data()), sum.size()});
}

std::string Sha256Hex(std::string_view data) {
  Sha256::Sum digest;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return Hex(digest);
}

// Owns the digest context; its destructor frees it.
struct Sha256::state {
  EVP_MD_CTX* ctx = nullptr;
  ~state() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<state>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Failing to set up a digest context means the process is out of memory.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() = default;

void Sha256::Update(const char* data, size_t n) { EVP_DigestUpdate(state_->ctx, data, n); }

Sha256::Sum Sha256::Final() {
  Sum sum;
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, sum.data(), &len);
  // Re-initialising after finishing resets the context, so the next Update begins a new digest.
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return sum;
}

}  // namespace crypto
