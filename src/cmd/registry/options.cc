/*
 * Binds every field of Options to a flag on the process-wide flag set, each with its default and
 * help text; the log and disk flags join the same set first. Parsing the command line and then the
 * KIVO environment writes into o, so o must outlive parsing and this must run before Parse.
 */
#include "cmd/registry/options.h"

#include "kivoCloud/utils/flag/flag.h"
#include "kivoCloud/utils/tls.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/strings/strings.h"
#include "registry/backend/disk/flags.h"

namespace cmd::registry {
using namespace std::chrono_literals;

void DefineOptions(Options& o) {
  flag::FlagSet& fs = flag::CommandLine();
  // klog and disk register their own flags on this set, so their values can also come from the
  // command line and the environment.
  klog::InitFlags(fs);
  disk::InitFlags(fs);

  // Empty by default; getLogServerAddress takes the port after the last colon of this value and
  // ends the process when there is no colon.
  fs.StringVar(&o.listen_addr, "listen_addr", "",
               "The address and port to listen on (format: \"address:[port]\").");
  fs.DurationVar(&o.vm_list_cache_ttl, "vm-list-cache-ttl", 30s, "Template list cache TTL");
  fs.IntVar(&o.vm_list_concurrency, "vm-list-concurrency", 10, "Template list concurrency");
  fs.IntVar(&o.scrub_rate_mib, "scrub-rate", 200,
            "MiB a second that a scrub of the stores reads at most (0: no limit)");
  fs.DurationVar(&o.graceful_shutdown_timeout, "graceful-shutdown-timeout", 10s,
                 "The duration to wait for graceful shutdown when receiving SIGINT/SIGTERM");
  fs.BoolVar(&o.access_logs, "access_logs", false, "Enables registry access logs.");
  fs.StringVar(&o.log_server_addr, "log_server_addr", "",
               "The address and port the registry will send logs to. Likely required if using "
               "https/tls and your cert only allows specific domains. This is useful if you have "
               "multiple registries and only one is used for logging centralization (format: "
               "\"http[s]://address:[port]\").");
  fs.BoolVar(&o.enable_central_logging, "enable-central-logging", false,
             "Enables central logging. This will forward all logs available to the service into "
             "the registry's data directory using the REST API of the Registry.");
  fs.BoolVar(&o.rotate_log_files_end_of_day, "rotate-log-files-end-of-day", false,
             "Enable rotatation of centralized log files at the end of each day.");
  fs.BoolVar(&o.rotate_log_files_at_max_file_size, "rotate-log-files-at-max-file-size", true,
             "Enable rotatation of centralized log files when they reach the size specified in "
             "max-log-size.");
  fs.IntVar(&o.max_log_size, "max-log-size", 1024,
            "The maximum size for a centralized log file in MB.");
  fs.IntVar(&o.keep_logs_for, "keep-logs-for", 7,
            "The number of days to keep individual centralized logs.");
  fs.StringVar(&o.logs_dir, "logs-dir", "/central-logs",
               "The directory to store centralized log files (relative to KIVO_BASE_PATH and "
               "KIVO_FILES_DIR; defaults to /mnt/vol/files/central-logs).");
  fs.StringVar(&o.files_dir, "files-dir", "/files", "The directory to store non-VM related files.");
  fs.StringVar(&o.log_server_backend_type, "log-server-backend-type", "disk",
               "The backend type to use for the log server. Only 'disk' backend is currently "
               "supported).");

  // rotate aliases o.log_rotate, so the eight rotation flags below bind its fields directly.
  auto& rotate = o.log_rotate;
  fs.IntVar(&rotate.LogMaxDays, "log-max-days", 7,
            "Number of days to keep logs for all log types unless otherwise defined.");
  fs.Int64Var(&rotate.LogMaxMB, "log-max-mb", 700,
              "MB limit for log files, for all log types unless otherwise defined.");
  // For info, error and cmd logs a 0 falls back to the general value. With the defaults, info logs
  // get 7 days and 700 MB, error logs 3 days and 200 MB, and cmd logs 7 days and 1024 MB.
  fs.IntVar(&rotate.InfoLogMaxDays, "info-log-max-days", 0,
            "Number of days to keep info logs (0 will use the value in log-max-days).");
  fs.Int64Var(&rotate.InfoLogMaxMB, "info-log-max-mb", 0,
              "MB limit for info log files  (0 will use the value in log-max-mb).");
  fs.IntVar(&rotate.ErrorLogMaxDays, "error-log-max-days", 3,
            "Number of days to keep error logs (0 will use the value in log-max-days).");
  fs.Int64Var(&rotate.ErrorLogMaxMB, "error-log-max-mb", 200,
              "MB limit for error log files (0 will use the value in log-max-mb).");
  fs.IntVar(&rotate.CMDLogMaxDays, "cmd-log-max-days", 7,
            "Number of days to keep cmd logs (0 will use the value in log-max-days).");
  fs.Int64Var(&rotate.CMDLogMaxMB, "cmd-log-max-mb", 1024,
              "MB limit for cmd log files (0 will use the value in log-max-mb).");

  // Also picks the scheme that getLogServerAddress writes for the local log server.
  fs.BoolVar(&o.use_https, "use-https", false,
             "Enable the HTTPS/TLS protocol for the UI and API (requires server-cert & "
             "server-key).");
  fs.StringVar(&o.server_cert, "server-cert", "",
               "The path to a HTTPS/TLS certificate file in PEM format.");
  fs.StringVar(&o.server_key, "server-key", "",
               "The path to a HTTPS/TLS certificate private key file in PEM format.");
  fs.BoolVar(&o.skip_tls_verification, "skip-tls-verification", false,
             "Disable verification of the HTTPS/TLS certificates (for self-signed certs).");
  // The help lists the supported names, joined with ", "; StringListVar fills the o.cipher_suites
  // vector from the flag's text.
  flag::StringListVar(
      &o.cipher_suites, "cipher-suites", "",
      fmt::Sprintf("A list of cipher suites to use for HTTPS/TLS. Supported "
                   "Options: %v",
                   strings::Join(kivoCloud::utils::GetTLSCipherSuitesNames(), ", ")));
  // Computed once and used in both help texts, so min-tls-version and max-tls-version advertise
  // the same choices.
  const std::string versions = strings::Join(kivoCloud::utils::GetTLSVersions(), ", ");
  fs.StringVar(
      &o.min_tls_version, "min-tls-version", "",
      fmt::Sprintf("The min tls version to use with HTTPS/TLS. Supported Options: %v", versions));
  fs.StringVar(
      &o.max_tls_version, "max-tls-version", "",
      fmt::Sprintf("The max tls version to use with HTTPS/TLS. Supported Options: %v", versions));
  fs.BoolVar(&o.enable_auth, "enable-auth", false,
             "Enable Authentication (Root Token, Certificate, SSO/OpenID Connect or API Keys) "
             "(Not to be confused with Authorization).");
  // A non-empty value makes Auth::New call SetToken with it; an empty one skips that call.
  fs.StringVar(&o.root_token, "root-token", "",
               "Sets the basic auth token that will be used for accessing the API (username is "
               "'root').");
  fs.StringVar(&o.ca_cert, "ca-cert", "",
               "(Certificate Authentication) The CA/root cert used to authenticate incoming "
               "requests/certs.");
  fs.StringVar(&o.crl, "crl", "",
               "(Certificate Authentication) File containing certificate revocation list (CRL) "
               "used to authenticate incoming requests/certs.");
  // Auth::New hands this to the group handler; the group routes are built either way.
  fs.BoolVar(&o.enable_authorization, "enable-authorization", false,
             "Enable Authorization for the standalone registry.");
  // Auth::New reads this flag alone to build the resource handler and the template filter.
  fs.BoolVar(&o.enable_resource_management, "enable-resource-management", false,
             "Enable resource management for the standalone registry (requires "
             "enable-authorization)");
  fs.StringVar(&o.backend_type, "backend-type", "disk",
               "The backend type to use for the registry ('disk', 's3').");
  fs.StringVar(&o.backend_s3_bucket, "backend-s3-bucket", "kivo-registry",
               "The S3 bucket to use for the registry.");
  fs.BoolVar(&o.backend_s3_log_requests, "backend-s3-log-requests", false,
             "Log requests to S3 service.");
  fs.Int32Var(&o.backend_s3_abort_incomplete_multipart_upload_days,
              "backend-s3-abort-incomplete-multipart-upload-days", 1,
              "Adds a lifecycle rule to abort incomplete multipart uploads after the specified "
              "number of days. Zero means no rule will be added and an existing rule will be "
              "removed if any");
  // 20971520 bytes is 20 MiB, and 20 MiB × 10,000 parts = 200,000 MiB, the roughly 200 GB ceiling
  // the help names.
  fs.Int64Var(&o.backend_s3_upload_part_size, "backend-s3-upload-part-size", 20971520,
              "The buffer size in bytes to use for S3 uploads (min 5mb, max 500mb). Defines max "
              "template size that can be uploaded to S3: 20mb(PartSize) * 10'000(MaxParts) = "
              "200gb. Raising this value noticeably increases memory consumption.");
  fs.IntVar(&o.backend_s3_upload_concurrency, "backend-s3-upload-concurrency", 2,
            "The number of concurrent uploads to S3 for a single object (min 1). Raising this "
            "value noticeably increases memory consumption.");
  // 2097152 bytes is 2 MiB, well above the 4 KiB minimum.
  fs.IntVar(&o.backend_s3_download_buffer_size, "backend-s3-download-buffer-size", 2097152,
            "The buffer size in bytes to use for S3 downloads (min 4kb).");
  fs.BoolVar(&o.backend_s3_use_path_style, "backend-s3-use-path-style", false,
             "Use path style addressing for S3 (useful for local S3 implementations like "
             "MinIO).");
  fs.BoolVar(&o.backend_s3_skip_tls_verification, "backend-s3-skip-tls-verification", false,
             "Disable the verification of the HTTPS/TLS certificates when making requests to S3 "
             "backend.");
  // ConfigureCoordinator accepts only "in-process" and "etcd"; any other value fails start-up with
  // "unsupported coordinator".
  fs.StringVar(&o.coordinator, "coordinator", "in-process",
               "How replicas sharing one store coordinate pushes, deletions and caches: "
               "'in-process' (a single registry) or 'etcd' (requires etcd-endpoints).");
  // Empty by default; with coordinator etcd, an empty list is an error from ConfigureCoordinator.
  flag::StringListVar(&o.etcd_endpoints, "etcd-endpoints", "",
                      "The etcd endpoints of the etcd coordinator, comma-separated "
                      "(\"http[s]://host:port\").");
  // ConfigureCoordinator truncates this to whole seconds: 10s stays 10 seconds, but 1500ms becomes
  // 1 second.
  fs.DurationVar(&o.etcd_lease_ttl, "etcd-lease-ttl", 10s,
                 "How long the locks of a replica that stopped answering etcd outlive it.");
  // These four flags fill the certificates passed to TLSClientConfiguration; an error there fails
  // start-up with an "etcd TLS:" prefix.
  fs.StringVar(&o.etcd_ca_cert, "etcd-ca-cert", "",
               "PEM file of CAs trusted for etcd's certificate, besides the system's.");
  fs.StringVar(&o.etcd_cert, "etcd-cert", "",
               "PEM client certificate offered to etcd (with etcd-key).");
  fs.StringVar(&o.etcd_key, "etcd-key", "", "PEM private key of etcd-cert.");
  fs.BoolVar(&o.etcd_skip_tls_verification, "etcd-skip-tls-verification", false,
             "Disable the verification of etcd's HTTPS/TLS certificate.");
  fs.BoolVar(&o.enable_api_keys, "enable-api-keys", false, "Enable API Key Authentication.");
  fs.BoolVar(&o.enable_ingress_nginx, "enable-ingress-nginx", false,
             "Enable Authentication based on headers set by Ingress Nginx");
  // Auth::New refuses enable-ingress-nginx while this list is empty, and fails on the first entry
  // that is not an IP or CIDR prefix.
  flag::StringListVar(&o.ingress_nginx_trusted_proxies, "ingress-nginx-trusted-proxies", "",
                      "The addresses (IP or CIDR, comma-separated) of the ingress proxies whose "
                      "certificate headers are trusted (required with enable-ingress-nginx).");
  // ApiKeys uses this one interval for both cleaners, whose first run comes 4h after start by
  // default; zero or negative starts neither.
  fs.DurationVar(&o.api_keys_cleaning_interval, "api-keys-cleaning-interval", 4h,
                 "The interval for cleaning of expired api keys.");
  // Handed to the session authenticator when ApiKeys::New creates it.
  fs.DurationVar(&o.api_keys_session_ttl, "api-keys-session-ttl", 5min,
                 "The API Keys session TTL (used for automatic expiration).");
  fs.BoolVar(&o.enable_metrics, "enable_metrics", false,
             "Enables Prometheus metrics. By default available on *:2112/metrics");
  // Unsigned; the default 2112 matches the port that the enable_metrics help names.
  fs.UintVar(&o.metrics_port, "metrics-port", 2112, "Port to expose Prometheus metrics.");
  fs.StringVar(&o.metrics_path, "metrics-path", "/metrics", "Path to expose Prometheus metrics.");
}

}  // namespace cmd::registry
