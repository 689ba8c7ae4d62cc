// ServerTLSConfig and TLSCerts: the files and switches the server and the client side of TLS
// are built from.
#pragma once

#include <string>
#include <vector>

namespace kivoCloud::cent_common {

struct ServerTLSConfig {
  std::string CertPath;     // PEM certificate (chain) of the server
  std::string CertKeyPath;  // its PEM private key
  std::string CAFilePath;   // PEM CA certificates for client certificates
  std::string CRLFile;      // PEM revocation list
  bool AuthenticateClients = false;
  std::string MinTLSVersion;  // "" for the library's default
  std::string MaxTLSVersion;
  std::vector<std::string> CipherSuitNames;
};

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
