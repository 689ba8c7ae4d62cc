// Form is a whole multipart form read with a memory limit: values and small files in memory,
// larger files in temporary files that the form owns and removes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/multipart.h"

namespace http {

// One file part of a form.
struct FileHeader {
  std::string Filename;  // the last path element of the part's file name
  http::Header Header;   // the part's header
  int64_t Size = 0;

  // Opens the file's content for reading.
  errors::Result<std::unique_ptr<ReadSeeker>> Open() const;

 private:
  friend class MultipartReader;
  std::string content_;  // when held in memory
  std::string tmpfile_;  // when held on disk
};

class Form {
 public:
  Form() = default;
  ~Form() { (void)RemoveAll(); }
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  std::map<std::string, std::vector<std::string>, std::less<>> Value;
  std::map<std::string, std::vector<std::shared_ptr<FileHeader>>, std::less<>> File;

  // Removes the temporary files of the form's file parts; the first failure is returned.
  errors::Error RemoveAll();

 private:
  friend class MultipartReader;
  std::vector<std::string> tmpfiles_;
};

// The most parts a form may have; no client sends nearly as many.
inline constexpr size_t kMaxFormParts = 10000;

// ParseMultipartForm reads r's body (multipart/form-data only) as a form, as
// MultipartReader::ReadForm does.
errors::Result<std::unique_ptr<Form>> ParseMultipartForm(Request& r, int64_t maxMemory);
// The same as MultipartReader::ReadFormInMemory does: no temporary files.
errors::Result<std::unique_ptr<Form>> ParseMultipartFormInMemory(Request& r, int64_t maxMemory,
                                                                 int64_t keep_file_bytes);

}  // namespace http
