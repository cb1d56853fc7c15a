#include <cstddef>

#include "main/run.h"

int main(int argc, char** argv) { return trob::cli::main_driver(argc, argv); }

// The program is linked with every call of malloc, calloc and realloc, its
// libraries' too, sent here (ld --wrap), so that no allocation's failure goes
// unseen: a null that a library was given ends the run cleanly before that
// library can crash on it.
extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);

void* __wrap_malloc(std::size_t size) {
  while (true) {
    if (void* block = __real_malloc(size); block != nullptr || size == 0) return block;
    trob::cli::on_allocation_failure();
  }
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
  while (true) {
    if (void* block = __real_calloc(count, size); block != nullptr || count == 0 || size == 0) {
      return block;
    }
    trob::cli::on_allocation_failure();
  }
}

void* __wrap_realloc(void* block, std::size_t size) {
  while (true) {
    if (void* moved = __real_realloc(block, size); moved != nullptr || size == 0) return moved;
    trob::cli::on_allocation_failure();
  }
}
}
