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

}  // namespace ombrel::platform
