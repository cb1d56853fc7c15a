#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "schema/load/schema_load.h"
#include "util/file_descriptor.h"
#include "util/text.h"
#include "util/valid_utf8.h"

extern char** environ;

namespace trob::schema_load {

namespace fs = std::filesystem;

namespace {

constexpr int CLONE_DIRECTORY_ATTEMPTS = 32;

// The signals that end a run from the terminal or from a supervisor. While a
// clone directory exists they are caught, so that the directory goes before
// the process does.
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The signal that arrived while a clone was in hand, and the git child to
// pass it on to. Only ever touched by async-signal-safe code in the handler.
volatile sig_atomic_t pending_signal = 0;
volatile sig_atomic_t running_child = 0;

extern "C" void note_signal(int signal) {
  pending_signal = signal;
  if (running_child > 0) ::kill(static_cast<pid_t>(running_child), SIGTERM);
}

bool interrupted() { return pending_signal != 0; }

// Catches the cleanup signals for one clone. On the way out the dispositions
// found are restored and a signal that arrived is raised again, so the
// process still ends as the signal says, only after the directory is gone.
class SignalGuard {
 public:
  SignalGuard() {
    pending_signal = 0;
    for (std::size_t i = 0; i < std::size(CLEANUP_SIGNALS); ++i) {
      struct sigaction previous {};
      ::sigaction(CLEANUP_SIGNALS[i], nullptr, &previous);
      // A signal the caller ignores (nohup) stays ignored.
      if (previous.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = note_signal;
      ::sigemptyset(&action.sa_mask);
      ::sigaction(CLEANUP_SIGNALS[i], &action, &previous_[i]);
      installed_[i] = true;
    }
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;
  ~SignalGuard() {
    for (std::size_t i = 0; i < std::size(CLEANUP_SIGNALS); ++i) {
      if (installed_[i]) ::sigaction(CLEANUP_SIGNALS[i], &previous_[i], nullptr);
    }
    const int signal = pending_signal;
    pending_signal = 0;
    if (signal != 0) ::raise(signal);
  }

 private:
  struct sigaction previous_[std::size(CLEANUP_SIGNALS)]{};
  bool installed_[std::size(CLEANUP_SIGNALS)] = {};
};

// Blocks the cleanup signals for a scope: a child is started and recorded as
// one step, so a signal never falls between the two and misses the child.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t blocked;
    ::sigemptyset(&blocked);
    for (const int signal : CLEANUP_SIGNALS) ::sigaddset(&blocked, signal);
    ::sigprocmask(SIG_BLOCK, &blocked, &previous_);
  }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;
  ~BlockedSignals() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  const sigset_t& previous() const { return previous_; }

 private:
  sigset_t previous_;
};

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

using util::FileDescriptor;

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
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
      // The handler has ended the child; what it wrote last is of no use.
      if (errno == EINTR && !interrupted()) continue;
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
  int spawned = 0;
  {
    // git starts with the signal mask and dispositions this process had
    // before the clone.
    BlockedSignals blocked;
    if (interrupted()) return GitRun{};
    SpawnAttributes attributes;
    sigset_t defaults;
    ::sigemptyset(&defaults);
    for (const int signal : CLEANUP_SIGNALS) ::sigaddset(&defaults, signal);
    ::posix_spawnattr_setsigmask(attributes.get(), &blocked.previous());
    ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    spawned = ::posix_spawn(&pid, program->c_str(), actions.get(), attributes.get(), argv.data(),
                            environ);
    if (spawned == 0) running_child = pid;
  }
  out_write.reset();
  err_write.reset();
  if (spawned != 0) return std::unexpected(system_message(spawned));

  GitRun run;
  drain(out_read.get(), err_read.get(), run.standard_output, run.standard_error);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      running_child = 0;
      return run;
    }
  }
  running_child = 0;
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

std::string without_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos;
       scheme = text.find("://", scheme + 3)) {
    const std::size_t start = scheme + 3;
    // The user information ends at the first "@" of the authority, which
    // itself ends at the first "/"; an address inside a message also ends
    // at a blank or a quote.
    const std::size_t end = text.find_first_of("@/ \t\r\n'\"", start);
    if (end == std::string_view::npos || text[end] != '@' || start < copied) continue;
    out.append(text.substr(copied, start - copied));
    copied = end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

namespace {

// The ways git is told to fetch: a remote's own contact is never allowed to
// run a program named by the address.
std::vector<std::string> git_command(std::initializer_list<std::string> arguments) {
  std::vector<std::string> command = {"-c", "protocol.ext.allow=never"};
  command.insert(command.end(), arguments);
  return command;
}

// A commit id abbreviated below the full forty digits, which no server gives
// out by name: only a fetch of everything it offers can find it.
bool abbreviated_commit_id(std::string_view ref) {
  return ref.size() >= 4 && ref.size() < 40 &&
         ref.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string failure_text(std::string_view step, const GitRun& run) {
  return fmt::format("{} failed: {}", step, without_credentials(lossy_trimmed(run.standard_error)));
}

std::expected<GitRun, SchemaError> git_step(const std::vector<std::string>& arguments,
                                            std::string_view name) {
  auto run = run_git(arguments);
  if (!run) {
    return std::unexpected(SchemaError::Fetch(fmt::format("could not run git: {}", run.error())));
  }
  if (!run->succeeded) return std::unexpected(SchemaError::Fetch(failure_text(name, *run)));
  return std::move(*run);
}

// Fetches the ref's commit into the directory, without checking anything
// out, and says how to name it there. Branch and tag names, full refs
// (refs/heads/main) and full commit ids are fetched alone and shallowly; an
// abbreviated commit id takes the whole history, the only place it can be
// looked up.
std::expected<std::string, SchemaError> fetch_ref(std::string_view address, const std::string& ref,
                                                  const std::string& directory) {
  if (auto created = git_step({"init", "--quiet", directory}, "git init"); !created) {
    return std::unexpected(created.error());
  }
  const std::string address_text(address);
  auto fetched = git_step(
      git_command({"-C", directory, "fetch", "--depth", "1", "--quiet", "--", address_text, ref}),
      "git fetch");
  std::string commit = "FETCH_HEAD";
  if (!fetched && abbreviated_commit_id(ref) && !interrupted()) {
    // When the whole history does not hold it either, the first refusal
    // says best what is wrong.
    const std::string abbreviated = ref + "^{commit}";
    if (git_step(git_command({"-C", directory, "fetch", "--quiet", "--", address_text,
                              "+refs/*:refs/fetched/*"}),
                 "git fetch") &&
        git_step({"-C", directory, "rev-parse", "--quiet", "--verify", abbreviated},
                 "git rev-parse")) {
      fetched = GitRun{true, {}, {}};
      commit = abbreviated;
    }
  }
  if (!fetched) return std::unexpected(fetched.error());
  return commit;
}

// A blob of the commit's tree as `git ls-tree -r -l -z` lists it:
// "<mode> <type> <object> <size>\t<path>", each entry ending in a NUL.
struct TreeEntry {
  bool link = false;
  std::uint64_t size = 0;
  std::string path;
};

std::expected<std::vector<TreeEntry>, SchemaError> parse_tree_listing(std::string_view listing) {
  const auto malformed = [] {
    return std::unexpected(SchemaError::Fetch("git ls-tree listed the tree in an unknown form"));
  };
  std::vector<TreeEntry> entries;
  for (std::size_t start = 0; start < listing.size();) {
    std::size_t end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return malformed();
    std::vector<std::string_view> fields;
    for (std::string_view rest = line.substr(0, tab); !rest.empty();) {
      const std::size_t space = rest.find(' ');
      if (space != 0) fields.push_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    if (fields.size() != 4) return malformed();
    // Submodules (commits) have no content here, and only regular files
    // and links are ever written.
    const bool regular = fields[0] == "100644" || fields[0] == "100755";
    const bool link = fields[0] == "120000";
    if (fields[1] != "blob" || (!regular && !link)) continue;
    TreeEntry entry;
    entry.link = link;
    const auto [last, error] =
        std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), entry.size);
    if (error != std::errc() || last != fields[3].data() + fields[3].size()) return malformed();
    entry.path = std::string(line.substr(tab + 1));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The walk of a schema tree passes over every name beginning with ".".
bool hidden_path(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    if (start < path.size() && path[start] == '.') return true;
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// Where the link at that path of the tree ends, as a path of the tree, its
// links followed as the ones already written say; nothing when it leaves
// the tree, goes round in a circle or passes a link not written.
std::optional<std::string> link_end(const fs::path& root, const std::string& link,
                                    const std::set<std::string>& links) {
  constexpr int MAX_LINK_HOPS = 40;
  std::vector<std::string> parts;
  std::deque<std::string> rest;
  auto push_target = [&](const std::string& at) {
    std::error_code error;
    const fs::path target = fs::read_symlink(root / at, error);
    if (error || target.is_absolute()) return false;
    std::vector<std::string> components;
    for (const auto& component : target) components.push_back(component.string());
    rest.insert(rest.begin(), components.begin(), components.end());
    return true;
  };
  for (const auto& component : fs::path(link).parent_path()) parts.push_back(component.string());
  if (!push_target(link)) return std::nullopt;
  int hops = 0;
  while (!rest.empty()) {
    const std::string component = std::move(rest.front());
    rest.pop_front();
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(component);
    const std::string at = fmt::format("{}", fmt::join(parts, "/"));
    if (links.contains(at)) {
      if (++hops > MAX_LINK_HOPS || !push_target(at)) return std::nullopt;
      parts.pop_back();
    }
  }
  return fmt::format("{}", fmt::join(parts, "/"));
}

// Writes the files of the commit that loading the tree reads, and no other:
// the ".sql" files outside hidden directories, the links (which are small),
// and the files that ".sql" links lead to. Their sizes, from the listing,
// are held to the limits of a schema tree before a byte is written; git is
// told to write them as they are stored, without conversions.
std::expected<void, SchemaError> check_out_schema_files(const std::string& directory,
                                                        const std::string& commit,
                                                        const std::string& shown) {
  auto listed = git_step({"-C", directory, "ls-tree", "-r", "-l", "-z", "--full-tree", commit},
                         "git ls-tree");
  if (!listed) return std::unexpected(listed.error());
  auto entries = parse_tree_listing(listed->standard_output);
  if (!entries) return std::unexpected(entries.error());

  std::uint64_t total = 0;
  std::set<std::string> chosen;
  std::set<std::string> links;
  auto choose = [&](const TreeEntry& entry) -> std::expected<void, SchemaError> {
    if (!chosen.insert(entry.path).second) return {};
    if (!entry.link && entry.size > MAX_SCHEMA_FILE_BYTES) {
      return std::unexpected(
          file_too_large(fmt::format("{} in {}", util::lossy_utf8(entry.path), shown)));
    }
    total += entry.size;
    if (total > MAX_SCHEMA_TREE_BYTES) return std::unexpected(tree_too_large(shown));
    return {};
  };
  auto write = [&](const std::vector<std::string>& paths) -> std::expected<void, SchemaError> {
    if (paths.empty() || interrupted()) return {};
    const fs::path list = fs::path(directory) / ".git" / "trob-checkout-paths";
    {
      std::ofstream out(list, std::ios::binary | std::ios::trunc);
      for (const std::string& path : paths) out << path << '\0';
      if (!out.flush()) return std::unexpected(SchemaError::Read(list.string(), "write failed"));
    }
    auto checked_out =
        git_step({"--literal-pathspecs", "-C", directory, "-c", "core.autocrlf=false", "-c",
                  "core.attributesFile=/dev/null", "checkout", "--quiet", commit,
                  "--pathspec-from-file=" + list.string(), "--pathspec-file-nul"},
                 "git checkout");
    if (!checked_out) return std::unexpected(checked_out.error());
    return {};
  };

  std::vector<std::string> first;
  for (const TreeEntry& entry : *entries) {
    const bool read = !hidden_path(entry.path) && has_extension(entry.path, "sql");
    if (!entry.link && !read) continue;
    if (auto fits = choose(entry); !fits) return std::unexpected(fits.error());
    if (entry.link) links.insert(entry.path);
    first.push_back(entry.path);
  }
  if (auto written = write(first); !written) return written;

  std::map<std::string, const TreeEntry*> files;
  for (const TreeEntry& entry : *entries) {
    if (!entry.link) files.emplace(entry.path, &entry);
  }
  std::vector<std::string> second;
  for (const std::string& link : links) {
    if (hidden_path(link) || !has_extension(link, "sql")) continue;
    const auto end = link_end(directory, link, links);
    if (!end) continue;
    const auto target = files.find(*end);
    if (target == files.end() || chosen.contains(*end)) continue;
    if (auto fits = choose(*target->second); !fits) return std::unexpected(fits.error());
    second.push_back(*end);
  }
  return write(second);
}

}  // namespace

std::expected<schema::Schema, SchemaError> clone_schema_repository(
    std::string_view address, const std::optional<std::string>& ref) {
  const std::string shown = without_credentials(address);
  // git would read either as an option of its own.
  if (address.starts_with('-')) {
    return std::unexpected(
        SchemaError::Fetch(fmt::format("refusing the address {}: it begins with \"-\"", shown)));
  }
  if (ref && ref->starts_with('-')) {
    return std::unexpected(
        SchemaError::Fetch(fmt::format("refusing the ref {}: it begins with \"-\"", *ref)));
  }

  // Declared before the directory, so that a signal caught meanwhile is
  // raised again only once the directory has been removed.
  SignalGuard signals;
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
  const std::string path = directory->path().string();

  std::string fetched = "HEAD";
  if (ref) {
    auto named = fetch_ref(address, *ref, path);
    if (!named) return std::unexpected(named.error());
    fetched = std::move(*named);
  } else {
    auto cloned = git_step(git_command({"clone", "--depth", "1", "--no-checkout", "--quiet", "--",
                                        std::string(address), path}),
                           "git clone");
    if (!cloned) return std::unexpected(cloned.error());
  }
  if (interrupted()) return std::unexpected(SchemaError::Fetch("interrupted"));
  if (auto written = check_out_schema_files(path, fetched, shown); !written) {
    return std::unexpected(written.error());
  }

  std::optional<std::string> commit;
  auto head = run_git({"-C", path, "rev-parse", "--short", fetched});
  if (head && head->succeeded) commit = lossy_trimmed(head->standard_output);

  std::string description = shown;
  if (ref && commit) {
    description = fmt::format("{} at {} ({})", shown, *ref, *commit);
  } else if (commit) {
    description = fmt::format("{} at {}", shown, *commit);
  } else if (ref) {
    description = fmt::format("{} at {}", shown, *ref);
  }
  if (interrupted()) return std::unexpected(SchemaError::Fetch("interrupted"));
  return load_schema_tree(directory->path(), schema::SourceKind::git, std::move(description),
                          TreeLinks::within_tree);
}

}  // namespace trob::schema_load
