#pragma once

#include <cstddef>

namespace trob::util {

// Asks the kernel to back the whole 2 MB pages inside [data, data + size)
// with huge pages. A big plan is read into, built and written from a few
// large buffers, and touching them 4 KB at a time costs more in page faults
// than the work done in them. Only a hint: without transparent huge pages
// nothing changes; smaller ranges are left alone.
void prefer_huge_pages(void* data, std::size_t size);

}  // namespace trob::util
