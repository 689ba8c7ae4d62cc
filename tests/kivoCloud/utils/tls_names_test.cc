/*
 * Checks that TLS version and cipher-suite names match after lower-casing and that suite codes
 * come back in the given order. An unknown name fails, quoted lower-cased for versions and as
 * given for suites. The suite-name list holds 13 entries.
 */
#include <gtest/gtest.h>

#include "kivoCloud/utils/tls.h"

namespace kivoCloud::utils {
namespace {

TEST(TLSNames, TranslateAfterLowerCasing) {
  EXPECT_EQ(TLSVersionToCode("TLS_1.2"), 0x0303);
  EXPECT_EQ(TLSVersionToCode("tls_1.3"), 0x0304);
  EXPECT_EQ(TLSVersionToCode("TLS_2.0").error().Message(), "no such version tls_2.0");

  auto codes = TLSCipherSuitesNamesToCodes(
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "tls_aes_128_gcm_sha256"});
  ASSERT_TRUE(codes);
  EXPECT_EQ(*codes, (std::vector<uint16_t>{0xC030, 0x1301}));  // the given order
  EXPECT_EQ(
      TLSCipherSuitesNamesToCodes({"tls_aes_128_gcm_sha256", " TLS_Made_Up"}).error().Message(),
      "no such cipher suite  TLS_Made_Up");
  EXPECT_EQ(GetTLSCipherSuitesNames().size(), 13u);
}

}  // namespace
}  // namespace kivoCloud::utils
