// PathTemplate: a route's path template ("/registry/{id}", "/download/{path:.*}") compiled to a
// regular expression that matches request paths and yields the variables. Immutable once built;
// Match is thread-safe.
#pragma once

#include <boost/regex_fwd.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace mux {

using VarMap = std::map<std::string, std::string, std::less<>>;

class PathTemplate {
 public:
  // Compiles tpl: "{name}" matches one path segment ([^/]+), "{name:pattern}" the pattern. A
  // prefix template matches the start of a path, any other the whole path.
  static errors::Result<PathTemplate> New(std::string tpl, bool prefix);

  const std::string& Template() const { return template_; }
  // Whether path matches; on a match the variables are stored in vars.
  bool Match(std::string_view path, VarMap& vars) const;
  // A quick test by text alone: false when path cannot match. For a template without variables
  // it is the whole answer.
  bool MayMatch(std::string_view path) const {
    std::string_view lead = literal_ ? template_ : head_;
    if (path.size() < lead.size() || (literal_ && !prefix_ && path.size() != lead.size())) {
      return false;
    }
    // Every template starts with a slash: the byte after it turns most paths away at once.
    if (lead.size() > 1 && path[1] != lead[1]) return false;
    return path.starts_with(lead);
  }

 private:
  std::string template_;
  // Shared between copies; Boost.Regex itself stays out of this header, which most files include.
  std::shared_ptr<const boost::regex> regex_;
  std::vector<std::string> names_;
  // The text before the first variable: a path that does not start with it cannot match, and
  // is refused without running the regular expression.
  std::string head_;
  // A template without variables is matched by comparing text, not by the regular expression.
  bool literal_ = false;
  bool prefix_ = false;
};

}  // namespace mux
