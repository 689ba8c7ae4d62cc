/*
 * Cleans and joins slash-separated paths by text alone, without touching a file system.
 */
#include "platform/path/path.h"

#include <vector>

namespace path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> elements;
  size_t kept_dotdots = 0;  // leading ".." elements of an unrooted path, which nothing removes
  for (size_t start = 0; start <= p.size();) {
    size_t end = std::min(p.find('/', start), p.size());
    std::string_view element = p.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      elements.push_back(element);
    } else if (elements.size() > kept_dotdots) {
      elements.pop_back();
    } else if (!rooted) {
      elements.push_back(element);
      ++kept_dotdots;
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // The joined text is cleaned, so Join({"a/", "../b"}) builds "a//../b" and returns "b".
  return joined.empty() ? "" : Clean(joined);
}

}  // namespace path
