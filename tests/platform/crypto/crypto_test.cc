// bcrypt through libcrypt, PEM blocks, and certificate and revocation-list handling over
// certificates the test makes.
#include <gtest/gtest.h>

#include "platform/crypto/bcrypt.h"
#include "platform/crypto/pem.h"
#include "platform/crypto/x509.h"
#include "testutil/certs.h"

namespace {

namespace bcrypt = crypto::bcrypt;

TEST(Bcrypt, HashesAndComparesWithinSeventyTwoBytes) {
  std::string token(72, 'a');
  // With cost 4 the hash starts with version 2b and cost 04 between dollar signs.
  auto hash = bcrypt::GenerateFromPassword(token, 4);
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_EQ(hash->substr(0, 7), "$2b$04$");
  // CompareHashAndPassword returns an error that tests false on a match.
  EXPECT_FALSE(bcrypt::CompareHashAndPassword(*hash, token));
  EXPECT_EQ(bcrypt::CompareHashAndPassword(*hash, std::string(71, 'a')),
            bcrypt::ErrMismatchedHashAndPassword);
  // bcrypt would read only the first 72 bytes of a longer password and accept it.
  EXPECT_EQ(bcrypt::CompareHashAndPassword(*hash, token + "b"),
            bcrypt::ErrMismatchedHashAndPassword);
  // A password with an embedded NUL byte, six bytes long in all, must not match either.
  EXPECT_EQ(bcrypt::CompareHashAndPassword(*hash, std::string("aaaa\0b", 6)),
            bcrypt::ErrMismatchedHashAndPassword);
  // Hashing refuses the 73-byte password outright with ErrPasswordTooLong rather than hashing its
  // first 72 bytes.
  EXPECT_EQ(bcrypt::GenerateFromPassword(token + "b", 4).error(), bcrypt::ErrPasswordTooLong);
  EXPECT_NE(*bcrypt::GenerateFromPassword(token, 4), *hash) << "every hash has its own salt";
  // A string that is not a bcrypt hash yields an error, not a match.
  EXPECT_TRUE(bcrypt::CompareHashAndPassword("not a hash", token));
}

TEST(PEM, DecodesOneBlockAtATimeAndSaysWhatIsLeft) {
  std::string first = crypto::EncodePEM({"CERTIFICATE", "one"});
  std::string second = crypto::EncodePEM({"X509 CRL", "two"});
  std::string input = "junk before\n" + first + second;  // rest points into it
  std::string_view rest;
  // DecodePEM skips the text before the first block and sets rest to everything after that block,
  // here exactly the second block.
  auto block = crypto::DecodePEM(input, &rest);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Type, "CERTIFICATE");
  EXPECT_EQ(block->Bytes, "one");
  EXPECT_EQ(rest, second);
  EXPECT_FALSE(crypto::DecodePEM("no block here", &rest));
  // With no block found, nothing is returned and rest is the whole input.
  EXPECT_EQ(rest, "no block here");
}

// Builds a chain Root, Inter, alice, each signed by the one before; gtest makes a new fixture, and
// so new certificates, for each test.
class Certificates : public ::testing::Test {
 protected:
  testutil::TestCert root =
      testutil::MakeCert({.cn = "Root", .o = {"Kivo"}, .serial = 1, .ca = true});
  testutil::TestCert inter = testutil::MakeCert({.cn = "Inter", .serial = 2, .ca = true}, &root);
  testutil::TestCert leaf = testutil::MakeCert(
      {.cn = "alice", .o = {"org1", "org2"}, .ou = {"dev", "ops"}, .serial = 0x1a2b}, &inter);

  static crypto::Certificate Parse(const testutil::TestCert& c) {
    auto parsed = crypto::Certificate::Parse(c.Der());
    EXPECT_TRUE(parsed);
    return *parsed;
  }
};

TEST_F(Certificates, ReadsTheSubject) {
  crypto::Certificate c = Parse(leaf);
  EXPECT_EQ(c.SubjectCommonName(), "alice");
  EXPECT_EQ(c.SubjectOrganizations(), (std::vector<std::string>{"org1", "org2"}));
  EXPECT_EQ(c.SubjectOrganizationalUnits(), (std::vector<std::string>{"dev", "ops"}));
  // Serial 0x1a2b comes back as lowercase hex with no prefix.
  EXPECT_EQ(c.SerialHex(), "1a2b");
  EXPECT_EQ(c.Issuer(), "CN=Inter");
  EXPECT_EQ(c.Raw(), leaf.Der());
  EXPECT_FALSE(crypto::Certificate::Parse("garbage"));
  // Parse takes exactly one DER certificate; one extra byte after it is refused.
  EXPECT_FALSE(crypto::Certificate::Parse(leaf.Der() + "x")) << "trailing bytes";
}

TEST_F(Certificates, VerifiesAgainstThePoolWithThePresentedIntermediates) {
  crypto::VerifyOptions opts{{Parse(root)}, {Parse(inter)}, true};
  // The pool holds only Root, so the chain reaches it through the presented Inter.
  auto chains = crypto::Verify(Parse(leaf), opts);
  ASSERT_TRUE(chains) << chains.error().Message();
  ASSERT_EQ(chains->size(), 1u);
  EXPECT_EQ(chains->front().front().SubjectCommonName(), "alice");
  // The single chain starts at the leaf and holds three certificates.
  EXPECT_EQ(chains->front().size(), 3u);

  struct Case {
    const char* name;
    crypto::VerifyOptions opts;
    testutil::TestCert leaf;
  };
  testutil::TestCert other = testutil::MakeCert({.cn = "Other", .serial = 3, .ca = true});
  Case cases[] = {
      {"no intermediate", {{Parse(root)}, {}, true}, leaf},
      {"other root", {{Parse(other)}, {Parse(inter)}, true}, leaf},
      {"server usage only",
       {{Parse(root)}, {Parse(inter)}, true},
       testutil::MakeCert({.cn = "srv", .serial = 9, .usage = "serverAuth"}, &inter)},
  };
  for (const Case& c : cases) {
    auto refused = crypto::Verify(Parse(c.leaf), c.opts);
    ASSERT_FALSE(refused) << c.name;
    // rfind at position 0 is a prefix test: every refusal message must start with "x509: ".
    EXPECT_EQ(refused.error().Message().rfind("x509: ", 0), 0u) << c.name;
  }
}

TEST_F(Certificates, RevocationListsNameSerialsAndTheirSigner) {
  std::string pem = testutil::MakeCRL(inter, {0x1a2b, 5}, 3600, 42);
  auto block = crypto::DecodePEM(pem);
  ASSERT_TRUE(block);
  auto list = crypto::RevocationList::Parse(block->Bytes);
  ASSERT_TRUE(list) << list.error().Message();
  // The last MakeCRL argument, 42, comes back as the list number.
  EXPECT_EQ(list->Number(), "42");
  EXPECT_TRUE(list->NextUpdate());
  // The list names serials 0x1a2b and 5, so alice is listed and Inter, serial 2, is not.
  EXPECT_TRUE(list->Lists(Parse(leaf)));
  EXPECT_FALSE(list->Lists(Parse(inter)));
  // CheckSignatureFrom returns an error that tests false when the given certificate signed the
  // list, as Inter did.
  EXPECT_FALSE(list->CheckSignatureFrom(Parse(inter)));
  EXPECT_TRUE(list->CheckSignatureFrom(Parse(root))) << "another key";
  EXPECT_TRUE(list->CheckSignatureFrom(Parse(leaf))) << "not a CA";
}

}  // namespace
