#include <cstdio>

#include "platform/buildinfo/buildinfo.h"

int main() {
  std::printf("kivo-registry version: %s\n", buildinfo::Version());
  return 0;
}
