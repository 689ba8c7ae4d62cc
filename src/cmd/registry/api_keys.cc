/*
 * Builds the API-key feature from three file stores under the base path. The session store backs
 * an authenticator that is registered on the process-wide instance, and the tap store sits behind
 * a manager. The key store's manager uses both of them. New wires these together, creates the two
 * route objects and starts one jthread per cleaner. The cleaners share one mutex and condition
 * variable and stop when the destructor asks them to.
 */
#include "cmd/registry/api_keys.h"

#include "kivoCloud/api_keys/manager.h"
#include "kivoCloud/auth/authentication/authenticator/authenticator.h"
#include "klog/klog.h"

namespace cmd::registry {

namespace {
namespace sessions = kivoCloud::auth::authentication::authenticators::sessions;
}  // namespace

errors::Result<std::unique_ptr<ApiKeys>> ApiKeys::New(const Options& opts,
                                                      const std::string& base_path) {
  klog::Info("Enabling API keys authentication");
  auto session_store = sessions::backends::NewFileBackend(base_path + "/sessions");
  if (!session_store) return std::unexpected(session_store.error());
  auto session_auth =
      std::make_shared<sessions::Authenticator>(*session_store, opts.api_keys_session_ttl);
  kivoCloud::auth::authentication::authenticator::GetInstance().Register(session_auth);

  auto tap_store = kivoCloud::tap::FileBackend::New(base_path + "/tap");
  if (!tap_store) return std::unexpected(tap_store.error());
  auto tap = std::make_shared<kivoCloud::tap::Manager>(*tap_store);
  auto key_store = kivoCloud::api_keys::backends::FileBackend::New(base_path + "/api_keys");
  if (!key_store) return std::unexpected(key_store.error());
  // The key manager shares the session authenticator with the session cleaner, and the tap manager
  // with the tap routes.
  auto keys = std::make_shared<kivoCloud::api_keys::ApiKeyManager>(*key_store, session_auth, tap);

  std::unique_ptr<ApiKeys> api(new ApiKeys());
  api->tap_api_ = std::make_unique<kivoCloud::tap::APIV1>(tap);
  api->key_api_ = std::make_unique<kivoCloud::api::apiKeyV1>(keys);
  api->StartCleaner(
      opts.api_keys_cleaning_interval, "running periodic session cleaner",
      [session_auth] { return session_auth->CleanExpiredSessions(); },
      "error while cleaning expired sessions: ");
  api->StartCleaner(
      opts.api_keys_cleaning_interval, "running periodic api keys cleaner",
      [keys] { return keys->CleanExpiredAPIKeys(); }, "error while cleaning expired api keys: ");
  return api;
}

ApiKeys::~ApiKeys() {
  // cleaners_ is the last member, so it is destroyed first: each jthread is joined while mu_ and
  // wake_ still exist. The stop request wakes its interruptible wait at once.
  for (auto& cleaner : cleaners_) cleaner.request_stop();
}

void ApiKeys::StartCleaner(std::chrono::nanoseconds interval, std::string name,
                           std::function<errors::Error()> clean, std::string error_text) {
  if (interval <= std::chrono::nanoseconds::zero()) return;  // no interval, no cleaning
  cleaners_.emplace_back([this, interval, name = std::move(name), clean = std::move(clean),
                          error_text = std::move(error_text)](std::stop_token stop) {
    for (;;) {
      {
        // Nothing is ever signalled: the wait ends at the interval or when asked to stop.
        std::unique_lock lock(mu_);
        // mu_ is shared by both cleaners but held only during the wait, which releases it, so the
        // cleaners never block each other and clean() runs unlocked.
        wake_.wait_for(lock, stop, interval, [] { return false; });
      }
      // Checked after the wait so that a stop arriving during the interval exits without one more
      // clean.
      if (stop.stop_requested()) return;
      klog::Info(name);
      // A failed clean is logged with error_text as its prefix and the loop goes on; the next
      // attempt comes one interval later.
      if (errors::Error err = clean()) klog::Error(error_text + err.Message());
    }
  });
}

void ApiKeys::MountPublic(mux::Router& public_branch) {
  tap_api_->RegisterRoutes(public_branch.PathPrefix("/tap").Subrouter());
}

void ApiKeys::MountRestricted(mux::Router& restricted) { key_api_->RegisterRoutes(restricted); }

}  // namespace cmd::registry
