#pragma once
// The process's memory and the C library's allocator: what a flood or a
// decoder freed goes back to the system, not only to the allocator's arenas,
// where the resident size keeps it.
namespace ombrel::platform {

// Safe from any thread; takes a moment, so call it off busy queues.
void giveBackFreedMemory();

// Blocks from 1 MiB up are mapped apart and unmapped when freed, for the rest
// of the process. Call it at the start, before other threads.
void mapLargeBlocksApart();

}  // namespace ombrel::platform
