// Names that must never become one element of a path in a store, and a snapshot of a directory
// tree, so that a test can show that refusing such a name left every file as it was.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace testutil {

// Each of these names the store's own directory or its parent, more than one path element, or
// is cut short by the system at its NUL byte.
inline std::vector<std::string> UnusableNames() {
  return {"", ".", "..", "/", "a/b", "../x", "x/..", std::string("a\0b", 3), "a\\b"};
}

// Every entry under dir by its relative path, with a file's content ("<dir>" for a directory,
// "-> target" for a symbolic link); empty when dir is missing.
inline std::map<std::string, std::string> Tree(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[rel] = "<dir>";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      tree[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return tree;
}

}  // namespace testutil
