/*
 * Tests CompressAndReplace, which writes a gzip copy of a file next to it and removes the
 * original. The copy is named "name.gz", or the first free "name.N.gz" when that is taken. A
 * missing file or a cancelled context gives an error and leaves the directory unchanged.
 */
#include "klog/compress.h"

#include <gmock/gmock.h>

#include "klog_fixture.h"

namespace klog {
namespace {

using ::testing::ElementsAre;

TEST_F(KlogTest, CompressAndReplace) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "line " + std::to_string(i) + "\n";
  std::filesystem::path path = dir_ / "a.log";
  std::ofstream(path) << content;
  ASSERT_FALSE(CompressAndReplace(context::Background(), path.string()));
  EXPECT_THAT(Names(), ElementsAre("a.log.gz"));
  EXPECT_EQ(ReadGzip(dir_ / "a.log.gz"), content);

  // An existing archive is kept; the new one takes the next free name.
  std::ofstream(path) << "second";
  // a.log.gz already holds the first archive and a.log.1.gz is taken by a plain file. The new
  // archive therefore becomes a.log.2.gz, and both existing files stay as they were.
  std::ofstream(dir_ / "a.log.1.gz") << "taken";
  ASSERT_FALSE(CompressAndReplace(context::Background(), path.string()));
  EXPECT_THAT(Names(), ElementsAre("a.log.1.gz", "a.log.2.gz", "a.log.gz"));
  EXPECT_EQ(ReadGzip(dir_ / "a.log.gz"), content);
  EXPECT_EQ(Read(dir_ / "a.log.1.gz"), "taken");
  EXPECT_EQ(ReadGzip(dir_ / "a.log.2.gz"), "second");
}

TEST_F(KlogTest, CompressAndReplaceFailuresKeepTheFile) {
  errors::Error err = CompressAndReplace(context::Background(), (dir_ / "missing").string());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("missing: No such file or directory"));
  EXPECT_TRUE(Names().empty());

  std::filesystem::path path = dir_ / "b.log";
  std::ofstream(path) << "kept";
  // The context is cancelled before the call, so the call fails and b.log stays uncompressed.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  EXPECT_TRUE(CompressAndReplace(ctx, path.string()));
  EXPECT_THAT(Names(), ElementsAre("b.log"));
}

}  // namespace
}  // namespace klog
