// Digests computed while copying: the same as a digest of the whole content, across chunk
// boundaries and buffer reuse; and the "sha256:HEX" records.
#include "registry/storage/digest.h"

#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "testutil/string_reader.h"

namespace storage {
namespace {

class StringWriter : public Writer {
 public:
  errors::Error Write(const char* data, size_t n) override {
    out.append(data, n);
    return {};
  }
  errors::Error Close() override { return {}; }
  std::string out;
};

TEST(CopyDigest, DigestsWhatItCopiesWhateverTheSizeAndPieces) {
  struct Case {
    size_t size;
    size_t piece;
  };
  // Empty, small, exactly one chunk, and several chunks (each buffer reused) read in odd pieces.
  for (Case c : {Case{0, 1 << 20}, Case{5, 1 << 20}, Case{kCopyBufferSize, 1 << 20},
                 Case{3 * kCopyBufferSize + 12345, 70001}}) {
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    testutil::StringReader src(data, {.piece = c.piece});
    StringWriter dst;
    auto copied = CopyDigest(context::Background(), dst, src);
    ASSERT_TRUE(copied) << copied.error().Message();
    EXPECT_EQ(copied->bytes, static_cast<int64_t>(c.size));
    EXPECT_EQ(dst.out, data);
    EXPECT_EQ(DigestText(copied->digest), "sha256:" + crypto::Sha256Hex(data)) << c.size;
  }
}

TEST(CopyDigest, ASourceThatBreaksOffIsAnError) {
  testutil::StringReader src(std::string(3 * kCopyBufferSize, 'x'),
                             {.piece = 1 << 16, .failAfter = 2 * kCopyBufferSize + 5});
  StringWriter dst;
  EXPECT_FALSE(CopyDigest(context::Background(), dst, src));
}

TEST(ParseDigest, ReadsWhatDigestTextWritesAndRefusesTheRest) {
  const std::string hex = crypto::Sha256Hex("abc");
  auto parsed = ParseDigest("sha256:" + hex + "\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(DigestText(*parsed), "sha256:" + hex);
  for (std::string bad : {hex, "sha256:" + hex.substr(1), "sha256:" + hex + "0", "sha512:" + hex,
                          "sha256:" + hex.substr(0, 63) + "g", std::string()}) {
    EXPECT_FALSE(ParseDigest(bad)) << bad;
  }
}

}  // namespace
}  // namespace storage
