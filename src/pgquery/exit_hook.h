#pragma once

namespace trob::pgquery {

// Registers, once per process, the release of the parser's top-level memory
// so that leak checkers see a clean exit. The memory belongs to the thread
// that used the library, and releasing it on a thread that never did crashes,
// so this is called before each library call made on the calling thread;
// other threads' memory goes when they end.
void ensure_exit_hook();

}  // namespace trob::pgquery
