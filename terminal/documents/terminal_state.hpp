#pragma once
// The hub's picture of one attached terminal as headsets see it: size, rows
// as wire runs, default colours, cursor and image layer, plus what changed
// since the last frames went out. `generation` counts full redraws;
// `sequence` restarts at 1 with each and counts the patch frames after it.
// Owned by the hub's actor alone.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/protocol/headset_terminal.pb.h"
#include "terminal/documents/item_decoding.hpp"

namespace pelk_bridge::terminal {

// Standard base64 (RFC 4648, "+" and "/", canonical padding), or none.
std::optional<std::string> decode_base64(std::string_view text);

class TerminalState {
 public:
  explicit TerminalState(std::uint32_t terminal);

  void apply(const model::RenderItem& item);
  // The frames due since the last call: at most a rows frame, then a cursor
  // frame. Clears what it reports.
  std::vector<pelk_proto::generated::Frame> take_frames();
  // A full rows frame and the cursor frame of the current state, for a new
  // viewer; nothing before the first full frame. Changes nothing.
  std::vector<pelk_proto::generated::Frame> snapshot_frames() const;
  pelk_proto::generated::Frame rows_frame(const std::vector<std::uint16_t>& rows, bool full_reset) const;

  void reset_to(std::uint16_t cols, std::uint16_t rows);
  void set_rows(const std::vector<model::RenderRow>& rows);
  void set_image_layer(const std::optional<model::RenderImageLayer>& layer);

  bool pending() const { return full_reset_due_ || cursor_changed_ || image_changed_ || !dirty_.empty(); }
  bool ready() const { return ready_; }
  std::uint32_t terminal() const { return terminal_; }
  std::uint32_t generation() const { return generation_; }
  std::uint32_t sequence() const { return sequence_; }
  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  const std::vector<std::vector<pelk_proto::generated::Run>>& lines() const { return lines_; }
  const pelk_proto::generated::Cursor& cursor() const { return cursor_; }
  std::uint64_t checksum() const;

 private:
  void set_cursor(const model::RenderCursor& cursor);

  std::uint32_t terminal_;
  std::uint16_t cols_ = 0;
  std::uint16_t rows_ = 0;
  std::vector<std::vector<pelk_proto::generated::Run>> lines_;
  std::uint32_t default_fg_ = 0;
  std::uint32_t default_bg_ = 0;
  pelk_proto::generated::Cursor cursor_;
  std::optional<pelk_proto::generated::ImageLayer> image_layer_;
  std::set<std::uint16_t> dirty_;
  std::uint32_t generation_ = 0;
  std::uint32_t sequence_ = 0;
  bool full_reset_due_ = false;
  bool cursor_changed_ = false;
  bool image_changed_ = false;
  bool ready_ = false;
};

}  // namespace pelk_bridge::terminal
