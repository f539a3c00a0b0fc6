#include "service/speech/decoder_thread.hpp"

#include <malloc.h>

#include <mutex>

namespace ombrel::speech {

namespace {

// A decoder's model is blocks of many sizes, up to tens of megabytes. The
// allocator maps big blocks apart, but after the first of them is freed it
// takes blocks up to that size from its heaps instead, where freed decoders
// leave holes that later ones fill only in part: each round of utterances
// kept tens of megabytes more. Blocks from 1 MiB up are always mapped apart
// (and unmapped when freed) from the first decoder on.
void mapLargeBlocksApart() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1 << 20); });
}

}  // namespace

DecoderThread::DecoderThread(const std::string& name)
    : thread_(name, {.descriptor = [] { return -1; }, .serve = [] {}, .timeoutMs = [] { return -1; }}) {
  mapLargeBlocksApart();
}

}  // namespace ombrel::speech
