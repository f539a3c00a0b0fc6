#include "platform/freed_memory.hpp"

#include <malloc.h>

// AddressSanitizer's (in the debug build), whose allocator stands in for the C
// library's there. Absent from other builds.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace ombrel::platform {

void giveBackFreedMemory() {
  if (__sanitizer_purge_allocator)
    __sanitizer_purge_allocator();
  else
    ::malloc_trim(0);
}

// The allocator maps big blocks apart, but after the first of them is freed
// it takes blocks up to that size from its heaps instead, and keeps the free
// top of each thread's heap up to twice that size. A decoder's model is
// blocks of many sizes, up to tens of megabytes: freed decoders left holes in
// the heaps that later ones filled only in part, and each round of utterances
// kept tens of megabytes more. A relay peer's outbox of up to 2 MiB did the
// same to the heaps of the relay's threads. A fixed threshold stops both.
void mapLargeBlocksApart() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace ombrel::platform
