/*
 * Checks the PEM files a TLS connection depends on, a root certificate file or a client
 * certificate with its key, and turns each failure into a Tls error that names the file concerned.
 * Files are opened as OpenSSL BIOs and walked block by block, with a visitor deciding which blocks
 * matter. The parsed objects live only as long as the check: the root store keeps a path and a
 * count, and the client check returns success or an error. OpenSSL's per-thread error queue is
 * shared by all the steps, so it is emptied before a walk and after a failure has been read from
 * it.
 */
#include "snapshot/connect/tls_files.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trob::snapshot_connect {

namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
// OPENSSL_free is a macro, so it cannot be named as a deleter itself and needs this wrapper.
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

using Bio = std::unique_ptr<BIO, BioDeleter>;
using Certificate = std::unique_ptr<X509, X509Deleter>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The reason of the library's latest error, and an empty error queue after it
// so the client starts its own handshake clean.
std::string tls_library_message(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  // The reason is null when the queue is empty and also when the code has no text registered; both
  // cases use the fallback.
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  std::string message = reason != nullptr ? reason : std::string(fallback);
  ERR_clear_error();
  return message;
}

SnapshotError file_error(const std::string& path, std::string_view message) {
  return SnapshotError::Tls(fmt::format("{}: {}", path, message));
}

// Certificate and key files are small; an 8 KiB buffer reads them in a call
// or two.
std::expected<Bio, SnapshotError> open_pem_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return std::unexpected(file_error(path, std::strerror(errno)));
  }
  // The buffer has to be set before the first operation on the stream.
  std::setvbuf(file, nullptr, _IOFBF, 8192);
  // With BIO_CLOSE the BIO owns the stream and closes it when freed. If no BIO was made, nothing
  // owns the stream yet, hence the fclose below.
  Bio bio(BIO_new_fp(file, BIO_CLOSE));
  if (!bio) {
    std::fclose(file);
    return std::unexpected(file_error(path, tls_library_message("could not open the file")));
  }
  return bio;
}

// Calls the visitor with the name and the decoded body of each PEM block in
// turn, until the file ends or the visitor says it has seen enough.
using BlockVisitor = std::function<std::expected<bool, SnapshotError>(
    std::string_view name, std::string_view header, const unsigned char* data, long length)>;

// Success means either that the blocks ran out or that the visitor returned false, so a caller
// must tell from its own captured state whether it found what it wanted. An error from the visitor
// ends the walk and is passed on unchanged.
std::expected<void, SnapshotError> read_pem_blocks(BIO* bio, const std::string& path,
                                                   const BlockVisitor& visit) {
  ERR_clear_error();
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
      std::FILE* file = nullptr;
      BIO_get_fp(bio, &file);
      // A failed read can look to the PEM reader like a file with no further block, so the stream
      // is asked first. On Linux, for example, a directory opens for reading and fails only at the
      // first read; without this check it would pass for an empty file.
      if (file != nullptr && std::ferror(file)) {
        ERR_clear_error();
        return std::unexpected(file_error(path, std::strerror(errno)));
      }
      const unsigned long code = ERR_peek_last_error();
      // "No start line" is the normal end, also for an empty file or one holding only plain text.
      // Other reasons, such as a block with no END line, are errors even when earlier blocks were
      // read well.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return {};
      }
      return std::unexpected(file_error(path, tls_library_message("unreadable PEM data")));
    }
    // The three buffers are the caller's to free after a successful read. They go at the end of
    // each round, so a visitor must not keep pointers into them.
    std::unique_ptr<char, OpenSslFree> name_owner(name);
    std::unique_ptr<char, OpenSslFree> header_owner(header);
    std::unique_ptr<unsigned char, OpenSslFree> data_owner(data);
    auto more = visit(name, header != nullptr ? header : "", data, length);
    if (!more) {
      return std::unexpected(more.error());
    }
    if (!*more) {
      return {};
    }
  }
}

// Every certificate of a PEM file, in file order; blocks of other kinds are
// passed over.
std::expected<std::vector<Certificate>, SnapshotError> read_certificates(const std::string& path) {
  auto bio = open_pem_file(path);
  if (!bio) {
    return std::unexpected(bio.error());
  }
  std::vector<Certificate> certificates;
  auto read = read_pem_blocks(
      bio->get(), path,
      [&](std::string_view name, std::string_view, const unsigned char* data,
          long length) -> std::expected<bool, SnapshotError> {
        if (name != "CERTIFICATE") {
          return true;
        }
        const unsigned char* p = data;
        // d2i_X509 moves the pointer it is given, so it works on p and not on data. One block that
        // does not parse refuses the whole file.
        Certificate cert(d2i_X509(nullptr, &p, length));
        if (!cert) {
          return std::unexpected(file_error(path, tls_library_message("not a certificate")));
        }
        certificates.push_back(std::move(cert));
        return true;
      });
  if (!read) {
    return std::unexpected(read.error());
  }
  return certificates;
}

}  // namespace

std::expected<void, SnapshotError> load_root_certificates(RootCertificates& store,
                                                          const std::string& path) {
  auto certificates = read_certificates(path);
  if (!certificates) {
    return std::unexpected(certificates.error());
  }
  if (certificates->empty()) {
    return std::unexpected(file_error(path, "no certificates in the file"));
  }
  // The store changes only here, so a refused file leaves it as it was. A file with three
  // certificates adds 3 to the count.
  store.file = path;
  store.certificates += certificates->size();
  return {};
}

std::expected<void, SnapshotError> load_system_root_certificates(RootCertificates& store,
                                                                 const std::string& path) {
  struct stat info {};
  // Only a missing file gets the longer advice. Other stat failures, such as a denied directory,
  // fall through to the load, which reports the system's reason when opening fails.
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    return std::unexpected(file_error(
        path,
        "No such file or directory: this system has no store of trusted root certificates. "
        "Install one (on Debian: apt-get install ca-certificates), or name the certificate of "
        "the server's authority with sslrootcert"));
  }
  return load_root_certificates(store, path);
}

// Both files are read and the key is matched to the certificate, then everything is freed. Key
// problems are reported before an empty certificate file is.
std::expected<void, SnapshotError> check_client_certificate(const std::string& cert_path,
                                                            const std::string& key_path,
                                                            const std::string& passphrase) {
  auto chain = read_certificates(cert_path);
  if (!chain) {
    return std::unexpected(chain.error());
  }

  auto key_bio = open_pem_file(key_path);
  if (!key_bio) {
    return std::unexpected(key_bio.error());
  }
  PrivateKey key;
  bool encrypted = false;
  auto read_key = read_pem_blocks(
      key_bio->get(), key_path,
      [&](std::string_view name, std::string_view header, const unsigned char* data,
          long length) -> std::expected<bool, SnapshotError> {
        // An encrypted PKCS#8 key, or a PKCS#1 or SEC1 one whose PEM headers
        // say it is encrypted.
        if (name == "ENCRYPTED PRIVATE KEY" ||
            ((name == "RSA PRIVATE KEY" || name == "EC PRIVATE KEY") &&
             header.find("ENCRYPTED") != std::string_view::npos)) {
          // The block body is still encrypted at this point and would not parse as a key. The flag
          // tells this stop apart from the one after a key was read.
          encrypted = true;
          return false;
        }
        // PKCS#1, PKCS#8 and SEC1.
        if (name != "RSA PRIVATE KEY" && name != "PRIVATE KEY" && name != "EC PRIVATE KEY") {
          // Passing over other blocks lets an EC key file begin with an "EC PARAMETERS" block, or
          // a key share its file with certificates.
          return true;
        }
        const unsigned char* p = data;
        key.reset(d2i_AutoPrivateKey(nullptr, &p, length));
        if (!key) {
          return std::unexpected(file_error(key_path, tls_library_message("not a private key")));
        }
        return false;
      });
  if (!read_key) {
    return std::unexpected(read_key.error());
  }
  if (encrypted) {
    if (passphrase.empty()) {
      return std::unexpected(file_error(
          key_path,
          "the private key is encrypted; give its passphrase as sslpassword in the connection "
          "string, or use a key that is not encrypted"));
    }
    // The first BIO has already been read past the key block, so the file is opened again from its
    // start.
    auto again = open_pem_file(key_path);
    if (!again) {
      return std::unexpected(again.error());
    }
    // With a null callback, OpenSSL takes the last argument as the passphrase. A null there would
    // make it ask on the terminal instead.
    key.reset(PEM_read_bio_PrivateKey(again->get(), nullptr, nullptr,
                                      const_cast<char*>(passphrase.c_str())));
    ERR_clear_error();
    if (!key) {
      return std::unexpected(file_error(
          key_path, "the passphrase given as sslpassword does not open the private key"));
    }
  }
  if (!key) {
    return std::unexpected(file_error(key_path, "no private key in the file"));
  }

  if (chain->empty()) {
    return std::unexpected(
        SnapshotError::Tls(fmt::format("{}: no certificate to present", cert_path)));
  }
  // Only the first certificate is compared, so the client's own must lead the file: own then
  // intermediate passes, the reverse order is refused.
  if (X509_check_private_key(chain->front().get(), key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(SnapshotError::Tls(fmt::format(
        "the private key in {} does not belong to the certificate in {}", key_path, cert_path)));
  }
  return {};
}

}  // namespace trob::snapshot_connect
