#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "schema/load/schema_load.h"
#include "util/text.h"
#include "util/valid_utf8.h"

extern char** environ;

namespace trob::schema_load {

namespace fs = std::filesystem;

namespace {

constexpr int CLONE_DIRECTORY_ATTEMPTS = 32;

std::string system_message(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::string lossy_trimmed(std::string_view bytes) {
  return std::string(util::trim(util::lossy_utf8(bytes)));
}

struct GitRun {
  bool succeeded = false;
  std::string standard_output;
  std::string standard_error;
};

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Both streams are drained together, so a child that fills one pipe while we
// wait on the other cannot stall.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    }
  }
}

// The git program on PATH. Looked up here rather than by the spawn call so
// that a missing git is told apart from a git that failed, whichever way the
// C library reports a failed exec.
std::expected<std::string, int> find_git() {
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  int error = ENOENT;
  for (std::size_t start = 0; start <= dirs.size();) {
    auto end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    const auto dir = dirs.substr(start, end - start);
    const std::string candidate = dir.empty() ? "git" : fmt::format("{}/git", dir);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    start = end + 1;
  }
  return std::unexpected(error);
}

// Runs git with the arguments as they stand (no shell), standard input from
// the null device and both output streams captured. The error is the
// system's message when git cannot be started.
std::expected<GitRun, std::string> run_git(const std::vector<std::string>& arguments) {
  const auto program = find_git();
  if (!program) return std::unexpected(system_message(program.error()));
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(system_message(errno));
  FileDescriptor out_read(out_pipe[0]);
  FileDescriptor out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(system_message(errno));
  FileDescriptor err_read(err_pipe[0]);
  FileDescriptor err_write(err_pipe[1]);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);

  std::vector<char*> argv;
  static char git[] = "git";
  argv.push_back(git);
  std::vector<std::string> owned(arguments);
  for (auto& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, program->c_str(), actions.get(), nullptr, argv.data(), environ);
  out_write.reset();
  err_write.reset();
  if (spawned != 0) return std::unexpected(system_message(spawned));

  GitRun run;
  drain(out_read.get(), err_read.get(), run.standard_output, run.standard_error);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return run;
  }
  run.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

fs::path temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return (tmpdir != nullptr && *tmpdir != '\0') ? fs::path(tmpdir) : fs::path("/tmp");
}

// Only has to be unlikely to exist; the exclusive creation is what makes
// the directory private.
std::string candidate_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t t = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  const auto pid = static_cast<std::uint64_t>(::getpid());
  const std::uint64_t value = (pid * 0x9E3779B97F4A7C15ULL) ^ std::rotl(t, 17);
  return fmt::format("trob-schema-{:016x}", value);
}

// Removes the clone with everything in it when loading ends, however it ends.
class CloneDirectory {
 public:
  explicit CloneDirectory(fs::path path) : path_(std::move(path)) {}
  CloneDirectory(const CloneDirectory&) = delete;
  CloneDirectory& operator=(const CloneDirectory&) = delete;
  ~CloneDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

std::expected<schema::Schema, SchemaError> clone_schema_repository(
    std::string_view address, const std::optional<std::string>& ref) {
  // git would read either as an option of its own.
  if (address.starts_with('-')) {
    return std::unexpected(
        SchemaError::Fetch(fmt::format("refusing the address {}: it begins with \"-\"", address)));
  }
  if (ref && ref->starts_with('-')) {
    return std::unexpected(
        SchemaError::Fetch(fmt::format("refusing the ref {}: it begins with \"-\"", *ref)));
  }

  const fs::path base = temporary_directory();
  std::optional<CloneDirectory> directory;
  for (int attempt = 0; attempt < CLONE_DIRECTORY_ATTEMPTS && !directory; ++attempt) {
    fs::path candidate = base / candidate_name();
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      directory.emplace(std::move(candidate));
    } else if (errno != EEXIST) {
      return std::unexpected(SchemaError::Read(candidate.string(), system_message(errno)));
    }
  }
  if (!directory) {
    return std::unexpected(
        SchemaError::Fetch("could not create a private directory to clone into"));
  }

  std::vector<std::string> clone = {"-c",     "protocol.ext.allow=never", "clone", "--depth", "1",
                                    "--quiet"};
  if (ref) {
    clone.push_back("--branch");
    clone.push_back(*ref);
  }
  clone.push_back("--");
  clone.push_back(std::string(address));
  clone.push_back(directory->path().string());
  auto cloned = run_git(clone);
  if (!cloned) {
    return std::unexpected(
        SchemaError::Fetch(fmt::format("could not run git: {}", cloned.error())));
  }
  if (!cloned->succeeded) {
    return std::unexpected(SchemaError::Fetch(
        fmt::format("git clone failed: {}", lossy_trimmed(cloned->standard_error))));
  }

  std::optional<std::string> commit;
  auto head = run_git({"-C", directory->path().string(), "rev-parse", "--short", "HEAD"});
  if (head && head->succeeded) commit = lossy_trimmed(head->standard_output);

  std::string description(address);
  if (ref && commit) {
    description = fmt::format("{} at {} ({})", address, *ref, *commit);
  } else if (commit) {
    description = fmt::format("{} at {}", address, *commit);
  } else if (ref) {
    description = fmt::format("{} at {}", address, *ref);
  }
  return load_schema_tree(directory->path(), schema::SourceKind::git, std::move(description));
}

}  // namespace trob::schema_load
