// Feeds multipart bodies to the streaming MultipartReader (each part read in pieces of changing
// size, its form and file names taken) and to the bounded form readers: ParseMultipartForm with a
// small memory limit, so that larger files go to temporary files, and ParseMultipartFormInMemory.
// After a first byte that chooses the reader, the input's first line is the request's
// Content-Type, so its media-type parsing is fed too.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/multipart.h"
#include "platform/http/multipart_form.h"
#include "platform/http/request.h"

namespace {

http::Request MakeRequest(std::string_view content_type, std::string_view body) {
  http::Request r = http::NewRequest("POST", "/registry/vm", std::string(body));
  r.Header.Set("Content-Type", content_type);
  return r;
}

void ReadParts(http::Request& r) {
  auto reader = http::NewMultipartReader(r);
  if (!reader) return;
  static constexpr std::array<size_t, 4> kPieces = {1, 7, 4096, 70000};
  static std::array<char, 70000> buf;
  size_t turn = 0;
  for (;;) {
    auto part = (*reader)->NextPart();
    if (!part || *part == nullptr) return;
    (void)(*part)->FormName();
    (void)(*part)->FileName();
    for (;;) {
      auto n = (*part)->Read(buf.data(), kPieces[turn++ % kPieces.size()]);
      if (!n || *n == 0) break;
    }
  }
}

// Reads every file of the form back: all of its Size bytes, or at most keep of them when the
// form keeps only the start of each file (keep >= 0).
void ReadFiles(const http::Form& form, int64_t keep) {
  char buf[4096];
  for (const auto& [name, files] : form.File) {
    for (const auto& file : files) {
      auto content = file->Open();
      if (!content) std::abort();
      int64_t total = 0;
      for (;;) {
        auto n = (*content)->Read(buf, sizeof buf);
        if (!n) std::abort();
        if (*n == 0) break;
        total += static_cast<int64_t>(*n);
      }
      if (keep < 0 ? total != file->Size : total > keep || total > file->Size) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each reader takes a large buffer, so one input goes to one of them, chosen by its first byte.
  if (size == 0) return 0;
  uint8_t mode = data[0] % 3;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  http::Request r = MakeRequest(input.substr(0, eol), input.substr(eol + 1));
  if (mode == 0) {
    ReadParts(r);
  } else if (mode == 1) {
    if (auto form = http::ParseMultipartForm(r, 64)) ReadFiles(**form, -1);
  } else {
    if (auto form = http::ParseMultipartFormInMemory(r, 64, 16)) ReadFiles(**form, 16);
  }
  return 0;
}
