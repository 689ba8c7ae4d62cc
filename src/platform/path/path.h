// Slash-separated paths as stored names and URLs use them (never the file system's own rules):
// the one Clean and Join that routers, stores and download paths share.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace path {

// Clean returns the shortest path naming the same place as p by purely lexical processing: runs
// of "/" become one, "." elements go, and a ".." element goes with the element before it; a ".."
// at the root of a rooted path goes too. The result never ends in "/" unless it is "/", and is
// "." when nothing is left.
std::string Clean(std::string_view p);

// Join joins the non-empty parts with "/" and cleans the result; "" when every part is empty.
std::string Join(std::initializer_list<std::string_view> parts);

}  // namespace path
