#pragma once
// Tests: an in-process headset of the hub that decodes the frames of its
// queue, keeps every terminal's screen as the rows frames build it, and
// checks each checksum against that screen.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "terminal/protocol/frame_codec.hpp"
#include "terminal/hub/hub.hpp"
#include "terminal/protocol/rows_checksum.hpp"
#include "tests/support/eventually.hpp"

namespace pelk_bridge::fake {

namespace gen = pelk_proto::generated;

struct Headset {
  hub::Joined joined;
  std::vector<pelk_proto::framing::DecodedFrame> frames;  // every frame read, in order
  std::vector<hub::SharedFrame> bytes;
  std::map<std::uint32_t, std::vector<std::vector<gen::Run>>> screens;
  int checksums_matched = 0;
  int checksums_failed = 0;

  explicit Headset(hub::Joined j) : joined(std::move(j)) {}

  void send(gen::Frame frame) { joined.sender.send(std::move(frame)); }
  void attach(std::uint32_t terminal) {
    gen::Frame f;
    f.mutable_attach_terminal()->set_terminal(terminal);
    send(f);
  }

  void take(const hub::SharedFrame& frame) {
    auto decoded = pelk_proto::framing::decode_frame(*frame);
    ASSERT_TRUE(decoded) << decoded.error().message();
    const auto& f = decoded.value().frame;
    if (f.has_rows()) {
      auto& screen = screens[f.rows().terminal()];
      if (f.rows().full_reset()) screen.assign(f.rows().rows(), {});
      for (const auto& row : f.rows().dirty()) {
        if (row.index() >= screen.size()) screen.resize(row.index() + 1);
        screen[row.index()].assign(row.runs().begin(), row.runs().end());
      }
    } else if (f.has_checksum()) {
      auto it = screens.find(f.checksum().terminal());
      if (it != screens.end()) {
        if (pelk_proto::checksum::rows_checksum(it->second) == f.checksum().fnv1a()) ++checksums_matched;
        else ++checksums_failed;
      }
    }
    bytes.push_back(frame);
    frames.push_back(std::move(decoded.value()));
  }

  // Reads frames until one satisfies `match`; every frame read is kept.
  std::optional<gen::Frame> wait(const std::function<bool(const gen::Frame&)>& match,
                                 std::chrono::milliseconds limit = ombrel::testing::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = joined.queue->pop_for(std::chrono::milliseconds(20));
      if (!frame) {
        if (joined.queue->ended()) return std::nullopt;
        continue;
      }
      take(*frame);
      if (match(frames.back().frame)) return frames.back().frame;
    }
    return std::nullopt;
  }
  std::optional<gen::Frame> wait_kind(gen::Frame::PayloadCase kind,
                                      std::chrono::milliseconds limit = ombrel::testing::kPatience) {
    return wait([kind](const gen::Frame& f) { return f.payload_case() == kind; }, limit);
  }
  // Drains what is there now.
  void drain() {
    while (auto frame = joined.queue->try_pop()) take(*frame);
  }

  std::string row_text(std::uint32_t terminal, std::size_t row) {
    std::string out;
    auto it = screens.find(terminal);
    if (it == screens.end() || row >= it->second.size()) return out;
    for (const auto& run : it->second[row]) out += run.text();
    return out;
  }
};

inline std::uint32_t terminal_wire_id(const gen::Topology& topology, const std::string& backend_id) {
  for (const auto& t : topology.terminals())
    if (t.backend_id() == backend_id) return t.id();
  return 0;
}

}  // namespace pelk_bridge::fake
