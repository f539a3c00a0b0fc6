// Fuzzes the reading of a relay connection: its first bytes (a pairing request
// or the link token) and then relay frames, as the headset would send them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/links/link_pairing.hpp"
#include "service/links/link_relay.hpp"
#include "service/links/relay_wire.hpp"

using namespace ombrel::links;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> token(32, 0x5a);
  std::span<const uint8_t> bytes(data, size);
  auto opening = relay::readOpening(bytes, token, pairingBodyLimit);
  if (opening.used > bytes.size()) std::abort();
  if (opening.kind == relay::Opening::pairing &&
      (opening.body.empty() || opening.body.size() > pairingBodyLimit || opening.body.data() + opening.body.size() > data + size))
    std::abort();
  if (opening.kind != relay::Opening::token) return 0;
  bytes = bytes.subspan(opening.used);
  std::vector<uint8_t> echoed;
  while (true) {
    relay::Frame frame;
    size_t used = 0;
    auto read = relay::readFrame(bytes, relay::maxFramePayload, frame, used);
    if (read != relay::FrameRead::frame) break;
    if (used != relay::frameHeaderSize + frame.payload.size() || used > bytes.size() || frame.payload.size() > relay::maxFramePayload)
      std::abort();
    // What is read is written back the same.
    echoed.clear();
    relay::appendFrame(echoed, frame.type, frame.channel, frame.payload);
    if (echoed.size() != used || !std::equal(echoed.begin(), echoed.end(), bytes.begin())) std::abort();
    bytes = bytes.subspan(used);
  }
  return 0;
}
