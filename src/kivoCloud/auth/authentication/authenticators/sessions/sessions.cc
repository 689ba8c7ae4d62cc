/*
 * Session authentication. extractAuthPayload decodes the bearer token into a user name, session id
 * and clear token. Authenticate looks the session up in the in-memory cache, else in the backend,
 * and checks its expiry and the token against the stored bcrypt hash. Create makes a random token,
 * stores only its hash under a new UUID and returns both; revocation and cleaning act on the cache
 * and the backend together. The cache is keyed "<user>_<id>" and guarded by lock, which is never
 * held across a backend call.
 */
#include "kivoCloud/auth/authentication/authenticators/sessions/sessions.h"

#include "kivoCloud/utils/random.h"
#include "klog/klog.h"
#include "platform/crypto/bcrypt.h"
#include "platform/crypto/rand.h"
#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "platform/http/request.h"
#include "platform/http/url.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "platform/timefmt/saturate.h"

namespace kivoCloud::auth::authentication::authenticators::sessions {

namespace {

constexpr int kBcryptCost = 4;
constexpr size_t kTokenBytes = 40;

// Strips ASCII whitespace from both ends, and an all-space string yields an empty view. For
// example, "  Bearer x " becomes "Bearer x".
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

}  // namespace

errors::Result<std::optional<types::AuthPayload>> extractAuthPayload(const http::Request& request) {
  std::string header = request.Header.Get("Authorization");
  std::string_view value = Trim(header);
  constexpr std::string_view kBearer = "Bearer ";
  // Only the exact prefix "Bearer " counts, and any other scheme means no payload. An empty header
  // falls through and yields nullopt after unescaping. A bare "Bearer " is trimmed to "Bearer" and
  // so also means no payload.
  if (value.starts_with(kBearer)) {
    value.remove_prefix(kBearer.size());
  } else if (!value.empty()) {
    return std::nullopt;
  }
  // PathUnescape leaves "+" unchanged, so the plus signs of standard base64 survive.
  auto unescaped = http::PathUnescape(value);
  if (!unescaped) return std::unexpected(unescaped.error());
  if (unescaped->empty()) return std::nullopt;
  auto decoded = base64::StdDecode(*unescaped);
  if (!decoded) return std::unexpected(errors::New("illegal base64 data in bearer token"));
  auto doc = json::Decode(*decoded);
  if (!doc) return std::unexpected(doc.error());
  auto payload = types::AuthPayload::FromJSON(*doc);
  if (!payload) return std::unexpected(payload.error());
  return *payload;
}

std::string EncodeAuthPayload(const types::AuthPayload& payload) {
  return base64::StdEncode(json::Marshal(payload));
}

authenticator::Result Authenticator::Authenticate(const http::Request& request) const {
  // A request with no bearer payload is refused here, not left alone. With priority 10, this runs
  // after the priority-0 authenticators.
  auto payload = extractAuthPayload(request);
  if (!payload) return authenticator::Refused(payload.error());
  if (!*payload) return authenticator::Refused(errors::New("invalid auth payload"));
  const types::AuthPayload& p = **payload;

  std::optional<types::Session> session;
  {
    std::lock_guard guard(lock);
    // The cached copy is taken under the lock, and the lock is released before the backend is
    // asked, so a cache miss's file read does not block other requests.
    if (auto it = cache.find(cacheKey(p.UserName, p.SessionId)); it != cache.end()) {
      session = it->second;
    }
  }
  if (!session) {
    session = backend->GetSession(p);
    if (!session) return authenticator::Refused(errors::New("session does not exist"));
    // A session read from the backend is cached before the expiry check; an expired one is removed
    // again by revokeSession just below.
    addToCache(*session);
  }
  if (session->IsExpired()) {
    // An expired session is deleted from the cache and the backend at once, so the next request
    // with its token finds no session.
    revokeSession(*session);
    return authenticator::Refused(errors::New("session expired"));
  }
  if (errors::Error err = crypto::bcrypt::CompareHashAndPassword(session->HashedToken, p.Token)) {
    // ErrBusy is passed through unchanged, while any other comparison failure becomes one generic
    // message.
    if (errors::Is(err, crypto::bcrypt::ErrBusy)) return authenticator::Refused(err);
    return authenticator::Refused(errors::New("invalid session token"));
  }
  return authenticator::Authenticated(auth::User(session->User.Name, session->User.Groups));
}

errors::Result<Authenticator::Created> Authenticator::Create(const auth::User& user) {
  if (auto v = klog::V(2)) v.Infof("Sessions: creating session for user %s", user.Name);
  auto token = utils::MakeRandomStringWithLength(kTokenBytes);
  if (!token) return std::unexpected(token.error());
  auto hash = crypto::bcrypt::GenerateFromPassword(*token, kBcryptCost);
  if (!hash) return std::unexpected(errors::New("could not generate hash from token"));
  auto id = crypto::NewUUIDv4();
  if (!id) return std::unexpected(id.error());
  // Expiration is now plus ttl. The returned token is the only copy of the clear token, since the
  // session keeps only its hash.
  types::Session session{timefmt::Add(std::chrono::system_clock::now(), ttl), *id, *hash,
                         auth::User(user.Name, user.Groups)};
  // Each Create also sweeps expired entries from the cache; unexpired sessions stay cached until
  // revoked.
  dropExpiredFromCache();
  // Stored before caching, so a failed store leaves neither copy and returns the error.
  if (auto err = backend->StoreSession(session)) return std::unexpected(err);
  addToCache(session);
  if (auto v = klog::V(3)) v.Infof("Created session %s for user %s", session.Id, user.Name);
  return Created{session.Id, *token};
}

errors::Error Authenticator::CleanExpiredSessions() {
  if (auto v = klog::V(2)) v.Infof("Sessions: Performing periodic cleaning of expired sessions");
  dropExpiredFromCache();
  return backend->CleanExpiredSessions();
}

errors::Error Authenticator::RevokeAllByUser(const std::string& userName) {
  if (auto v = klog::V(2)) v.Infof("Sessions: revoking all sessions for user %s", userName);
  if (auto v = klog::V(2)) v.Infof("cleaning all cached sessions of user %s", userName);
  {
    std::lock_guard guard(lock);
    // Drops every cached session of the user whatever its id, and then asks the backend to delete
    // all of that user's sessions.
    std::erase_if(cache, [&](const auto& entry) { return entry.second.User.Name == userName; });
  }
  return backend->DeleteUserSessions(userName);
}

void Authenticator::addToCache(const types::Session& session) const {
  if (auto v = klog::V(4)) {
    v.Infof("saving session %s of user %s to cache", session.Id, session.User.Name);
  }
  std::lock_guard guard(lock);
  // operator[] overwrites an existing entry with the same user and id.
  cache[cacheKey(session.User.Name, session.Id)] = session;
}

void Authenticator::removeFromCache(const types::Session& session) const {
  if (auto v = klog::V(4)) {
    v.Infof("removing session %s of user %s from cache", session.Id, session.User.Name);
  }
  std::lock_guard guard(lock);
  cache.erase(cacheKey(session.User.Name, session.Id));
}

void Authenticator::dropExpiredFromCache() const {
  std::lock_guard guard(lock);
  std::erase_if(cache, [](const auto& entry) {
    if (!entry.second.IsExpired()) return false;
    if (auto v = klog::V(4)) v.Infof("deleting expired session %s from cache", entry.second.Id);
    return true;
  });
}

void Authenticator::revokeSession(const types::Session& session) const {
  if (auto v = klog::V(3)) {
    v.Infof("revoking session %s of user %s", session.Id, session.User.Name);
  }
  removeFromCache(session);
  // Backend failures are only logged. The cache entry is already gone, so a later request reads
  // the session from the store again, finds it expired and revokes it once more.
  if (auto err = backend->DeleteSession(session)) klog::Errorf("revokeSession errors: %s", err);
}

}  // namespace kivoCloud::auth::authentication::authenticators::sessions
