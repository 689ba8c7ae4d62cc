// The authenticator chain: priority order, the first success wins, refusals joined.
#include <gtest/gtest.h>

#include "kivoCloud/auth/authentication/authenticator/authenticator.h"
#include "kivoCloud/cent_common/cent_common.h"
#include "platform/http/request.h"

namespace {

namespace authn = kivoCloud::auth::authentication::authenticator;

// Answers what it was built with and records that it was asked.
class Fake : public authn::Authenticator {
 public:
  Fake(std::string name, int priority, authn::Result result, std::vector<std::string>* asked)
      : name_(std::move(name)), priority_(priority), result_(std::move(result)), asked_(asked) {}
  authn::Result Authenticate(const http::Request&) const override {
    asked_->push_back(name_);
    return result_;
  }
  std::string GetName() const override { return name_; }
  int Priority() const override { return priority_; }

 private:
  std::string name_;
  int priority_;
  authn::Result result_;
  // Owned by the test and shared by all fakes, so it records the asking order across the whole
  // chain.
  std::vector<std::string>* asked_;
};

TEST(Manager, WithoutAuthenticatorsIsAConfigurationError) {
  authn::Manager m;
  http::Request r = http::NewRequest("GET", "/");
  authn::Result result = m.Authenticate(r, {});
  EXPECT_FALSE(result.Ok);
  // An empty chain is reported as a configuration error, distinguishable by type from a refusal.
  ASSERT_TRUE(errors::As<kivoCloud::cent_common::ConfigurationError>(result.Err));
  EXPECT_EQ(result.Err.Message(), "No authentication methods configured");
}

TEST(Manager, AsksByPriorityKeepingRegistrationOrderAndJoinsRefusals) {
  std::vector<std::string> asked;
  errors::Error bad_token = errors::New("bad token");
  authn::Manager m;
  m.Register(std::make_shared<Fake>("Session", 10,
                                    authn::Refused(errors::New("invalid auth payload")), &asked));
  m.Register(std::make_shared<Fake>("SuperUser", 0, authn::Refused(bad_token), &asked));
  m.Register(std::make_shared<Fake>("IngressNginx", 0, authn::NotApplicable(), &asked));
  m.Register(std::make_shared<Fake>("ClientCert", 0, authn::NotApplicable(), &asked));
  http::Request r = http::NewRequest("GET", "/");

  authn::Result result = m.Authenticate(r, {});
  // Lower priority numbers are asked first and equal priorities keep registration order, so
  // Session at 10 comes last.
  EXPECT_EQ(asked,
            (std::vector<std::string>{"SuperUser", "IngressNginx", "ClientCert", "Session"}));
  EXPECT_FALSE(result.Ok);
  // Each refusal is prefixed with its authenticator's name and joined by newlines in asking order;
  // not-applicable answers add nothing.
  EXPECT_EQ(result.Err.Message(), "SuperUser: bad token\nSession: invalid auth payload");
  EXPECT_TRUE(errors::Is(result.Err, bad_token)) << "each refusal stays reachable";

  asked.clear();
  // The second argument names authenticators to skip: those two are not asked, and with the rest
  // not applying, the result has neither success nor error.
  result = m.Authenticate(r, {"SuperUser", "Session"});
  EXPECT_EQ(asked, (std::vector<std::string>{"IngressNginx", "ClientCert"}));
  EXPECT_FALSE(result.Ok);
  EXPECT_FALSE(result.Err) << "nothing applied, nothing refused";

  // A later success wins over earlier refusals, and the rest is not asked.
  m.Register(std::make_shared<Fake>(
      "Late", 5, authn::Authenticated(kivoCloud::auth::User("bob", {})), &asked));
  asked.clear();
  result = m.Authenticate(r, {});
  EXPECT_TRUE(result.Ok);
  EXPECT_FALSE(result.Err);
  EXPECT_EQ(result.User->Name, "bob");
  EXPECT_EQ(asked.back(), "Late");
}

}  // namespace
