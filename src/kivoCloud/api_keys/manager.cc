/*
 * Keeps three things in step for each key id: the backend record (groups and times), the
 * exchange's key pair, and the user's sessions. Creation checks that the id is free, makes the key
 * pair, then writes the record, and removes the key pair if the write fails. Update moves the
 * exchange's expiration first, writes the record, and reverts the expiration if that write fails.
 * Deletion and expiry clean up all three. The constructor gives the exchange a callback that
 * captures this, so the exchange calls back into userData.
 */
#include "kivoCloud/api_keys/manager.h"

#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/timefmt/saturate.h"

namespace kivoCloud::api_keys {

namespace {

using Clock = std::chrono::system_clock;

// Every expiration is now plus lifetime, so an update restarts the clock. For example, a 24h
// lifetime updated at noon expires at noon the next day, whatever Created was.
Clock::time_point After(std::chrono::nanoseconds lifetime) {
  return timefmt::Add(Clock::now(), lifetime);
}

}  // namespace

ApiKeyManager::ApiKeyManager(std::shared_ptr<backends::ApiKeyBackend> backend,
                             std::shared_ptr<Sessions> sessions, std::shared_ptr<tap::Manager> tap)
    : backend(std::move(backend)), sessions(std::move(sessions)), tap(std::move(tap)) {
  this->tap->SetUserDataFunc([this](const std::string& id) { return userData(id); });
}

// The key must exist and be unexpired. Its groups (an empty list when none were given) become the
// new session's user, and the payload carries the id, the session token and the session id.
errors::Result<json::Any> ApiKeyManager::userData(const std::string& id) {
  auto keys = GetAPIKeys(id);
  if (!keys) return std::unexpected(keys.error());
  if (keys->size() > 1)
    return std::unexpected(errors::New(fmt::Sprintf("more than one key for id %s", id)));
  if (keys->empty()) return std::unexpected(errors::New(fmt::Sprintf("no such key %s", id)));
  const types::APIKey& key = keys->front();
  if (key.IsExpired()) return std::unexpected(errors::New("API Key is expired"));
  auto session = sessions->Create(auth::User(id, key.Groups.value_or(std::vector<std::string>{})));
  if (!session) return std::unexpected(session.error());
  return json::Any(auth::authentication::authenticators::sessions::types::AuthPayload{
      id, session->Token, session->SessionId});
}

errors::Error ApiKeyManager::checkAbsent(const std::string& id) {
  auto keys = GetAPIKeys(id);
  // Read failures are returned unchanged, not as UserError.
  if (!keys) return keys.error();
  if (!keys->empty()) return errors::Make<UserError>(fmt::Sprintf("API Key %s exists", id));
  return {};
}

errors::Error ApiKeyManager::storeNewKey(const std::string& id, const Groups& groups,
                                         std::chrono::nanoseconds lifetime) {
  // Created is stamped now for a new key; UpdateAPIKey carries the old Created forward instead.
  types::APIKey key{id, groups, After(lifetime), Clock::now()};
  if (auto err = backend->SetAPIKey(key)) {
    // Without its record the key pair serves nobody.
    if (auto removed = tap->RemoveKey(id))
      klog::Errorf("failed to remove api key %s: %s", id, removed);
    return err;
  }
  return {};
}

errors::Result<crypto::RSAPrivateKey> ApiKeyManager::CreateAPIKey(
    const std::string& id, const Groups& groups, std::chrono::nanoseconds lifetime) {
  if (auto v = klog::V(2)) v.Infof("CreateAPIKey: creating new api key %s", id);
  if (auto err = checkAbsent(id)) return std::unexpected(err);
  auto key = tap->CreateNewKey(id, lifetime);
  if (!key) return std::unexpected(key.error());
  if (auto err = storeNewKey(id, groups, lifetime)) return std::unexpected(err);
  // Only the caller receives the private key; the stored record holds no key material.
  return *key;
}

errors::Error ApiKeyManager::CreateAPIKeyWithPublicKey(const std::string& id, const Groups& groups,
                                                       std::chrono::nanoseconds lifetime,
                                                       const crypto::RSAPublicKey& publicKey) {
  if (auto v = klog::V(2)) v.Infof("CreateAPIKeyWithPublicKey: creating new api key %s", id);
  if (auto err = checkAbsent(id)) return err;
  // Follows the same order as CreateAPIKey, but registers the caller's public key instead of a
  // generated pair, so nothing is returned.
  if (auto err = tap->CreateNewKeyWithPublicKey(id, lifetime, publicKey)) return err;
  return storeNewKey(id, groups, lifetime);
}

errors::Error ApiKeyManager::UpdateAPIKey(const std::string& id, const Groups& groups,
                                          std::chrono::nanoseconds lifetime) {
  auto keys = GetAPIKeys(id);
  if (!keys) return keys.error();
  if (keys->empty()) return errors::Make<UserError>(fmt::Sprintf("API Key %s does not exist", id));
  // Copied by value because the old expiration is needed to revert the exchange if the record
  // write fails.
  const types::APIKey old = keys->front();
  types::APIKey updated{id, groups, After(lifetime), old.Created};
  if (auto err = tap->UpdateKeyExpiration(id, updated.Expiration)) {
    return fmt::Errorf("failed updating tap key. error: %w", err);
  }
  if (auto err = backend->UpdateAPIKey(updated)) {
    klog::Info("Reverting tap key expiration");
    if (auto reverted = tap->UpdateKeyExpiration(id, old.Expiration)) {
      klog::Errorf("Failed reverting tap key expiration: %s", reverted);
    }
    return fmt::Errorf("failed updating API key: %w", err);
  }
  // No session may keep the old groups.
  if (auto err = sessions->RevokeAllByUser(id)) {
    // Only logged: the update is already in force and still reports success.
    klog::Errorf("UpdateAPIKey: failed revoking all sessions of user %s", id);
  }
  return {};
}

errors::Error ApiKeyManager::DeleteAPIKey(const std::string& id) {
  // If the record cannot be deleted, nothing else is touched. The session and key-pair steps that
  // follow only log their failures.
  if (auto err = backend->DeleteAPIKey(id)) return err;
  if (auto err = sessions->RevokeAllByUser(id)) {
    klog::Errorf("DeleteAPIKey: Failed revoking user keys: %s", err);
  }
  if (auto err = tap->RemoveKey(id)) {
    klog::Errorf("DeleteAPIKey: Failed removing tap key pair for id %s", id);
  }
  return {};
}

errors::Result<std::vector<types::APIKey>> ApiKeyManager::GetAPIKeys(const std::string& id) {
  if (id.empty()) {
    if (auto v = klog::V(2)) v.Info("GetAPIKeys: getting all api keys");
    return backend->StreamAPIKeys();
  }
  if (auto v = klog::V(2)) v.Infof("GetAPIKeys: getting api key %s", id);
  auto key = backend->GetAPIKey(id);
  if (!key) return std::unexpected(key.error());
  std::vector<types::APIKey> keys;
  // A missing key yields an empty vector, not an error; callers test for emptiness.
  if (*key) keys.push_back(**key);
  return keys;
}

errors::Error ApiKeyManager::CleanExpiredAPIKeys() {
  auto keys = backend->StreamAPIKeys();
  if (!keys) return keys.error();
  // Unlike DeleteAPIKey, every step runs even if the one before it failed, and the loop moves on
  // to the next key. Only a failed listing is returned as an error.
  for (const types::APIKey& key : *keys) {
    if (!key.IsExpired()) continue;
    if (auto err = backend->DeleteAPIKey(key.Id)) {
      klog::Errorf("failed deleting key %s: %s", key.Id, err);
    }
    if (auto err = sessions->RevokeAllByUser(key.Id)) {
      klog::Errorf("failed revoking all sessions of user %s: %s", key.Id, err);
    }
    if (auto err = tap->RemoveKey(key.Id)) {
      klog::Errorf("failed removing tap key pair for id %s: %s", key.Id, err);
    }
  }
  return {};
}

}  // namespace kivoCloud::api_keys
