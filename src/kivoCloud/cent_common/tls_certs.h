// TLSCerts: the files and switches the client side of TLS is built from.
#pragma once

#include <string>

namespace kivoCloud::cent_common {

struct TLSCerts {
  bool UseTLS = false;
  std::string RootCert;        // PEM file of further trusted roots
  std::string ClientKeyStore;  // not used by this service
  std::string KeyStorePass;    // not used by this service
  std::string ClientCert;      // PEM certificate offered to servers
  std::string ClientCertKey;   // its PEM private key
  std::string CACert;          // PEM file of further trusted CAs
  bool SkipTLSVerification = false;
};

}  // namespace kivoCloud::cent_common
