// Store: records kept as versions in files. Each record is a directory under the base directory,
// named by the record's name; each save writes one file into it, named by the save time in
// decimal nanoseconds since the Unix epoch, so that the name sorting last is the newest and
// current version. A save writes under a temporary name and renames, so a reader never sees part
// of a version or a record without one; Prune removes the oldest versions beyond the limit.
//
// Saves of one record need no lock: each writes its own file and the newest name wins.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace versioned {

// The status of a record path that is not a directory ("not a directory").
extern const errors::Error ErrNotDirectory;

// ValidName reports whether name may name a record: a single path element (path::IsName) that
// holds no "..".
bool ValidName(std::string_view name);

// Empty when name may name a record; else "name contains .. or /" for a name holding either, and
// "invalid name %q" for the other names that ValidName refuses.
errors::Error CheckName(const std::string& name);

// A record directory that could not be made: "<path>: <cause>".
class DirError : public errors::ErrorNode {
 public:
  DirError(std::string path, errors::Error cause)
      : Path(std::move(path)), Cause(std::move(cause)) {}
  std::string Message() const override;
  std::vector<errors::Error> Causes() const override { return {Cause}; }

  std::string Path;
  errors::Error Cause;
};

// A version file that could not be removed: "<path>: <cause>".
class RemoveError : public errors::ErrorNode {
 public:
  RemoveError(std::string path, errors::Error cause)
      : Path(std::move(path)), Cause(std::move(cause)) {}
  std::string Message() const override;
  std::vector<errors::Error> Causes() const override { return {Cause}; }

  std::string Path;
  errors::Error Cause;
};

// The methods of a Store that take a record name refuse an invalid one with CheckName's error
// before they touch a file.
class Store {
 public:
  // base is made (with its parents) when missing; keep is the most versions a record holds.
  Store(std::string base, size_t keep);

  const std::string& BasePath() const { return base_; }
  std::string RecordPath(const std::string& name) const { return base_ + "/" + name; }

  // The names of the records, sorted; none when the base directory is missing.
  errors::Result<std::vector<std::string>> List() const;
  // The path of the newest version of name; nullopt when the record is missing or holds no
  // version. A record path that is not a directory is ErrNotDirectory.
  errors::Result<std::optional<std::string>> Newest(const std::string& name) const;
  // Writes data as a new version of name. A new record's directory (permission bits 0777
  // before the umask) appears with its first version already in it: it is made under a
  // temporary name and renamed. A directory that cannot be made is a DirError.
  errors::Error Save(const std::string& name, const std::string& data) const;
  // Removes the oldest versions of name while it holds more than the limit. A version that
  // cannot be removed is a RemoveError.
  errors::Error Prune(const std::string& name) const;
  // Removes the record with all its versions; a missing record is no error.
  errors::Error Remove(const std::string& name) const;

 private:
  std::string base_;
  size_t keep_;
};

// Writes data to path through a temporary name in the same directory and a rename, so that a
// reader sees all of it or nothing (mode 0666 before the umask).
errors::Error WriteFileAtomic(const std::string& path, const std::string& data);

// Reads a whole (small) file.
errors::Result<std::string> ReadFile(const std::string& path);

}  // namespace versioned
