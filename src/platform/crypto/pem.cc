/*
 * Converts between PEM text and PEMBlock through OpenSSL memory BIOs. Decoding reads one block
 * from a read-only BIO over the caller's bytes, and encoding writes into a growable memory BIO and
 * copies the text out.
 */
#include "platform/crypto/pem.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

namespace crypto {

std::optional<PEMBlock> DecodePEM(std::string_view data, std::string_view* rest) {
  // Set first so that every nullopt return leaves rest covering all of data.
  if (rest != nullptr) *rest = data;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long length = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &bytes, &length);
  // A missing block leaves an entry in the error queue; it is cleared so it cannot show up in a
  // later OpenSSLError.
  ERR_clear_error();
  if (ok != 1) return std::nullopt;
  PEMBlock block{name, std::string(reinterpret_cast<const char*>(bytes), length)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(bytes);
  // BIO_pending is the count of bytes the reader left unread, so the tail of that length follows
  // the block. For example, 100 bytes with 30 unread gives data.substr(70).
  if (rest != nullptr) *rest = data.substr(data.size() - BIO_pending(bio.get()));
  return block;
}

std::string EncodePEM(const PEMBlock& block) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return "";
  PEM_write_bio(bio.get(), block.Type.c_str(), "",
                reinterpret_cast<const unsigned char*>(block.Bytes.data()),
                static_cast<long>(block.Bytes.size()));
  char* out = nullptr;
  long n = BIO_get_mem_data(bio.get(), &out);
  return std::string(out, n);
}

}  // namespace crypto
