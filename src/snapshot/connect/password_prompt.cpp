#include "snapshot/connect/password_prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/file_descriptor.h"

namespace trob::snapshot_connect {

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

}  // namespace

bool standard_input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<SecretText> read_password(std::string_view prompt) {
  // The terminal, opened for the prompt alone, so that neither the prompt nor
  // the answer passes through redirected streams.
  util::FileDescriptor terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (terminal.get() < 0) return std::nullopt;
  termios saved{};
  if (::tcgetattr(terminal.get(), &saved) != 0) return std::nullopt;
  termios silent = saved;
  silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  silent.c_lflag |= ECHONL;
  // Echo goes off before the prompt shows: an answer typed as soon as the
  // prompt appears would otherwise be flushed with the change.
  if (::tcsetattr(terminal.get(), TCSAFLUSH, &silent) != 0) return std::nullopt;
  write_all(terminal.get(), prompt);
  SecretText answer;
  bool complete = false;
  while (true) {
    char c = 0;
    const ssize_t got = ::read(terminal.get(), &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (c == '\n' || c == '\r') {
      complete = true;
      break;
    }
    answer.text.push_back(c);
  }
  ::tcsetattr(terminal.get(), TCSAFLUSH, &saved);
  // Ended by end of file rather than a line: nothing was typed to send.
  if (!complete && answer.text.empty()) return std::nullopt;
  return answer;
}

SecretText::~SecretText() {
  // Zeroed through a volatile pointer, which the compiler may not drop as a
  // dead store.
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
}

}  // namespace trob::snapshot_connect
