#include "snapshot/connect/client_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace trob::snapshot_connect {

namespace {

// The soname of every PostgreSQL client library since 8.2; the package that
// ships it is called after it on Debian and most other systems.
constexpr const char* CLIENT_SONAME = "libpq.so.5";

std::string load_error(std::string_view what) {
  return fmt::format(
      "the PostgreSQL client library could not be loaded ({}); live collection needs {} (the "
      "libpq5 package)",
      what, CLIENT_SONAME);
}

std::expected<ClientLibrary, std::string> open_library() {
  // RTLD_LOCAL keeps the library's symbols, and those of the TLS library it
  // brings, out of the way of everything else in the process.
  void* handle = dlopen(CLIENT_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    return std::unexpected(load_error(error != nullptr ? error : CLIENT_SONAME));
  }
  ClientLibrary library{};
  std::string missing;
  auto bind = [&](auto& entry, const char* name) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr && missing.empty()) {
      missing = name;
    }
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
  };
#define TROB_BIND(name) bind(library.name, #name)
  TROB_BIND(PQconninfoParse);
  TROB_BIND(PQconninfoFree);
  TROB_BIND(PQfreemem);
  TROB_BIND(PQconnectdbParams);
  TROB_BIND(PQfinish);
  TROB_BIND(PQstatus);
  TROB_BIND(PQconnectionNeedsPassword);
  TROB_BIND(PQuser);
  TROB_BIND(PQerrorMessage);
  TROB_BIND(PQexec);
  TROB_BIND(PQexecParams);
  TROB_BIND(PQresultStatus);
  TROB_BIND(PQresultErrorMessage);
  TROB_BIND(PQclear);
  TROB_BIND(PQntuples);
  TROB_BIND(PQnfields);
  TROB_BIND(PQftype);
  TROB_BIND(PQgetisnull);
  TROB_BIND(PQgetvalue);
  TROB_BIND(PQgetlength);
#undef TROB_BIND
  if (!missing.empty()) {
    dlclose(handle);
    return std::unexpected(load_error(
        fmt::format("{} has no {}; it is older than this program needs", CLIENT_SONAME, missing)));
  }
  return library;
}

}  // namespace

std::expected<const ClientLibrary*, std::string> client_library() {
  static const std::expected<ClientLibrary, std::string> loaded = open_library();
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  return &*loaded;
}

}  // namespace trob::snapshot_connect
