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

// Room for `count` items, taken once, and huge pages asked for it.
template <typename T>
void reserve_preferring_huge_pages(std::vector<T>& items, std::size_t count) {
  items.reserve(count);
  prefer_huge_pages(items.data(), items.capacity() * sizeof(T));
}

}  // namespace trob::util
