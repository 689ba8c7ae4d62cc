// The root token: header and cookie credentials, acting for a user, and the token's limits.
#include "kivoCloud/auth/authentication/authenticators/superUser/super_user.h"

#include <gtest/gtest.h>

#include "platform/encoding/base64.h"
#include "platform/http/request.h"
#include "platform/http/url.h"

namespace {

namespace su = kivoCloud::auth::authentication::authenticators::superUser;

// 21 bytes, inside the 10 to 72 byte range that SetToken accepts.
constexpr const char* kToken = "0123456789-root-token";

// Basic credentials are the standard Base64 of "user:password".
std::string Base64(const std::string& s) { return base64::StdEncode(s); }

// The accepted length is 10 to 72 bytes: 9 is too short, 10 and 72 are taken, and 73 is refused
// because bcrypt uses at most 72 bytes. SetToken returns an error that tests false on success.
TEST(SetToken, RefusesTokensBcryptCannotHoldWhole) {
  su::SuperUser s;
  EXPECT_EQ(s.SetToken("").Message(), "password is empty");
  EXPECT_EQ(s.SetToken("123456789").Message(), "password is too short");
  EXPECT_FALSE(s.SetToken("1234567890"));
  EXPECT_FALSE(s.SetToken(std::string(72, 'x')));
  EXPECT_EQ(s.SetToken(std::string(73, 'x')).Message(),
            "password is too long: at most 72 bytes are used");
}

TEST(SuperUser, WithoutATokenAcceptsNoCredentials) {
  su::SuperUser s;
  http::Request r = http::NewRequest("GET", "/");
  r.SetBasicAuth("root", kToken);
  // SetToken was never called, so even the root name with the right text is neither accepted nor
  // refused.
  auto result = s.Authenticate(r);
  EXPECT_FALSE(result.Ok);
  EXPECT_FALSE(result.Err) << "it steps aside for the other authenticators";
}

TEST(SuperUser, AuthenticatesRootByHeaderOrCookie) {
  su::SuperUser s;
  ASSERT_FALSE(s.SetToken(kToken));
  // The header carries this text after "Basic "; the cookie named basic carries the same text
  // URL-escaped.
  const std::string good = Base64(std::string("root:") + kToken);
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    bool ok;
    std::string err;   // the refusal's text; "" when none
    std::string user;  // the user when ok
  };
  // A wrong token, another user name with the right token, and the token with one extra byte all
  // get this same refusal. At 22 bytes, the extra byte still falls inside the 72 bytes compared.
  const std::string mismatch = "hashedPassword is not the hash of the given password";
  const Case cases[] = {
      {"no credentials", {}, false, "", ""},
      {"header", {{"Authorization", "Basic " + good}}, true, "", "root"},
      {"wrong token",
       {{"Authorization", "Basic " + Base64("root:0123456789-wrong")}},
       false,
       mismatch,
       ""},
      {"other user",
       {{"Authorization", "Basic " + Base64(std::string("admin:") + kToken)}},
       false,
       mismatch,
       ""},
      {"token plus a byte",
       {{"Authorization", "Basic " + Base64(std::string("root:") + kToken + "x")}},
       false,
       mismatch,
       ""},
      {"cookie", {{"Cookie", "basic=" + http::QueryEscape(good)}}, true, "", "root"},
      {"cookie not credentials",
       {{"Cookie", "basic=" + http::QueryEscape("!!!")}},
       false,
       "\"basic\" cookie contains invalid credentials",
       ""},
      {"cookie bad escape",
       {{"Cookie", "basic=%zz"}},
       false,
       "failed to unescape \"basic\" cookie value: invalid URL escape \"%zz\"",
       ""},
      {"acting for alice",
       {{"Authorization", "Basic " + good}, {"X-Auth-User", "alice"}, {"X-Auth-Group", "dev,ops"}},
       true,
       "",
       "alice"},
      {"group without user",
       {{"Authorization", "Basic " + good}, {"X-Auth-Group", "dev"}},
       false,
       "failed to authenticate root as a target user: X_AUTH_USER header is empty",
       ""},
  };
  for (const Case& c : cases) {
    http::Request r = http::NewRequest("GET", "/");
    // Each case starts from a fresh request, so headers never carry over from one case to the
    // next.
    for (const auto& [k, v] : c.headers) r.Header.Set(k, v);
    auto result = s.Authenticate(r);
    EXPECT_EQ(result.Ok, c.ok) << c.name;
    EXPECT_EQ(result.Err ? result.Err.Message() : "", c.err) << c.name;
    // The user is checked only for accepted cases. It is root itself or, with X-Auth-User, the
    // user acted for, who is not a super user.
    if (!c.ok) continue;
    EXPECT_EQ(result.User->Name, c.user) << c.name;
    EXPECT_EQ(result.User->IsSuperUser(), c.user == "root") << c.name;
  }
}

}  // namespace
