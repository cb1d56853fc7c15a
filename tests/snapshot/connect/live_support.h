#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.h"

// What the live tests run beside the server: its command-line clients.
namespace trob::testing {

// The standard output of a shell command.
inline std::string output_of(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      out.append(buffer, n);
    }
    pclose(pipe);
  }
  return out;
}

// Runs SQL as the server's superuser over its socket; the output, or the
// error text after it.
inline std::string run_admin_sql(const std::string& database, const std::string& sql,
                                 const std::string& user = "postgres") {
  const TestServer& server = test_server();
  const std::filesystem::path file = server.dir() / "admin.sql";
  std::ofstream(file) << "SET client_min_messages = warning;\n" << sql;
  return output_of(fmt::format(
      "'{}' -X -tAq -v ON_ERROR_STOP=1 -h '{}' -p {} -U {} -d {} -f '{}' 2>&1", server.get("psql"),
      server.dir().string(), server.get("port"), user, database, file.string()));
}

}  // namespace trob::testing
