/*
 * Authenticates the root user by basic credentials. They are taken from the Authorization header,
 * or else from the "basic" cookie, and compared against a bcrypt hash of the token set through
 * SetToken. The hash sits behind a shared pointer read with load and replaced with store, so
 * SetToken can swap it while requests are served. One SuperUser is made and registered with the
 * process-wide manager the first time Instance runs, which happens as the program loads.
 */
#include "kivoCloud/auth/authentication/authenticators/superUser/super_user.h"

#include "platform/crypto/bcrypt.h"
#include "platform/fmt/fmt.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace kivoCloud::auth::authentication::authenticators::superUser {
namespace {

constexpr std::string_view kCookieName = "basic";

// The credentials of the header, else of the cookie; nullopt when the request has neither.
errors::Result<std::optional<http::BasicCredentials>> Credentials(const http::Request& request) {
  // The header wins; the cookie is read only when the header has no basic credentials.
  if (auto creds = request.BasicAuth()) return creds;
  std::optional<std::string> cookie = request.Cookie(kCookieName);
  if (!cookie) return std::nullopt;
  auto value = http::QueryUnescape(*cookie);
  if (!value) {
    return std::unexpected(fmt::Errorf("failed to unescape %q cookie value: %s", kCookieName,
                                       value.error().Message()));
  }
  // The cookie holds what would follow "Basic ", so it is put into a scratch request's header and
  // parsed by the same BasicAuth as a real header.
  http::Request parsed;
  parsed.Header.Set("Authorization", "Basic " + *value);
  auto creds = parsed.BasicAuth();
  if (!creds) {
    return std::unexpected(fmt::Errorf("%q cookie contains invalid credentials", kCookieName));
  }
  return creds;
}

}  // namespace

errors::Error SuperUser::SetToken(std::string_view token) {
  // Checked before hashing: a token that is empty, shorter than kMinTokenLength, or longer than
  // the bytes bcrypt uses is refused.
  if (token.empty()) return errors::New("password is empty");
  if (token.size() < kMinTokenLength) return errors::New("password is too short");
  if (token.size() > crypto::bcrypt::kMaxPasswordLength) {
    return fmt::Errorf("password is too long: at most %d bytes are used",
                       crypto::bcrypt::kMaxPasswordLength);
  }
  auto hash = crypto::bcrypt::GenerateFromPassword(token, kBcryptCost);
  if (!hash) return hash.error();
  passwordHash.store(std::make_shared<const std::string>(std::move(*hash)));
  return {};
}

authenticator::Result SuperUser::Authenticate(const http::Request& request) const {
  std::shared_ptr<const std::string> hash = passwordHash.load();
  // Without a root token there is nothing to compare with: basic credentials are left to the
  // other authenticators.
  if (!hash) return authenticator::NotApplicable();
  auto creds = Credentials(request);
  if (!creds) return authenticator::Refused(creds.error());
  if (!*creds) return authenticator::NotApplicable();
  // Any other user name is refused with the same error as a wrong password, before any hash is
  // compared.
  if ((*creds)->Username != "root") {
    return authenticator::Refused(crypto::bcrypt::ErrMismatchedHashAndPassword);
  }
  if (errors::Error err = crypto::bcrypt::CompareHashAndPassword(*hash, (*creds)->Password)) {
    return authenticator::Refused(err);
  }
  // After a root login, GetUserContextFromRootRequest may yield a user from the headers, which is
  // returned instead of NewSuperUser; an error from it refuses the request.
  auto target = GetUserContextFromRootRequest(request.Header);
  if (!target) return authenticator::Refused(target.error());
  if (*target) return authenticator::Authenticated(std::move(**target));
  return authenticator::Authenticated(NewSuperUser());
}

SuperUser& Instance() {
  // A function-local static, so it is made and registered once even when first calls are
  // concurrent. The raw pointer stays valid because the manager holds the shared_ptr.
  static SuperUser* instance = [] {
    auto shared = std::make_shared<SuperUser>();
    authenticator::GetInstance().Register(shared);
    return shared.get();  // the manager keeps it for the life of the process
  }();
  return *instance;
}

// Forwards to the registered instance, creating it first if needed.
errors::Error SetToken(std::string_view token) { return Instance().SetToken(token); }

namespace {
// Registered as the program loads, before the options are read.
[[maybe_unused]] const bool registered = (Instance(), true);
}  // namespace

}  // namespace kivoCloud::auth::authentication::authenticators::superUser
