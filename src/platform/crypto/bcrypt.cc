/*
 * Hashes and checks bcrypt passwords through libcrypt's crypt_r, giving each call its own
 * heap-allocated crypt_data so no scratch state is shared between calls. Hashing runs on the
 * caller's thread. A comparison is handed to the process CPU pool while the caller waits, or ends
 * at once with ErrBusy when Run reports the task did not run.
 */
#include "platform/crypto/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/fmt/fmt.h"
#include "platform/sync/work_pool.h"

namespace crypto::bcrypt {

const errors::Error ErrBusy = errors::New("bcrypt: too many comparisons waiting");

const errors::Error ErrMismatchedHashAndPassword =
    errors::New("hashedPassword is not the hash of the given password");
const errors::Error ErrPasswordTooLong = errors::New("password length exceeds 72 bytes");

namespace {

// crypt_r writes "*0" or "*1" (or returns null) for a setting it cannot use.
bool Failed(const char* out) { return out == nullptr || out[0] == '*'; }

}  // namespace

errors::Result<std::string> GenerateFromPassword(std::string_view password, int cost) {
  if (password.size() > kMaxPasswordLength) return std::unexpected(ErrPasswordTooLong);
  // crypt_r reads a C string, so any bytes after a NUL would go unread; such passwords are
  // refused, as over-long ones are.
  if (password.find('\0') != std::string_view::npos) {
    return std::unexpected(errors::New("password holds a NUL byte"));
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Without random bytes of our own, libcrypt takes them from the system's random source.
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return std::unexpected(
        fmt::Errorf("bcrypt: cannot make a salt of cost %d: %s", cost, std::strerror(errno)));
  }
  auto data = std::make_unique<crypt_data>();
  std::string text(password);
  const char* out = crypt_r(text.c_str(), salt, data.get());
  if (Failed(out)) return std::unexpected(errors::New("bcrypt: hashing failed"));
  return std::string(out);
}

errors::Error CompareHashAndPassword(std::string_view hash, std::string_view password) {
  if (password.size() > kMaxPasswordLength || password.find('\0') != std::string_view::npos) {
    return ErrMismatchedHashAndPassword;
  }
  errors::Error result;
  // result is captured by reference, which holds up because the caller waits for the task to
  // finish.
  bool ran = platform::sync::WorkPool::Cpu().Run([&] {
    auto data = std::make_unique<crypt_data>();
    std::string text(password), setting(hash);
    const char* out = crypt_r(text.c_str(), setting.c_str(), data.get());
    if (Failed(out)) {
      result = errors::New("bcrypt: unusable hash");
    } else if (std::strlen(out) != hash.size() ||
               CRYPTO_memcmp(out, hash.data(), hash.size()) != 0) {
      result = ErrMismatchedHashAndPassword;
    }
  });
  // When the task never ran, result is still empty, so ErrBusy is returned instead of a false
  // match.
  return ran ? result : ErrBusy;
}

}  // namespace crypto::bcrypt
