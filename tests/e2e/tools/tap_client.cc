// The client half of the key exchange as a command for the end-to-end scripts:
//   tap_client URL KEY_ID < private-key-base64
// prints the bearer token of a new session, or the error and exits 1.
#include <iostream>
#include <iterator>
#include <string>

#include "kivoCloud/api_keys/client.h"
#include "kivoCloud/http_clients/http_clients.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tap_client URL KEY_ID < private-key-base64\n";
    return 2;
  }
  std::string key((std::istreambuf_iterator<char>(std::cin)), {});
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  auto plain = std::make_shared<kivoCloud::http_clients::PlainHttpClient>(http::ClientConfig{});
  auto client = kivoCloud::api_keys::NewAPIKeyClient(key, argv[2], plain);
  if (!client) {
    std::cerr << client.error().Message() << "\n";
    return 1;
  }
  auto token = (*client)->GetAuthToken(true, argv[1]);
  if (!token) {
    std::cerr << token.error().Message() << "\n";
    return 1;
  }
  std::cout << *token << "\n";
  return 0;
}
