#pragma once

#include <expected>
#include <string>

#include "snapshot/connect/connect.h"

namespace trob::snapshot_connect {

// Where Debian keeps its set of public root certificates (the package
// ca-certificates).
inline constexpr const char* DEFAULT_ROOT_CERTIFICATES = "/etc/ssl/certs/ca-certificates.crt";

// The system's public roots from that file; when it is missing, the message
// says that the system has no trust store and what to do.
std::expected<void, SnapshotError> load_system_root_certificates(RootCertificates& store,
                                                                 const std::string& path);

// Reads the client certificate chain and its private key the way they will be
// presented, so that a file that cannot serve fails before any connection is
// attempted: every CERTIFICATE block of the certificate file is the chain, and
// the key is the key file's first PKCS#1, PKCS#8 or SEC1 private key, which
// must belong to the chain's first certificate. An encrypted key is opened
// with the passphrase (the connection's sslpassword), which the client then
// uses in the same way.
std::expected<void, SnapshotError> check_client_certificate(const std::string& cert_path,
                                                            const std::string& key_path,
                                                            const std::string& passphrase);

}  // namespace trob::snapshot_connect
