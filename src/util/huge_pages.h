#pragma once

#include <cstddef>
#include <vector>

namespace trob::util {

// Asks the kernel to back the whole 2 MB pages inside [data, data + size)
// with huge pages. A big plan is read into, built and written from a few
// large buffers, and touching them 4 KB at a time costs more in page faults
// than the work done in them. Only a hint: without transparent huge pages
// nothing changes; smaller ranges are left alone.
void prefer_huge_pages(void* data, std::size_t size);

// The C library takes the room for small allocations from the heap by moving
// the program break a little at a time, and the kernel backs it with 4 KB
// pages, each a fault when first touched. The plan read from a large input
// fills such a heap with its strings and records, up to about ten times the
// input's size for a dense text plan, and those faults cost more than the work
// done in them. The heap is made to grow at once by more than that, and the
// room asked for in huge pages; what is never touched costs nothing. Only a
// hint again: where the C library or the kernel does otherwise, the heap stays
// as it was. Nothing is changed for a process held to a fixed address space
// or data segment (ulimit -v, ulimit -d), whose room the padding would take.
// Called once the input is read, so that a text kept to the end does not take
// its room from the grown heap; called before it, for a text given up once the
// plan is read (see take_large_blocks_from_heap). Later calls and inputs under
// 1 MiB do nothing.
void prefer_huge_pages_for_heap(std::size_t input_size);

// Large blocks are taken from the heap from now on, rather than from
// mappings of their own that go back to the system when freed: where a large
// block is freed early (a plan's text, once the plan is read from it), what
// is made after it takes its room again instead of fresh pages, each of which
// the system must clear first.
void take_large_blocks_from_heap();

// Puts the heap back to how the C library sets it up by itself, where the
// calls above changed it, and gives back what was freed; false when there was
// nothing to undo. For a process that ran out of memory: the padding asks for
// more than the next allocation needs, and may be what the system refused.
bool undo_heap_tuning();

// Gives the pages of what was freed back to the system. The heap grown as
// above is never trimmed on its own, so a large record set that is done with
// (the plan, once the anonymizer has read its texts) would otherwise still
// count in the peak while the output is made.
void give_back_freed_heap();

// Room for `count` items, taken once, and huge pages asked for it.
template <typename T>
void reserve_preferring_huge_pages(std::vector<T>& items, std::size_t count) {
  items.reserve(count);
  prefer_huge_pages(items.data(), items.capacity() * sizeof(T));
}

}  // namespace trob::util
