/*
 * Keeps the registered authenticators in priority order and asks each in turn to authenticate a
 * request.
 */
#include "kivoCloud/auth/authentication/authenticator/authenticator.h"

#include <algorithm>

#include "kivoCloud/cent_common/cent_common.h"
#include "platform/fmt/fmt.h"

namespace kivoCloud::auth::authentication::authenticator {

void Manager::Register(std::shared_ptr<const Authenticator> a) {
  authenticators.push_back(std::move(a));
  // The list is re-sorted after each push, ascending by Priority. stable_sort keeps registration
  // order among equal priorities, so priorities 5 then 1 run as 1, 5, and two of priority 1 run in
  // the order registered.
  std::stable_sort(authenticators.begin(), authenticators.end(),
                   [](const auto& x, const auto& y) { return x->Priority() < y->Priority(); });
}

Result Manager::Authenticate(const http::Request& request,
                             const std::vector<std::string>& skipAuthenticatorName) const {
  if (authenticators.empty()) {
    return Refused(
        errors::Make<cent_common::ConfigurationError>("No authentication methods configured"));
  }
  std::vector<errors::Error> errs;
  for (const auto& a : authenticators) {
    std::string name = a->GetName();
    if (std::find(skipAuthenticatorName.begin(), skipAuthenticatorName.end(), name) !=
        skipAuthenticatorName.end()) {
      continue;
    }
    Result result = a->Authenticate(request);
    // The first success wins. Each failure is kept with the authenticator's name as a prefix, and
    // results with neither Ok nor Err are passed over.
    if (result.Ok) return result;
    if (result.Err) errs.push_back(fmt::Errorf("%s: %w", name, result.Err));
  }
  // If every authenticator was skipped or not applicable, the request is NotApplicable rather than
  // Refused.
  if (errs.empty()) return NotApplicable();
  return Refused(errors::Join(errs));
}

Manager& GetInstance() {
  static Manager manager;
  return manager;
}

}  // namespace kivoCloud::auth::authentication::authenticator
