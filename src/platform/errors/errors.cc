/*
 * Builds error trees from text nodes and searches them through the causes each node reports.
 */
#include "platform/errors/errors.h"

namespace errors {

Error New(std::string msg) { return Make<TextError>(std::move(msg)); }

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string text;
  for (const Error& e : errs) {
    if (!e) continue;
    // Empty errors are skipped, so newlines go only between kept messages, and a single error
    // keeps its text unchanged.
    if (!kept.empty()) text += '\n';
    text += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  return Make<TextError>(std::move(text), std::move(kept));
}

Error Unwrap(const Error& err) {
  if (!err) return {};
  auto causes = err.Node()->Causes();
  return causes.empty() ? Error() : causes.front();
}

bool Is(const Error& err, const Error& target) {
  // An empty err matches only an empty target; otherwise the search compares node identity depth
  // first through the causes.
  if (!err) return !target;
  if (err == target) return true;
  for (const Error& cause : err.Node()->Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace errors
