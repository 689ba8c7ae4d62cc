// Every option of the service, as parsed from the command line and the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kivoCloud/logrotate/logrotate.h"

namespace cmd::registry {

struct Options {
  std::string listen_addr;
  std::chrono::nanoseconds vm_list_cache_ttl{};
  int64_t vm_list_concurrency = 0;
  std::chrono::nanoseconds graceful_shutdown_timeout{};
  bool access_logs = false;
  std::string log_server_addr;
  bool enable_central_logging = false;
  bool rotate_log_files_end_of_day = false;
  bool rotate_log_files_at_max_file_size = false;
  int64_t max_log_size = 0;
  int64_t keep_logs_for = 0;
  std::string logs_dir;
  std::string files_dir;
  std::string log_server_backend_type;
  // The log-max options; kept for the operators' tooling, read by nothing in the service.
  kivoCloud::logrotate::LogRotateParams log_rotate;
  bool use_https = false;
  std::string server_cert;
  std::string server_key;
  bool skip_tls_verification = false;
  std::vector<std::string> cipher_suites;
  std::string min_tls_version;
  std::string max_tls_version;
  int64_t scrub_rate_mib = 0;  // MiB a second a scrub reads at most
  bool enable_auth = false;
  std::string root_token;
  std::string ca_cert;
  std::string crl;
  bool enable_authorization = false;
  bool enable_resource_management = false;
  std::string backend_type;
  std::string backend_s3_bucket;
  bool backend_s3_log_requests = false;
  int32_t backend_s3_abort_incomplete_multipart_upload_days = 0;
  int64_t backend_s3_upload_part_size = 0;
  int64_t backend_s3_upload_concurrency = 0;
  int64_t backend_s3_download_buffer_size = 0;
  bool backend_s3_use_path_style = false;
  bool backend_s3_skip_tls_verification = false;
  // "in-process" (a registry alone) or "etcd" (replicas sharing one store).
  std::string coordinator;
  std::vector<std::string> etcd_endpoints;
  std::chrono::nanoseconds etcd_lease_ttl{};
  std::string etcd_ca_cert;
  std::string etcd_cert;
  std::string etcd_key;
  bool etcd_skip_tls_verification = false;
  bool enable_api_keys = false;
  bool enable_ingress_nginx = false;
  // The addresses (IP or CIDR) of the proxies whose certificate headers are trusted.
  std::vector<std::string> ingress_nginx_trusted_proxies;
  std::chrono::nanoseconds api_keys_cleaning_interval{};
  std::chrono::nanoseconds api_keys_session_ttl{};
  bool enable_metrics = false;
  uint64_t metrics_port = 0;
  std::string metrics_path;
};

// Defines on the process-wide flag set the service log's options, the disk backend's options
// and then the service's own options, bound to opts (which must live as long as the process)
// with their defaults written into it.
void DefineOptions(Options& opts);

}  // namespace cmd::registry
