// The client half of the key exchange as a command for the end-to-end scripts:
//   tap_client URL KEY_ID < private-key-base64
// prints the bearer token of a new session, or the error and exits 1. `kivo login` runs the
// same exchange and keeps the token.
#include <iostream>
#include <iterator>
#include <string>

#include "client/session.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tap_client URL KEY_ID < private-key-base64\n";
    return 2;
  }
  std::string key((std::istreambuf_iterator<char>(std::cin)), {});
  auto token = client::OpenSession(argv[1], argv[2], std::move(key), {});
  if (!token) {
    std::cerr << token.error().Message() << "\n";
    return 1;
  }
  std::cout << *token << "\n";
  return 0;
}
