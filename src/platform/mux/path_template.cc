/*
 * Compiles a path template into an anchored Boost regular expression and matches request paths
 * against it. New finds the top-level brace groups, escapes the literal text between them, turns
 * each group into one capture group and records its name in order. It then checks that the
 * expression holds exactly as many capture groups as names, so capture i+1 belongs to name i.
 * Match first runs the header's text-only MayMatch, which alone answers for literal templates, and
 * only then runs the expression and copies the captures into the caller's map.
 */
#include "platform/mux/path_template.h"

#include <boost/regex.hpp>
#include <stdexcept>

#include "platform/fmt/fmt.h"

namespace mux {
namespace {

// The pattern of a variable written without one, "{id}": one or more bytes other than a slash, so
// it never spans two segments.
constexpr std::string_view kDefaultPattern = "[^/]+";

// The [start, end) offsets of the top-level "{...}" groups of tpl.
errors::Result<std::vector<std::pair<size_t, size_t>>> BraceIndices(std::string_view tpl) {
  std::vector<std::pair<size_t, size_t>> out;
  // Only depth-1 groups are recorded, so a pattern with braces of its own stays inside one group:
  // "/a/{n:[0-9]{2}}" yields the single pair (3, 15).
  int level = 0;
  size_t start = 0;
  for (size_t i = 0; i < tpl.size(); ++i) {
    if (tpl[i] == '{') {
      if (++level == 1) start = i;
    } else if (tpl[i] == '}') {
      if (--level == 0) {
        out.emplace_back(start, i + 1);
      } else if (level < 0) {
        // A "}" with no open "{" drives level below zero; the scan stops and the check below
        // reports the braces as unbalanced.
        break;
      }
    }
  }
  if (level != 0) return std::unexpected(fmt::Errorf("mux: unbalanced braces in %q", tpl));
  return out;
}

// Backslash-escapes regex metacharacters, so literal template text such as the "." in "/v1.0/"
// matches only itself.
std::string QuoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

errors::Result<PathTemplate> PathTemplate::New(std::string tpl, bool prefix) {
  auto braces = BraceIndices(tpl);
  if (!braces) return std::unexpected(braces.error());
  PathTemplate t;
  std::string pattern = "^";
  // The offset just past the previous group; the text from it to the next open brace is literal.
  size_t end = 0;
  for (auto [open, close] : *braces) {
    pattern += QuoteMeta(std::string_view(tpl).substr(end, open - end));
    end = close;
    // The group without its braces: for "/abc/{path:.*}" the pair is (5, 14), so inner is the 7
    // bytes "path:.*".
    std::string_view inner = std::string_view(tpl).substr(open + 1, close - open - 2);
    // Only the first colon splits, so a pattern may hold colons of its own.
    size_t colon = inner.find(':');
    std::string_view name = inner.substr(0, colon);
    std::string_view var_pattern =
        colon == std::string_view::npos ? kDefaultPattern : inner.substr(colon + 1);
    if (name.empty() || var_pattern.empty()) {
      return std::unexpected(fmt::Errorf("mux: missing name or pattern in %q",
                                         std::string_view(tpl).substr(open, close - open)));
    }
    pattern += "(";
    pattern += var_pattern;
    pattern += ")";
    t.names_.emplace_back(name);
  }
  pattern += QuoteMeta(std::string_view(tpl).substr(end));
  // \z: the very end ("$" would also match before a final newline).
  if (!prefix) pattern += "\\z";
  try {
    // no_mod_s: "." does not match a newline; no_mod_m: "^" only at the start.
    t.regex_ = std::make_shared<const boost::regex>(
        pattern, boost::regex::perl | boost::regex::no_mod_s | boost::regex::no_mod_m);
  } catch (const boost::regex_error& e) {
    return std::unexpected(fmt::Errorf("mux: bad pattern in %q: %s", tpl, e.what()));
  }
  // A capturing group inside a pattern would shift the numbering that Match relies on to pair
  // captures with names.
  if (t.regex_->mark_count() != t.names_.size()) {
    return std::unexpected(fmt::Errorf(
        "mux: route %s contains capture groups in its regexp. Only non-capturing groups are "
        "accepted: e.g. (?:pattern) instead of (pattern)",
        tpl));
  }
  // For "/registry/{id}" the head is "/registry/"; for a template without variables it is the
  // whole text.
  t.head_ = tpl.substr(0, braces->empty() ? tpl.size() : braces->front().first);
  t.template_ = std::move(tpl);
  t.literal_ = t.names_.empty();
  t.prefix_ = prefix;
  return t;
}

bool PathTemplate::Match(std::string_view path, VarMap& vars) const {
  if (!MayMatch(path)) return false;
  // For a literal template MayMatch has already compared the whole text (or the leading text for a
  // prefix), so its answer is final.
  if (literal_) return true;
  boost::match_results<std::string_view::const_iterator> m;
  try {
    // match_continuous anchors the search at the first byte; a non-prefix pattern also ends in \z,
    // so it must match the whole path.
    if (!boost::regex_search(path.begin(), path.end(), m, *regex_, boost::match_continuous)) {
      return false;
    }
  } catch (const std::runtime_error&) {
    return false;  // the matcher's work limit was reached: an adversarial path matches nothing
  }
  // Capture 0 is the whole match, so names start at capture 1; a repeated name keeps the later
  // value.
  for (size_t i = 0; i < names_.size(); ++i) vars.insert_or_assign(names_[i], m[i + 1].str());
  return true;
}

}  // namespace mux
