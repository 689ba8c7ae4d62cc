/*
 * Maps option names for TLS versions and cipher suites to their protocol codes using two fixed
 * tables of name and code pairs. The listing functions return names in table order. Lookups
 * lower-case their input before comparing: versions are found by a linear scan, and suites through
 * a map built on each call.
 */
#include "kivoCloud/utils/tls.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "platform/fmt/fmt.h"

namespace kivoCloud::utils {

namespace {

// A function-local static, built once on first use and shared by listing and lookup.
const std::vector<std::pair<std::string, uint16_t>>& Versions() {
  static const std::vector<std::pair<std::string, uint16_t>> versions = {
      {"tls_1.0", 0x0301}, {"tls_1.1", 0x0302}, {"tls_1.2", 0x0303}, {"tls_1.3", 0x0304}};
  return versions;
}

// The secure suites by their lower-cased IANA names, TLS 1.3 suites first.
const std::vector<std::pair<std::string, uint16_t>>& Suites() {
  static const std::vector<std::pair<std::string, uint16_t>> suites = {
      {"tls_aes_128_gcm_sha256", 0x1301},
      {"tls_aes_256_gcm_sha384", 0x1302},
      {"tls_chacha20_poly1305_sha256", 0x1303},
      {"tls_ecdhe_ecdsa_with_aes_128_cbc_sha", 0xC009},
      {"tls_ecdhe_ecdsa_with_aes_256_cbc_sha", 0xC00A},
      {"tls_ecdhe_rsa_with_aes_128_cbc_sha", 0xC013},
      {"tls_ecdhe_rsa_with_aes_256_cbc_sha", 0xC014},
      {"tls_ecdhe_ecdsa_with_aes_128_gcm_sha256", 0xC02B},
      {"tls_ecdhe_ecdsa_with_aes_256_gcm_sha384", 0xC02C},
      {"tls_ecdhe_rsa_with_aes_128_gcm_sha256", 0xC02F},
      {"tls_ecdhe_rsa_with_aes_256_gcm_sha384", 0xC030},
      {"tls_ecdhe_rsa_with_chacha20_poly1305_sha256", 0xCCA8},
      {"tls_ecdhe_ecdsa_with_chacha20_poly1305_sha256", 0xCCA9},
  };
  return suites;
}

// Each char is widened through unsigned char, because std::tolower on a negative char is
// undefined.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::vector<std::string> Names(const std::vector<std::pair<std::string, uint16_t>>& table) {
  std::vector<std::string> names;
  for (const auto& [name, code] : table) names.push_back(name);
  return names;
}

}  // namespace

std::vector<std::string> GetTLSVersions() { return Names(Versions()); }

std::vector<std::string> GetTLSCipherSuitesNames() { return Names(Suites()); }

errors::Result<uint16_t> TLSVersionToCode(const std::string& name) {
  std::string lower = Lower(name);
  for (const auto& [known, code] : Versions()) {
    // Returns at the first match; for example "TLS_1.3" lowers to "tls_1.3" and gives 0x0304.
    if (known == lower) return code;
  }
  // The message shows the lower-cased name, not the one the caller passed.
  return std::unexpected(errors::New(fmt::Sprintf("no such version %v", lower)));
}

errors::Result<std::vector<uint16_t>> TLSCipherSuitesNamesToCodes(
    const std::vector<std::string>& names) {
  // The map is rebuilt on each call, so each name is then found in logarithmic time.
  std::map<std::string, uint16_t> codes(Suites().begin(), Suites().end());
  std::vector<uint16_t> out;
  // Duplicate names give duplicate codes in the same order, and an empty list gives an empty
  // result.
  for (const std::string& name : names) {
    auto it = codes.find(Lower(name));
    if (it == codes.end())
      return std::unexpected(errors::New(fmt::Sprintf("no such cipher suite %v", name)));
    out.push_back(it->second);
  }
  return out;
}

}  // namespace kivoCloud::utils
