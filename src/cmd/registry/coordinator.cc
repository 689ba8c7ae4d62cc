/*
 * Chooses the registry's coordinator from the options. "in-process" returns without change. "etcd"
 * builds a TLS client configuration from the etcd files, sets the endpoints and lease TTL, and
 * hands a started etcd coordinator to the logic. Any other name is an error.
 */
#include "cmd/registry/coordinator.h"

#include "internal/coordinator/etcd_coordinator.h"
#include "kivoCloud/appUtils/tls_client.h"
#include "klog/klog.h"
#include "platform/fmt/fmt.h"
#include "platform/strings/strings.h"

namespace cmd::registry {

errors::Error ConfigureCoordinator(const Options& opts, registry_logic::RegistryLogic& logic) {
  if (opts.coordinator == "in-process") return {};
  if (opts.coordinator != "etcd") {
    return errors::New(fmt::Sprintf("unsupported coordinator %q", opts.coordinator));
  }
  if (opts.etcd_endpoints.empty()) {
    return errors::New("the etcd coordinator needs etcd-endpoints");
  }
  kivoCloud::cent_common::TLSCerts certs;
  certs.CACert = opts.etcd_ca_cert;
  certs.ClientCert = opts.etcd_cert;
  certs.ClientCertKey = opts.etcd_key;
  certs.SkipTLSVerification = opts.etcd_skip_tls_verification;
  // A TLS error is returned here, before any coordinator is started or set.
  auto tls = kivoCloud::appUtils::TLSClientConfiguration(certs);
  if (!tls) return fmt::Errorf("etcd TLS: %w", tls.error());
  internal::coordinator::EtcdConfig config;
  config.Client.Endpoints = opts.etcd_endpoints;
  config.Client.TLS = std::move(*tls);
  // duration_cast truncates: an etcd-lease-ttl of 10.9s becomes a 10-second lease.
  config.LeaseTTL = std::chrono::duration_cast<std::chrono::seconds>(opts.etcd_lease_ttl);
  klog::Infof("coordinating through etcd at %s", strings::Join(opts.etcd_endpoints, ", "));
  logic.SetCoordinator(internal::coordinator::EtcdCoordinator::Start(std::move(config)));
  return {};
}

}  // namespace cmd::registry
