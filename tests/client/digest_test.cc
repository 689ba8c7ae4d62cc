/*
 * Checks conversion between hex SHA-256 digests and two text forms: the Content-Digest field with
 * a base64 value between colons, and the stored "sha256:" hex form. It also checks FileSha256 on a
 * file larger than one read buffer.
 */
#include "client/digest.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/crypto/sha256.h"

namespace client {
namespace {

// The digest of "abc".
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kAbcField = "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:";

TEST(Digest, FieldForms) {
  EXPECT_EQ(DigestField(kAbc), kAbcField);
  EXPECT_EQ(ParseDigestField(kAbcField), kAbc);
  // From a list of fields only the sha-256 entry is used, and other algorithms are skipped.
  EXPECT_EQ(
      ParseDigestField("sha-512=:AAAA:, sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:"),
      kAbc);
  EXPECT_EQ(
      ParseStoredDigest("sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
      kAbc);
  // These are refused: empty input, no sha-256 entry, a sha-256 value of the wrong length, missing
  // colons, and non-base64 text.
  for (const char* bad :
       {"", "sha-512=:AAAA:", "sha-256=:AAAA:", "sha-256=ungWv48Bz", "sha-256=:!!:"}) {
    EXPECT_EQ(ParseDigestField(bad), std::nullopt) << bad;
  }
  for (const char* bad : {"sha512:ab", "sha256:xyz", "sha256:ba78"}) {
    EXPECT_EQ(ParseStoredDigest(bad), std::nullopt) << bad;
  }
}

TEST(Digest, FileAcrossReadBuffers) {
  std::string path = testing::TempDir() + "/digest-file";
  // The file is 3 MiB of one byte with a single different byte at the 1 MiB mark, so mishandling a
  // buffer boundary would change the hash.
  std::string data(3 << 20, 'k');
  data[1 << 20] = 'x';
  std::ofstream(path, std::ios::binary) << data;
  auto got = FileSha256(context::Background(), path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, crypto::Sha256Hex(data));
  // A missing file yields an error, not a digest.
  EXPECT_FALSE(FileSha256(context::Background(), path + ".missing"));
}

}  // namespace
}  // namespace client
