/*
 * Wires the service together in a fixed order: outgoing TLS clients, the template store, the test
 * heartbeat, the coordinator, the log and file store, then the router with its handlers. After
 * that come the optional metrics listener and log agent. Before readiness is set, it finishes
 * deletions left half done and removes upload leftovers. It then serves until ctx ends, stopping
 * the log agent within the shutdown deadline. Errors before serving are logged and returned; an
 * error building the router is printed and passed to klog::Fatal.
 */
#include "cmd/registry/startup.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "cmd/registry/coordinator.h"
#include "cmd/registry/log_agent.h"
#include "cmd/registry/router.h"
#include "cmd/registry/serve.h"
#include "kivoCloud/appUtils/tls_client.h"
#include "kivoCloud/http_clients/http_clients.h"
#include "kivoCloud/utils/flag/flag.h"
#include "klog/klog.h"
#include "platform/buildinfo/buildinfo.h"
#include "platform/fmt/fmt.h"
#include "platform/strconv/strconv.h"
#include "platform/strings/strings.h"
#include "registry/backend/disk/flags.h"
#include "registry/fileslogsloader/loader.h"
#include "registry/registry_logic/registry_logic.h"

namespace cmd::registry {
namespace {

// The end-to-end tests shorten the upload heartbeat through KIVO_TEST_HEARTBEAT_INTERVAL (a
// duration such as "1s"), so that a dead upload goes stale in seconds; for tests only, with no
// flag. Unset or empty keeps the default.
// A 64-bit option value for an int setting; values beyond int's range saturate.
int clampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

errors::Error ApplyTestHeartbeat(registry_logic::RegistryLogic& logic) {
  const char* text = std::getenv("KIVO_TEST_HEARTBEAT_INTERVAL");
  // Unset or empty leaves the heartbeat alone. A parse error or a value such as "0s" is returned
  // and stops start-up.
  if (text == nullptr || *text == '\0') return {};
  auto [period, err] = strconv::ParseDuration(text);
  if (!err && period <= std::chrono::nanoseconds::zero()) err = errors::New("not positive");
  if (err) return fmt::Errorf("invalid KIVO_TEST_HEARTBEAT_INTERVAL %q: %w", text, err);
  klog::Warningf("upload heartbeat set to %s by KIVO_TEST_HEARTBEAT_INTERVAL, for tests only",
                 period);
  logic.SetUploadHeartbeat(period);
  return {};
}

// The TLS settings and the client configuration of the service's outgoing requests.
errors::Error ConfigureOutgoingClients(const Options& opts) {
  kivoCloud::cent_common::TLSCerts certs;
  certs.CACert = opts.ca_cert;
  certs.SkipTLSVerification = opts.skip_tls_verification;
  // The server's own certificate and key are reused as the client certificate for outgoing
  // requests.
  certs.ClientCert = opts.server_cert;
  certs.ClientCertKey = opts.server_key;
  auto tls = kivoCloud::appUtils::TLSClientConfiguration(certs);
  if (!tls) {
    klog::Errorf("Could not build tls configuration: %s", tls.error());
    klog::Flush();
    return tls.error();
  }
  klog::Info("Configuring TLS Client options");
  kivoCloud::http_clients::KivoHTTPClientConfig config;
  // Each outgoing request through the shared client configuration is limited to 15 seconds.
  config.RequestTimeout = std::chrono::seconds(15);
  config.TLSClientConfig = *tls;
  // The root token is attached only with authentication enabled and a non-empty token.
  if (opts.enable_auth && !opts.root_token.empty()) {
    config.UseRootTokenAuthentication = true;
    config.RootToken = opts.root_token;
  }
  kivoCloud::http_clients::SetClientConfiguration(config);
  return {};
}

}  // namespace

errors::Error StartUp(const context::Context& ctx, const Options& opts,
                      internal::health::Health& health, const std::vector<std::string>& args) {
  // The version check comes before the listen address check, so "-version" works with no other
  // options.
  if (!args.empty() && args[0] == "-version") {
    std::cout << "kivo-registry version: " << buildinfo::Version() << std::endl;
    return {};
  }
  if (opts.listen_addr.empty()) {
    std::cerr << "Listen address is not specified\r\n" << std::flush;
    return errors::New("listen address is not specified");
  }
  if (errors::Error err = ConfigureOutgoingClients(opts)) return err;

  registry_logic::BackendConfig store;
  store.BackendType = opts.backend_type;
  store.Disk.BasePath = disk::BasePath();
  store.S3.Bucket = opts.backend_s3_bucket;
  store.S3.LogRequests = opts.backend_s3_log_requests;
  store.S3.AbortIncompleteMultipartUploadDays =
      opts.backend_s3_abort_incomplete_multipart_upload_days;
  // A 64-bit option beyond int's range saturates: 3000000000 becomes 2147483647. The upload part
  // size is passed at full width.
  store.S3.Downloader.BufferSize = clampToInt(opts.backend_s3_download_buffer_size);
  store.S3.Uploader.PartSizeBytes = opts.backend_s3_upload_part_size;
  store.S3.Uploader.Concurrency = clampToInt(opts.backend_s3_upload_concurrency);
  store.S3.UsePathStyle = opts.backend_s3_use_path_style;
  store.S3.SkipTLSVerification = opts.backend_s3_skip_tls_verification;
  auto built = registry_logic::Init(store);
  if (!built) {
    klog::Error("failed to initialize backend: " + built.error().Message());
    klog::Flush();
    return built.error();
  }
  std::shared_ptr<registry_logic::RegistryLogic> logic = std::move(*built);
  // The heartbeat override is applied before the coordinator is configured, so the coordinator
  // starts with the shortened period.
  if (errors::Error err = ApplyTestHeartbeat(*logic)) return err;
  if (errors::Error err = ConfigureCoordinator(opts, *logic)) {
    klog::Error("failed to configure the coordinator: " + err.Message());
    klog::Flush();
    return err;
  }

  registry_logic::BackendConfig log_store;
  log_store.BackendType = opts.log_server_backend_type;
  // The log store's disk settings are the shared base path plus the separate logs and files
  // directories.
  log_store.Disk = {disk::BasePath(), opts.logs_dir, opts.files_dir};
  auto logs = fileslogsloader::LoadLogServerBackend(
      disk::BasePath(), static_cast<int>(opts.keep_logs_for), static_cast<int>(opts.max_log_size),
      opts.rotate_log_files_end_of_day, opts.rotate_log_files_at_max_file_size, log_store);
  if (!logs) {
    std::cout << "Error initializing log server backend: " << logs.error().Message() << std::endl;
    return logs.error();
  }

  auto service = BuildService(opts, health, logic, buildinfo::Version(), disk::BasePath(), *logs);
  if (!service) {
    std::cout << service.error().Message() << std::endl;
    klog::Fatal(service.error().Message());
  }

  // Unknown arguments only warn; start-up continues.
  if (std::vector<std::string> unknown = flag::GetUnknownArgs(); !unknown.empty()) {
    klog::Warningf("Unknown arguments used: %s\n", strings::Join(unknown, ", "));
  }
  logic->SetVmListCacheTTL(opts.vm_list_cache_ttl);
  logic->SetVmListConcurrency(static_cast<int>(opts.vm_list_concurrency));
  if (opts.enable_metrics) StartMetricsListener(opts);
  std::unique_ptr<LogAgentTask> log_agent;
  // log_agent lives on this frame and is captured by reference below. ServeUntilDone returns
  // before this frame ends.
  if (opts.enable_central_logging) log_agent = LogAgentTask::Start(opts);

  // Deletions that an earlier process left half done are finished before serving, and the
  // temporary files of its unfinished uploads removed.
  logic->CompleteDeletions(ctx);
  logic->RemoveUploadLeftovers(ctx);
  // A failure here is only logged; serving still starts.
  if (errors::Error err = logic->InitializeLastPullAndPush(ctx)) {
    klog::Errorf("failed to initiale last pull/push times: %s", err);
  }

  // Readiness turns true only after the cleanup above, so probes report ready only once leftovers
  // are handled.
  health.SetReadyz(true);
  return ServeUntilDone(
      ctx, opts, health,
      [router = service->tree.root](http::ResponseWriter& w, http::Request& r) {
        router->ServeHTTP(w, r);
      },
      [&log_agent](const context::Context& deadline) {
        // The log agent is stopped with the shutdown deadline, before the server itself shuts
        // down.
        if (log_agent) log_agent->Stop(deadline);
      });
}

}  // namespace cmd::registry
