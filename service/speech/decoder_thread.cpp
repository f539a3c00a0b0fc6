/*
 * Builds the thread with no descriptor or timeout, leaving it just posted work.
 */
#include "service/speech/decoder_thread.hpp"

namespace ombrel::speech {

DecoderThread::DecoderThread(const std::string& name)
    : thread_(name, {.descriptor = [] { return -1; }, .serve = [] {}, .timeoutMs = [] { return -1; }}) {}

}  // namespace ombrel::speech
