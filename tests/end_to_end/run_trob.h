#pragma once

// Runs the built trob binary as a child process with chosen standard streams
// and collects what it wrote and how it ended.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trob::testing {

struct TrobRun {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct TrobStreams {
  // Standard input: this file, or a descriptor the caller owns (a terminal);
  // /dev/null when neither is given.
  std::optional<std::filesystem::path> stdin_file;
  int stdin_fd = -1;
  // Close the reading end of standard output before the child writes.
  bool close_stdout_early = false;
  // Standard output into this file instead of a pipe (such as /dev/full).
  std::optional<std::filesystem::path> stdout_file;
  // The child's working directory; the caller's when empty.
  std::filesystem::path cwd;
  // Variables set in the child's environment, beside what it inherits.
  std::vector<std::pair<std::string, std::string>> environment;
  // The most address space the child may take (ulimit -v), in bytes.
  std::optional<rlim_t> address_space_limit;
};

inline TrobRun run_trob(const std::vector<std::string>& args, const TrobStreams& streams = {}) {
  TrobRun run;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  const std::string stdin_path =
      streams.stdin_file ? streams.stdin_file->string() : std::string("/dev/null");

  std::vector<std::string> argv_text{TROB_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Closed before the child starts, so that its first write meets no reader.
  if (streams.close_stdout_early) close(out_pipe[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!streams.cwd.empty() && chdir(streams.cwd.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : streams.environment) {
      if (setenv(name.c_str(), value.c_str(), 1) != 0) _exit(126);
    }
    if (streams.address_space_limit) {
      const rlimit limit{*streams.address_space_limit, *streams.address_space_limit};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    int in = streams.stdin_fd;
    if (in < 0) in = open(stdin_path.c_str(), O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0) _exit(126);
    const int out =
        streams.stdout_file ? open(streams.stdout_file->c_str(), O_WRONLY) : out_pipe[1];
    if (out < 0 || dup2(out, 1) < 0 || dup2(err_pipe[1], 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    if (!streams.close_stdout_early) close(out_pipe[0]);
    close(err_pipe[0]);
    return run;
  }

  std::array<pollfd, 2> fds{pollfd{streams.close_stdout_early ? -1 : out_pipe[0], POLLIN, 0},
                            pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  char buffer[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.status = 128 + WTERMSIG(wstatus);
  return run;
}

}  // namespace trob::testing
