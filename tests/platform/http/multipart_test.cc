/*
 * Tests the streaming multipart reader and the form builder on top of it. MultipartReader walks a
 * Reader with NextPart, and each Part is itself a Reader over one body up to the next delimiter.
 * Inputs are handed out in small pieces, or generated as they are read, so delimiters split across
 * reads and big bodies never sit in memory. FormTest points TMPDIR at a fresh directory so it can
 * count the temporary files ReadForm creates for big files and check that they go away with the
 * form or on failure.
 */
#include "platform/http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/http/multipart_form.h"
#include "platform/http/server_test_util.h"
#include "testutil/string_reader.h"
#include "testutil/temp_dir.h"

namespace http {
namespace {

// Hands out a string in pieces of at most `piece` bytes, so that delimiters arrive split.
testutil::StringReader PieceReader(std::string data, size_t piece) {
  return testutil::StringReader(std::move(data), {.piece = piece});
}

// Covers a preamble, spaces after a delimiter, a file part whose content holds lines that start
// like the boundary but go on with other text, a part with empty content, and an epilogue after
// the closing delimiter.
const std::string kBody =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"tag\"\r\n"
    "\r\n"
    "v1\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"vm_files\"; filename=\"../dir/sub/config.yaml\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "line\r\n--XyZnot a boundary\r\n--Xy\r\n-- end\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"; filename=\"e\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue to ignore";

struct SeenPart {
  std::string name, filename, content;
  friend bool operator==(const SeenPart&, const SeenPart&) = default;
};

// Reads each part in full before asking for the next, until NextPart yields a null part at the
// end. The first error ends the walk and is returned in place of the parts read so far.
errors::Result<std::vector<SeenPart>> ReadParts(MultipartReader& reader) {
  std::vector<SeenPart> parts;
  for (;;) {
    auto part = reader.NextPart();
    if (!part) return std::unexpected(part.error());
    if (!*part) return parts;
    auto content = ReadAll(**part);
    if (!content) return std::unexpected(content.error());
    parts.push_back({(*part)->FormName(), (*part)->FileName(), *content});
  }
}

TEST(MultipartTest, ReadsWellFormedBodyInAnyPieces) {
  // The file name keeps only its last path element, and the CRLF before each delimiter is not part
  // of the content.
  const std::vector<SeenPart> want = {
      {"tag", "", "v1"},
      {"vm_files", "config.yaml", "line\r\n--XyZnot a boundary\r\n--Xy\r\n-- end"},
      {"empty", "e", ""},
  };
  // Piece sizes from one byte up to more than the whole body.
  for (size_t piece : {1, 2, 3, 7, 64, 1 << 20}) {
    SCOPED_TRACE(piece);
    auto body = PieceReader(kBody, piece);
    MultipartReader reader(body, "XyZ");
    auto parts = ReadParts(reader);
    ASSERT_TRUE(parts.has_value()) << parts.error().Message();
    EXPECT_EQ(*parts, want);
    EXPECT_EQ(reader.NextPart().value(), nullptr);  // stays at the end
  }
}

TEST(MultipartTest, SkipsUnreadPartsAndKeepsHeaders) {
  StringReader body(kBody);
  MultipartReader reader(body, "XyZ");
  ASSERT_NE(reader.NextPart().value(), nullptr);
  Part* file = reader.NextPart().value();  // the first part is skipped unread
  ASSERT_NE(file, nullptr);
  // Header lookup ignores case.
  EXPECT_EQ(file->Header().Get("content-type"), "application/octet-stream");
  char buf[4];
  // Reading only 4 bytes leaves the rest for NextPart to skip.
  ASSERT_EQ(file->Read(buf, 4).value(), 4u);  // partly read, then skipped
  Part* empty = reader.NextPart().value();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->FormName(), "empty");
  EXPECT_EQ(reader.NextPart().value(), nullptr);
}

TEST(MultipartTest, FileNameIsTheLastPathElement) {
  // form_name is empty when the header is malformed (an unquoted slash, a repeated parameter) or
  // not form-data; "..", "/" and "" leave no file name; filename* is percent-decoded.
  struct Case {
    std::string disposition, form_name, file_name;
  } cases[] = {
      {"form-data; name=\"f\"; filename=\"/abs/path/a.img\"", "f", "a.img"},
      {"form-data; name=f; filename=\"dir/\"", "f", "dir"},
      {"form-data; name=f; filename=dir/", "", ""},  // "/" needs quoting
      {"form-data; name=\"f\"; filename=\"..\"", "f", ""},
      {"form-data; name=\"f\"; filename=\"/\"", "f", ""},
      {"form-data; name=\"f\"; filename=\"\"", "f", ""},
      {"form-data; name=\"f\"; filename*=UTF-8''%e2%82%ac.img", "f", "\xe2\x82\xac.img"},
      {"attachment; name=\"f\"; filename=\"a\"", "", "a"},
      {"form-data; name=\"f\"; filename=\"a\"; filename=\"b\"", "", ""},  // malformed
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.disposition);
    // A single-part body around the disposition under test.
    StringReader body("--b\r\nContent-Disposition: " + tc.disposition + "\r\n\r\nx\r\n--b--");
    MultipartReader reader(body, "b");
    Part* part = reader.NextPart().value();
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->FormName(), tc.form_name);
    EXPECT_EQ(part->FileName(), tc.file_name);
  }
}

TEST(MultipartTest, MalformedOrTruncatedBodiesAreErrors) {
  // A valid first delimiter and part header, used as the start of bodies that break later.
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
  struct Case {
    std::string name, body;
  } cases[] = {
      {"empty body", ""},
      {"no boundary at all", "just text"},
      {"truncated inside a part", head + "partial data"},
      {"truncated inside a header", "--b\r\nContent-Disposition: form-da"},
      {"no closing boundary", head + "data\r\n--b\r\n"},
      {"closing boundary cut", head + "data\r\n--b-"},
      {"delimiter at the very end", head + "data\r\n--b"},
      {"header line without colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--"},
      {"text after a boundary", "--b junk\r\n\r\nx\r\n--b--"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StringReader body(tc.body);
    MultipartReader reader(body, "b");
    auto parts = ReadParts(reader);
    EXPECT_FALSE(parts.has_value());
    // The failure is final.
    EXPECT_FALSE(reader.NextPart().has_value());
  }
  StringReader body(head + "partial data");
  MultipartReader reader(body, "b");
  Part* part = reader.NextPart().value();
  // A part cut off before any delimiter reads as ErrUnexpectedEOF, not as a plain end.
  EXPECT_EQ(ReadAll(*part).error(), ErrUnexpectedEOF);
}

// Large reads take the body straight into the caller's buffer: delimiters split across reads,
// boundary look-alikes and the next part's head arriving in the same read come out as with
// small reads.
TEST(MultipartTest, LargeReadsSeeTheSameParts) {
  // Nine-byte look-alikes of a delimiter at the start, across the 65536 and 131072 marks and near
  // the end of the content, so they straddle read and piece boundaries.
  std::string big(300000, 'a');
  for (size_t at : {0, 65530, 65536, 131070, 299990}) big.replace(at, 9, "\r\n--XyZ-x");
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + big +
                           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n" +
                           "small\r\n--XyZ--\r\n";
  // Piece sizes from tiny to larger than the body, each crossed with reads of 64 KiB and 1 MiB.
  for (size_t piece : {5, 4093, 65536, 4 << 20}) {
    for (size_t read_size : {64 << 10, 1 << 20}) {
      SCOPED_TRACE(::testing::Message() << "piece " << piece << ", reads of " << read_size);
      auto in = PieceReader(body, piece);
      MultipartReader reader(in, "XyZ");
      std::vector<char> buf(read_size);
      std::vector<std::string> contents;
      for (Part* part; (part = reader.NextPart().value()) != nullptr;) {
        std::string content;
        for (;;) {
          auto n = part->Read(buf.data(), buf.size());
          ASSERT_TRUE(n.has_value()) << n.error().Message();
          if (*n == 0) break;
          content.append(buf.data(), *n);
        }
        contents.push_back(std::move(content));
      }
      ASSERT_EQ(contents.size(), 2u);
      // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing 300000 bytes.
      EXPECT_TRUE(contents[0] == big);
      EXPECT_EQ(contents[1], "small");
    }
  }
  // A body that ends inside a large read is still an error.
  auto in = PieceReader(body.substr(0, body.size() / 2), 1 << 20);
  MultipartReader reader(in, "XyZ");
  std::vector<char> buf(1 << 20);
  Part* part = reader.NextPart().value();
  auto n = part->Read(buf.data(), buf.size());
  while (n && *n > 0) n = part->Read(buf.data(), buf.size());
  EXPECT_EQ(n.error(), ErrUnexpectedEOF);
}

// A multipart body with one part of `size` generated bytes, produced as it is read.
class GeneratedBody : public Reader {
 public:
  explicit GeneratedBody(uint64_t size) : size_(size) {}
  // Serves the virtual stream head, then size_ content bytes, then tail, starting at pos_. Content
  // byte k is k % 251, so a misplaced byte shows; byte 300 of the content is 300 % 251 = 49.
  errors::Result<size_t> Read(char* buf, size_t n) override {
    static const std::string head =
        "--gen\r\nContent-Disposition: form-data; name=\"image_files\"; filename=\"disk.img\""
        "\r\n\r\n";
    static const std::string tail = "\r\n--gen--\r\n";
    uint64_t total = head.size() + size_ + tail.size();
    // Against the bytes left, so count is 0 once everything was served, which readers take as the
    // end.
    size_t count = static_cast<size_t>(std::min<uint64_t>(n, total - pos_));
    for (size_t i = 0; i < count; ++i) {
      uint64_t at = pos_ + i;
      buf[i] = at < head.size()           ? head[at]
               : at < head.size() + size_ ? static_cast<char>((at - head.size()) % 251)
                                          : tail[at - head.size() - size_];
    }
    pos_ += count;
    return count;
  }

 private:
  uint64_t size_;
  uint64_t pos_ = 0;
};

TEST(MultipartTest, BigPartStreamsInLargePieces) {
  // 200 MiB, generated as it is read rather than held.
  const uint64_t size = 200ull << 20;
  GeneratedBody body(size);
  MultipartReader reader(body, "gen");
  Part* part = reader.NextPart().value();
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->FileName(), "disk.img");
  std::vector<char> buf(4 << 20);
  uint64_t total = 0;
  size_t largest = 0;
  bool pattern_ok = true;
  for (;;) {
    auto n = part->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
    // Checks every 4093rd byte against the pattern at its offset within the part.
    for (size_t i = 0; i < *n; i += 4093) {
      pattern_ok &= buf[i] == static_cast<char>((total + i) % 251);
    }
    total += *n;
    largest = std::max(largest, *n);
  }
  EXPECT_EQ(total, size);
  EXPECT_TRUE(pattern_ok);
  // At least one read returned 256 KiB or more, so large reads are not cut into small ones.
  EXPECT_GE(largest, 256u * 1024);
  EXPECT_EQ(reader.NextPart().value(), nullptr);
}

// The media type is matched without regard to case, the boundary may be quoted and a trailing ";"
// is allowed; a non-multipart type gives ErrNotMultipart and a missing boundary gives
// ErrMissingBoundary.
TEST(MultipartTest, ReaderFromRequestContentType) {
  struct Case {
    std::string content_type;
    errors::Error want;
  } cases[] = {
      {"", ErrNotMultipart},
      {"text/plain; boundary=b", ErrNotMultipart},
      {"multipart/form-data", ErrMissingBoundary},
      {"multipart/form-data; boundary=\"b\"", {}},
      {"Multipart/Mixed; boundary=b;", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.content_type);
    Request r = NewRequest("POST", "/", "--b\r\n\r\nx\r\n--b--\r\n");
    if (!tc.content_type.empty()) r.Header.Set("Content-Type", tc.content_type);
    auto reader = NewMultipartReader(r);
    // A set error means the reader must fail with exactly that error.
    if (tc.want) {
      EXPECT_EQ(reader.error(), tc.want);
      continue;
    }
    ASSERT_TRUE(reader.has_value());
    auto parts = ReadParts(**reader);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->size(), 1u);
  }
}

// Points the temporary directory at a fresh one for the test's life.
class FormTest : public ::testing::Test {
 protected:
  // Entries in the test's temporary directory.
  size_t TempFiles() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                             std::filesystem::directory_iterator()));
  }
  // One form-data part ending in CRLF, so the next delimiter or the closing one can follow
  // directly.
  static std::string Part(std::string disposition, std::string content) {
    return "--b\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + content + "\r\n";
  }

  // Members initialise in order: the directory, then dir_ referring to its path, then TMPDIR
  // pointed at it; destruction runs in reverse, so TMPDIR is restored before the directory goes.
  testutil::TempDir tmp_{"form-test"};
  const std::filesystem::path& dir_ = tmp_.path();
  testutil::ScopedEnv tmpdir_{"TMPDIR", tmp_.str()};
};

TEST_F(FormTest, KeepsSmallPartsInMemoryAndBigFilesOnDisk) {
  const std::string big(30000, 'B');
  std::string body = Part("name=\"tag\"", "v1") + Part("name=\"tag\"", "v2") +
                     Part("name=\"images\"; filename=\"small.img\"", "tiny") +
                     Part("name=\"images\"; filename=\"/x/big.img\"", big) +
                     Part("filename=\"nameless\"", "skipped") + "--b--\r\n";
  StringReader reader(body);
  MultipartReader mr(reader, "b");
  {
    // With a 24576-byte bound the 30000-byte file goes to disk, while the values and the 4-byte
    // file stay in memory.
    auto form = mr.ReadForm(24576);
    ASSERT_TRUE(form.has_value()) << form.error().Message();
    EXPECT_EQ((*form)->Value["tag"], (std::vector<std::string>{"v1", "v2"}));
    auto& images = (*form)->File["images"];
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0]->Filename, "small.img");
    EXPECT_EQ(images[0]->Size, 4);
    EXPECT_EQ(ReadAll(*images[0]->Open().value()).value(), "tiny");
    EXPECT_EQ(images[1]->Filename, "big.img");
    EXPECT_EQ(images[1]->Size, 30000);
    EXPECT_EQ(ReadAll(*images[1]->Open().value()).value(), big);
    // The part without a name is dropped, leaving only images among the files.
    EXPECT_EQ((*form)->File.size(), 1u);
    // Only the big file is on disk.
    EXPECT_EQ(TempFiles(), 1u);
  }
  EXPECT_EQ(TempFiles(), 0u);  // removed with the form
}

TEST_F(FormTest, FailuresLeaveNoTemporaryFiles) {
  const std::string big(100000, 'B');
  StringReader truncated(Part("name=\"f\"; filename=\"a\"", big) + "--b");
  MultipartReader mr(truncated, "b");
  // The 100000-byte file exceeds the 1000-byte bound, and the truncated body must still leave no
  // file behind.
  EXPECT_FALSE(mr.ReadForm(1000).has_value());
  EXPECT_EQ(TempFiles(), 0u);

  // Even with a memory bound of 0, one byte over 10 MiB of value data is too large.
  StringReader too_many_values(Part("name=\"v\"", std::string((10 << 20) + 1, 'v')) + "--b--");
  MultipartReader values(too_many_values, "b");
  EXPECT_EQ(values.ReadForm(0).error(), ErrMessageTooLarge);
}

// head, then `size` bytes of 'x', then tail, without holding the middle in memory.
class GeneratedReader : public Reader {
 public:
  GeneratedReader(std::string head, uint64_t size, std::string tail)
      : head_(std::move(head)), size_(size), tail_(std::move(tail)) {}
  // Same scheme as GeneratedBody, but with a caller-chosen head and tail and 'x' as filler; pos_
  // advances one byte at a time.
  errors::Result<size_t> Read(char* buf, size_t n) override {
    uint64_t total = head_.size() + size_ + tail_.size();
    size_t count = static_cast<size_t>(std::min<uint64_t>(n, total - pos_));
    for (size_t i = 0; i < count; ++i, ++pos_) {
      if (pos_ < head_.size()) {
        buf[i] = head_[pos_];
      } else if (pos_ < head_.size() + size_) {
        buf[i] = 'x';
      } else {
        buf[i] = tail_[pos_ - head_.size() - size_];
      }
    }
    return count;
  }

 private:
  std::string head_;
  uint64_t size_;
  std::string tail_;
  uint64_t pos_ = 0;
};

// 1000 values and 10000 file parts pass, while 10001 parts fail even though each is empty, so the
// number of parts is bounded.
TEST_F(FormTest, BoundHoldsForTheWholeForm) {
  struct Case {
    std::string name, body;
    bool ok;
  };
  std::string values, files, too_many;
  for (int i = 0; i < 1000; ++i) values += Part("name=\"v\"", "1");
  for (int i = 0; i < 10000; ++i) files += Part("name=\"f\"; filename=\"a\"", "1");
  for (int i = 0; i < 10001; ++i) too_many += Part("name=\"f\"", "");
  std::vector<Case> cases = {{"values", values + "--b--", true},
                             {"files", files + "--b--", true},
                             {"too many parts", too_many + "--b--", false}};
  for (bool in_memory : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (in_memory ? " in memory" : ""));
      // The peak is reset for each case, so the 64 MiB bound applies to that case's form alone.
      testing::ResetPeakRss();
      long before = testing::PeakRssKiB();
      StringReader reader(c.body);
      MultipartReader mr(reader, "b");
      // The second argument of ReadFormInMemory bounds how much of each file is kept, as the next
      // test shows.
      auto form = in_memory ? mr.ReadFormInMemory(24576, 1024) : mr.ReadForm(24576);
      EXPECT_EQ(form.has_value(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(form.error(), ErrMessageTooLarge);
      }
      EXPECT_LT(testing::PeakRssKiB() - before, 64 * 1024);
      // In-memory forms never create files; on-disk forms create at most one per file part.
      EXPECT_LE(TempFiles(), in_memory ? 0u : 10000u);
    }
  }
}

TEST_F(FormTest, InMemoryFormKeepsOnlyTheStartOfBigFiles) {
  GeneratedReader reader(Part("name=\"tag\"; filename=\"tag\"", "v1") +
                             "--b\r\nContent-Disposition: form-data; name=\"image_files\"; "
                             "filename=\"big.img\"\r\n\r\n",
                         64 << 20, "\r\n--b--\r\n");
  MultipartReader mr(reader, "b");
  auto form = mr.ReadFormInMemory(24576, 4096);
  ASSERT_TRUE(form.has_value()) << form.error().Message();
  EXPECT_EQ(TempFiles(), 0u);
  EXPECT_EQ(ReadAll(*(*form)->File["tag"][0]->Open().value()).value(), "v1");
  auto& image = *(*form)->File["image_files"][0];
  // Size reports the full 64 MiB, although only the first 4096 bytes are kept.
  EXPECT_EQ(image.Size, 64 << 20);
  EXPECT_EQ(ReadAll(*image.Open().value()).value().size(), 4096u);
}

TEST_F(FormTest, ParseMultipartFormWantsFormData) {
  Request r = NewRequest("POST", "/", Part("name=\"a\"", "1") + "--b--");
  r.Header.Set("Content-Type", "multipart/mixed; boundary=b");
  // ParseMultipartForm accepts only multipart/form-data, while NewMultipartReader also took
  // multipart/mixed.
  EXPECT_EQ(ParseMultipartForm(r, 100).error(), ErrNotMultipart);
  r.Header.Set("Content-Type", "multipart/form-data; boundary=b");
  EXPECT_EQ(ParseMultipartForm(r, 100).value()->Value["a"], std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace http
