/*
 * Keeps one RSA public key per id in a Backend and runs a two-step challenge exchange over those
 * keys. The key methods read the backend first and only then write, so an existing id is refused
 * before anything is generated or stored. GetToken makes a random challenge, encrypts it with the
 * stored public key, stores the plain challenge with a ten-second lifetime and returns the
 * ciphertext in base64. GetUserData asks the backend to validate the returned plain challenge and
 * only then calls the user-data function. The backend is the only shared state.
 */
#include "kivoCloud/tap/manager.h"

#include "kivoCloud/tap/errors.h"
#include "kivoCloud/utils/random.h"
#include "klog/klog.h"
#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "platform/timefmt/saturate.h"

namespace kivoCloud::tap {

namespace {

// RSA key size used by CreateNewKey; CreateNewKeyWithPublicKey does not check the size of a
// caller's key.
constexpr int kKeyBits = 2048;
constexpr size_t kChallengeBytes = 20;
// Passed to Backend::CreateToken as the lifetime of every challenge GetToken stores.
constexpr auto kChallengeLifetime = std::chrono::seconds(10);

Time Now() { return std::chrono::system_clock::now(); }

// Expiry instant for a key created now that lives for the given lifetime.
Time After(std::chrono::nanoseconds lifetime) { return timefmt::Add(Now(), lifetime); }

}  // namespace

Manager::Manager(std::shared_ptr<Backend> backend)
    : backend(std::move(backend)),
      userDataFunc([](const std::string&) -> errors::Result<json::Any> {
        klog::Warning("TAP: no user func supplied for TAP");
        return json::Any();
      }) {}

errors::Error Manager::CreateNewKeyWithPublicKey(const std::string& id,
                                                 std::chrono::nanoseconds lifetime,
                                                 const crypto::RSAPublicKey& publicKey) {
  if (auto v = klog::V(2)) v.Infof("TAP: creating new key pair %s", id);
  auto existing = backend->GetKey(id);
  // GetKey returns a result wrapping an optional: an error means the backend failed, an empty
  // value means no such key.
  if (!existing) return existing.error();
  if (*existing) return errors::New(fmt::Sprintf("key %s already exists", id));
  // Creation and expiry are taken from two separate clock reads, so the expiry is the lifetime
  // after a slightly later instant.
  return backend->SetKey(AuthKey{id, publicKey, Now(), After(lifetime)});
}

errors::Result<crypto::RSAPrivateKey> Manager::CreateNewKey(const std::string& id,
                                                            std::chrono::nanoseconds lifetime) {
  if (auto v = klog::V(2)) v.Infof("TAP: creating new key pair %s", id);
  auto existing = backend->GetKey(id);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::unexpected(errors::New(fmt::Sprintf("key %s already exists", id)));
  // The key is generated only after the existence check. Only its public half is stored, so the
  // returned private key is the sole copy.
  auto key = crypto::RSAPrivateKey::Generate(kKeyBits);
  if (!key) return std::unexpected(key.error());
  // If storing fails, the freshly generated private key is discarded with the error.
  if (auto err = backend->SetKey(AuthKey{id, key->Public(), Now(), After(lifetime)})) {
    return std::unexpected(err);
  }
  return *key;
}

errors::Error Manager::RemoveKey(const std::string& id) {
  if (auto v = klog::V(2)) v.Infof("TAP: removing key pair %s", id);
  return backend->DeleteKey(id);
}

errors::Error Manager::UpdateKeyExpiration(const std::string& id, Time expiry) {
  if (auto v = klog::V(2)) v.Infof("TAP: updating key %s expiration", id);
  auto key = backend->GetKey(id);
  if (!key) return key.error();
  // A missing key is an error here, while RemoveKey hands the id straight to DeleteKey without any
  // lookup.
  if (!*key) return errors::New(fmt::Sprintf("key %s does not exist", id));
  (*key)->Expires = expiry;
  // Only Expires changes; the other fields are written back as read, and expiry is an absolute
  // time rather than a lifetime.
  return backend->UpdateKey(**key);
}

errors::Result<std::string> Manager::GetToken(const std::string& id) {
  auto key = backend->GetKey(id);
  if (!key)
    return std::unexpected(fmt::Errorf("TAP hand: error retrieving stored key: %w", key.error()));
  if (!*key) {
    // Absence is wrapped as a userError, which keeps it apart from the wrapped storage failure
    // above.
    return std::unexpected(errors::Make<userError>(fmt::Sprintf("TAP hand: no such key %s", id)));
  }
  // An expired key is refused before any challenge is made, so nothing is stored for it.
  if ((*key)->IsExpired()) return std::unexpected(ErrKeyExpired);
  if (auto v = klog::V(2)) v.Infof("TAP: creating new token for key %s", id);
  auto challenge = utils::MakeRandomStringWithLength(kChallengeBytes);
  if (!challenge) {
    return std::unexpected(fmt::Errorf("TAP hand: error generating token: %w", challenge.error()));
  }
  // Encryption comes before storing, so a failure here leaves no challenge in the backend.
  auto sealed = (*key)->PublicKey.EncryptOAEP(*challenge);
  if (!sealed) {
    return std::unexpected(fmt::Errorf("TAP hand: error generating token: %w", sealed.error()));
  }
  // The backend keeps the plain challenge; the client must decrypt the sealed value and send the
  // plain text back to GetUserData.
  if (auto err = backend->CreateToken(id, *challenge, kChallengeLifetime)) {
    return std::unexpected(fmt::Errorf("TAP hand: error generating token: %w", err));
  }
  // For a 2048-bit key from CreateNewKey the ciphertext is 256 bytes, which encodes to 344 base64
  // characters.
  return base64::StdEncode(*sealed);
}

errors::Result<json::Any> Manager::GetUserData(const std::string& id,
                                               const std::string& challenge) {
  if (auto v = klog::V(2)) v.Infof("TAP: fetching user data for %s", id);
  auto valid = backend->ValidateToken(id, challenge);
  if (!valid) return std::unexpected(fmt::Errorf("failed fetching user data: %w", valid.error()));
  // A false answer from the backend is reported as ErrTokenDoesNotExist, whatever the backend's
  // reason.
  if (!*valid) return std::unexpected(ErrTokenDoesNotExist);
  // The user-data function runs only after validation has succeeded.
  auto data = userDataFunc(id);
  if (!data)
    return std::unexpected(fmt::Errorf("TAP shake: failed getting user data: %w", data.error()));
  return *data;
}

}  // namespace kivoCloud::tap
