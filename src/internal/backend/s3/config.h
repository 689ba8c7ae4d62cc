// The S3 backend's settings, filled by start-up from the "backend-s3-..." options.
#pragma once

#include <cstdint>
#include <string>

namespace internal::backend::s3 {

// Ranged reads: bytes fetched per request.
struct Downloader {
  int BufferSize = 2097152;
};

// Streaming multipart writes: part size and parts in flight.
struct Uploader {
  int64_t PartSizeBytes = 20971520;
  int Concurrency = 2;
};

struct Config {
  std::string Bucket = "kivo-registry";
  bool LogRequests = false;
  // Days after which the store aborts unfinished multipart uploads; 0 or less: no rule.
  int32_t AbortIncompleteMultipartUploadDays = 1;
  s3::Downloader Downloader;
  s3::Uploader Uploader;
  bool UsePathStyle = false;
  bool SkipTLSVerification = false;
  // Top-level key segments of templates, image files and state files.
  std::string VmsDir = "vm_dir";
  std::string ImagesDir = "images_dir";
  std::string StateFilesDir = "state_file_dir";
};

// Part sizes the store accepts: 5 MiB up to 5 TiB / 10000 parts.
inline constexpr int64_t kMinPartSize = 5242880;
inline constexpr int64_t kMaxPartSize = 549755813;
inline constexpr int kMaxParts = 10000;
inline constexpr int kMinBufferSize = 4096;

}  // namespace internal::backend::s3
