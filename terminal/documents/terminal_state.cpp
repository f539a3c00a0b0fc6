#include "terminal/documents/terminal_state.hpp"

#include <google/protobuf/util/message_differencer.h>

#include "terminal/documents/cells.hpp"
#include "terminal/protocol/rows_checksum.hpp"

namespace pelk_bridge::terminal {

namespace gen = pelk_proto::generated;

std::optional<std::string> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(triple >> 16));
    if (padding < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(triple & 0xFF));
    // Canonical: the bits under the padding are zero.
    if (padding == 1 && (v[2] & 0x03) != 0) return std::nullopt;
    if (padding == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
  }
  return out;
}

TerminalState::TerminalState(std::uint32_t terminal) : terminal_(terminal) { cursor_.set_terminal(terminal); }

void TerminalState::set_cursor(const model::RenderCursor& c) {
  gen::Cursor next;
  next.set_terminal(terminal_);
  next.set_row(c.y);
  next.set_col(c.x);
  next.set_shape(static_cast<int>(c.style));
  next.set_visible(c.visible);
  next.set_blink(c.blink);
  if (next.row() != cursor_.row() || next.col() != cursor_.col() || next.shape() != cursor_.shape() ||
      next.visible() != cursor_.visible() || next.blink() != cursor_.blink() || next.terminal() != cursor_.terminal()) {
    cursor_ = next;
    cursor_changed_ = true;
  }
}

void TerminalState::apply(const model::RenderItem& item) {
  if (auto* snap = std::get_if<model::RenderItem::Snapshot>(&item.value)) {
    if (auto fg = cells::read_colour(snap->default_fg)) default_fg_ = *fg;
    if (auto bg = cells::read_colour(snap->default_bg)) default_bg_ = *bg;
    reset_to(snap->size.cols, snap->size.rows);
    set_rows(snap->rows);
    set_image_layer(snap->image_layer);
    set_cursor(snap->cursor);
    ready_ = true;
    return;
  }
  auto* patch = std::get_if<model::RenderItem::Patch>(&item.value);
  if (!patch || !ready_) return;  // scroll positions are not shown
  bool colours = false;
  if (patch->default_fg)
    if (auto fg = cells::read_colour(*patch->default_fg); fg && *fg != default_fg_) {
      default_fg_ = *fg;
      colours = true;
    }
  if (patch->default_bg)
    if (auto bg = cells::read_colour(*patch->default_bg); bg && *bg != default_bg_) {
      default_bg_ = *bg;
      colours = true;
    }
  if (patch->size) {
    reset_to(patch->size->cols, patch->size->rows);
  } else if (patch->full_reset) {
    reset_to(cols_, rows_);
  } else if (colours) {
    full_reset_due_ = true;
    dirty_.clear();
  }
  set_rows(patch->rows);
  set_image_layer(patch->image_layer);
  set_cursor(patch->cursor);
}

void TerminalState::reset_to(std::uint16_t cols, std::uint16_t rows) {
  cols_ = cols;
  rows_ = rows;
  lines_.assign(rows, {});
  dirty_.clear();
  full_reset_due_ = true;
  image_layer_.reset();
  image_changed_ = false;
}

void TerminalState::set_rows(const std::vector<model::RenderRow>& rows) {
  for (const auto& row : rows) {
    if (row.row >= lines_.size()) continue;
    lines_[row.row] = cells::wire_runs(row.runs, cols_);
    if (!full_reset_due_) dirty_.insert(row.row);
  }
}

void TerminalState::set_image_layer(const std::optional<model::RenderImageLayer>& layer) {
  if (!layer) return;
  gen::ImageLayer next;
  for (const auto& image : layer->images) {
    auto png = decode_base64(image.png_base64);
    if (!png) continue;
    auto* out = next.add_images();
    out->set_id(image.id);
    out->set_cols(image.cols);
    out->set_rows(image.rows);
    out->set_png(std::move(*png));
  }
  for (const auto& span : layer->spans) {
    auto* out = next.add_spans();
    out->set_image(span.image);
    out->set_row(span.row);
    out->set_col(span.col);
    out->set_image_row(span.image_row);
    out->set_image_col(span.image_col);
    out->set_count(span.count);
  }
  if (image_layer_ && google::protobuf::util::MessageDifferencer::Equals(*image_layer_, next)) return;
  image_layer_ = std::move(next);
  image_changed_ = true;
}

gen::Frame TerminalState::rows_frame(const std::vector<std::uint16_t>& rows, bool full_reset) const {
  gen::Frame frame;
  auto* out = frame.mutable_rows();
  out->set_terminal(terminal_);
  out->set_generation(generation_);
  out->set_sequence(sequence_);
  out->set_cols(cols_);
  out->set_rows(rows_);
  out->mutable_dirty()->Reserve(static_cast<int>(rows.size()));
  for (auto index : rows) {
    auto* row = out->add_dirty();
    row->set_index(index);
    if (index < lines_.size()) {
      const auto& runs = lines_[index];
      row->mutable_runs()->Reserve(static_cast<int>(runs.size()));
      for (const auto& run : runs) *row->add_runs() = run;
    }
  }
  out->set_full_reset(full_reset);
  out->set_default_fg(default_fg_);
  out->set_default_bg(default_bg_);
  if ((full_reset || image_changed_) && image_layer_) *out->mutable_image_layer() = *image_layer_;
  return frame;
}

std::vector<gen::Frame> TerminalState::take_frames() {
  std::vector<gen::Frame> frames;
  if (full_reset_due_) {
    ++generation_;
    sequence_ = 1;
    full_reset_due_ = false;
    dirty_.clear();
    std::vector<std::uint16_t> all(rows_);
    for (std::uint16_t i = 0; i < rows_; ++i) all[i] = i;
    frames.push_back(rows_frame(all, true));
  } else if (!dirty_.empty() || image_changed_) {
    ++sequence_;
    std::vector<std::uint16_t> rows(dirty_.begin(), dirty_.end());
    dirty_.clear();
    frames.push_back(rows_frame(rows, false));
  }
  image_changed_ = false;
  if (cursor_changed_) {
    cursor_changed_ = false;
    gen::Frame frame;
    *frame.mutable_cursor() = cursor_;
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::vector<gen::Frame> TerminalState::snapshot_frames() const {
  std::vector<gen::Frame> frames;
  if (!ready_ || generation_ == 0) return frames;
  std::vector<std::uint16_t> all(rows_);
  for (std::uint16_t i = 0; i < rows_; ++i) all[i] = i;
  frames.push_back(rows_frame(all, true));
  gen::Frame cursor;
  *cursor.mutable_cursor() = cursor_;
  frames.push_back(std::move(cursor));
  return frames;
}

std::uint64_t TerminalState::checksum() const { return pelk_proto::checksum::rows_checksum(lines_); }

}  // namespace pelk_bridge::terminal
