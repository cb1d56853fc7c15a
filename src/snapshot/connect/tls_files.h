#pragma once

#include <expected>
#include <string>

#include "snapshot/connect/connect.h"

namespace trob::snapshot_connect {

// Reads the client certificate chain and its private key the way they will be
// presented, so that a file that cannot serve fails before any connection is
// attempted: every CERTIFICATE block of the certificate file is the chain, and
// the key is the key file's first PKCS#1, PKCS#8 or SEC1 private key, which
// must belong to the chain's first certificate.
std::expected<void, SnapshotError> check_client_certificate(const std::string& cert_path,
                                                            const std::string& key_path);

}  // namespace trob::snapshot_connect
