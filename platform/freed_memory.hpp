#pragma once
// Gives the memory that the process freed back to the system: a flood leaves
// it in the allocator's arenas, where the resident size keeps it.
namespace ombrel::platform {

// Safe from any thread; takes a moment, so call it off busy queues.
void giveBackFreedMemory();

}  // namespace ombrel::platform
