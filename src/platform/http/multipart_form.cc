/*
 * Reads a whole multipart form from a MultipartReader into a Form, charging every part against two
 * budgets: file_memory (maxMemory) for file contents kept in memory, and value_memory (maxMemory
 * plus a 10 MiB reserve) for part overheads, text values and in-memory file contents. ReadForm
 * moves a file that does not fit file_memory to a temporary file whose path the Form records, so
 * its destructor or RemoveAll deletes it even when reading fails later. ReadFormInMemory never
 * creates files: it keeps at most keep_file_bytes of each file and only counts the rest.
 * ParseMultipartForm and ParseMultipartFormInMemory check the request's media type first and then
 * call these readers.
 */
#include "platform/http/multipart_form.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/fmt/fmt.h"
#include "platform/http/media_type.h"
#include "platform/http/text.h"

namespace http {

namespace {

// Extra room for the non-file values of a form beyond maxMemory.
constexpr int64_t kValueBytesReserve = 10 << 20;
constexpr size_t kFilePartBufferSize = 1 << 20;

// Loops because write may accept fewer than n bytes; EINTR is retried, and any other failure stops
// with an error naming path.
errors::Error WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return detail::ErrnoError("write", path);
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Appends to out what part holds, until limit bytes are in out or the part ends; out grows
// with what arrives, not with the limit.
errors::Error ReadUpTo(Part& part, std::string& out, int64_t limit) {
  // A full limit is never reserved up front: out grows by at most 32 KiB per read, so a huge limit
  // on a short part costs only what arrives.
  char chunk[32 * 1024];
  while (static_cast<int64_t>(out.size()) < limit) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(limit - static_cast<int64_t>(out.size()), sizeof chunk));
    auto n = part.Read(chunk, want);
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(chunk, *n);
  }
  return {};
}

// Reads and drops the rest of part; the count dropped.
errors::Result<int64_t> Discard(Part& part) {
  // The part must be read to its end before NextPart can move on; this drains it and reports the
  // byte count so a file's Size can include what was not kept.
  char chunk[32 * 1024];
  int64_t total = 0;
  for (;;) {
    auto n = part.Read(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return total;
    total += static_cast<int64_t>(*n);
  }
}

// What a part costs the form beyond its content: its name and header, and a fixed share.
int64_t PartOverhead(const Part& part, std::string_view name) {
  // Even a part with an empty header costs 200 bytes plus its name. This keeps many tiny or empty
  // parts from passing the value budget for free.
  int64_t cost = 200 + static_cast<int64_t>(name.size());
  for (const auto& [key, values] : part.Header()) {
    cost += static_cast<int64_t>(key.size());
    for (const auto& v : values) cost += static_cast<int64_t>(v.size());
  }
  return cost;
}

}  // namespace

errors::Result<std::unique_ptr<ReadSeeker>> FileHeader::Open() const {
  // An empty tmpfile_ means the content was kept in memory, so the reader serves a copy of
  // content_; otherwise the temporary file is opened anew on each call.
  if (tmpfile_.empty()) return std::make_unique<StringReader>(content_);
  auto file = FileReader::Open(tmpfile_);
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<ReadSeeker>(std::move(*file));
}

// Keeps going after a failure so that every file is still tried, and treats an already missing
// file (ENOENT) as removed. Clearing the list makes a later call, such as the one in the
// destructor, do nothing.
errors::Error Form::RemoveAll() {
  errors::Error first;
  for (const std::string& path : tmpfiles_) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && !first)
      first = detail::ErrnoError("remove", path);
  }
  tmpfiles_.clear();
  return first;
}

errors::Result<std::unique_ptr<Form>> MultipartReader::ReadForm(int64_t maxMemory) {
  // -1 selects the mode that spills large files to temporary files.
  return ReadFormWith(maxMemory, -1);
}

errors::Result<std::unique_ptr<Form>> MultipartReader::ReadFormInMemory(int64_t maxMemory,
                                                                        int64_t keep_file_bytes) {
  // A negative count is raised to 0, so this path always keeps files in memory. With 0, each
  // file's content is empty but its Size is still counted.
  return ReadFormWith(maxMemory, std::max<int64_t>(keep_file_bytes, 0));
}

errors::Result<std::unique_ptr<Form>> MultipartReader::ReadFormWith(int64_t maxMemory,
                                                                    int64_t keep_file_bytes) {
  auto form = std::make_unique<Form>();
  int64_t file_memory = maxMemory;
  int64_t value_memory = maxMemory + kValueBytesReserve;
  std::vector<char> buf;
  // parts counts every part, nameless ones included. The check comes after NextPart has returned a
  // real part, so a form of exactly kMaxFormParts parts is accepted and the next part fails.
  for (size_t parts = 0;; ++parts) {
    auto next = NextPart();
    if (!next) return std::unexpected(next.error());
    Part* part = *next;
    if (!part) return form;
    if (parts >= kMaxFormParts) return std::unexpected(ErrMessageTooLarge);
    std::string name = part->FormName();
    // A part without a form name is skipped unread; NextPart is left to move past its body.
    if (name.empty()) continue;
    value_memory -= PartOverhead(*part, name);
    if (value_memory < 0) return std::unexpected(ErrMessageTooLarge);
    std::string filename = part->FileName();
    std::string data;
    if (filename.empty()) {
      // Reading one byte past the budget detects overflow without reading the whole part. For
      // example, with value_memory 5 a 6-byte value is read in full, value_memory becomes -1, and
      // the form is refused.
      if (auto err = ReadUpTo(*part, data, value_memory + 1)) return std::unexpected(err);
      value_memory -= static_cast<int64_t>(data.size());
      if (value_memory < 0) return std::unexpected(ErrMessageTooLarge);
      form->Value[name].push_back(std::move(data));
      continue;
    }
    auto fh = std::make_shared<FileHeader>();
    fh->Filename = std::move(filename);
    fh->Header = part->Header();
    if (keep_file_bytes >= 0) {
      // Kept in memory, cut short; the rest is only counted.
      if (auto err = ReadUpTo(*part, data, std::min(keep_file_bytes, value_memory)))
        return std::unexpected(err);
      auto rest = Discard(*part);
      if (!rest) return std::unexpected(rest.error());
      value_memory -= static_cast<int64_t>(data.size());
      fh->Size = static_cast<int64_t>(data.size()) + *rest;
      fh->content_ = std::move(data);
      form->File[name].push_back(std::move(fh));
      continue;
    }
    // The same one-extra-byte read as for values: a file that takes exactly file_memory bytes
    // stays in memory, and one more byte sends it to disk.
    if (auto err = ReadUpTo(*part, data, file_memory + 1)) return std::unexpected(err);
    if (static_cast<int64_t>(data.size()) <= file_memory) {
      file_memory -= static_cast<int64_t>(data.size());
      // An in-memory file uses up both budgets.
      value_memory -= static_cast<int64_t>(data.size());
      fh->Size = static_cast<int64_t>(data.size());
      fh->content_ = std::move(data);
      form->File[name].push_back(std::move(fh));
      continue;
    }
    // Too big for memory: what was read and the rest of the part go to a temporary file.
    std::string path = (std::filesystem::temp_directory_path() / "multipart-XXXXXX").string();
    int fd = ::mkstemp(path.data());
    if (fd < 0) return std::unexpected(detail::ErrnoError("create temporary file", path));
    // The path is recorded before anything is written, so an error return below still leaves the
    // file with the Form, whose destructor removes it.
    form->tmpfiles_.push_back(path);
    fh->tmpfile_ = path;
    errors::Error err = WriteAll(fd, data.data(), data.size(), path);
    int64_t size = static_cast<int64_t>(data.size());
    // Releases the up-to-maxMemory+1 bytes already written, before streaming the rest.
    data = std::string();
    // One 1 MiB buffer is allocated on the first spilled file and reused by every later one.
    if (buf.empty()) buf.resize(kFilePartBufferSize);
    while (!err) {
      auto n = part->Read(buf.data(), buf.size());
      if (!n) {
        err = n.error();
      } else if (*n == 0) {
        break;
      } else {
        err = WriteAll(fd, buf.data(), *n, path);
        size += static_cast<int64_t>(*n);
      }
    }
    // The descriptor is always closed, but a close failure is reported only when no earlier error
    // happened. Bytes that spill to disk do not reduce either budget.
    if (::close(fd) != 0 && !err) err = detail::ErrnoError("close", path);
    if (err) return std::unexpected(err);
    fh->Size = size;
    form->File[name].push_back(std::move(fh));
  }
}

namespace {

errors::Result<std::unique_ptr<MultipartReader>> FormReader(Request& r) {
  auto mt = ParseMediaType(r.Header.Get("Content-Type"));
  // A missing or unparsable Content-Type and any type other than multipart/form-data both give
  // ErrNotMultipart.
  if (!mt || mt->Type != "multipart/form-data") return std::unexpected(ErrNotMultipart);
  return NewMultipartReader(r);
}

}  // namespace

errors::Result<std::unique_ptr<Form>> ParseMultipartForm(Request& r, int64_t maxMemory) {
  auto reader = FormReader(r);
  if (!reader) return std::unexpected(reader.error());
  return (*reader)->ReadForm(maxMemory);
}

errors::Result<std::unique_ptr<Form>> ParseMultipartFormInMemory(Request& r, int64_t maxMemory,
                                                                 int64_t keep_file_bytes) {
  auto reader = FormReader(r);
  if (!reader) return std::unexpected(reader.error());
  return (*reader)->ReadFormInMemory(maxMemory, keep_file_bytes);
}

}  // namespace http
