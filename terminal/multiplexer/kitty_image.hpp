// Per-pane store of kitty graphics images: chunked transmissions are
// assembled, checked and kept as PNG text; deletes and placements change it,
// and each rendered screen asks it for its image layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/multiplexer/kitty_placement.hpp"

namespace pelk_tmux::kitty {

// Limits of one pane's store.
inline constexpr size_t max_images = 16;
inline constexpr size_t max_store_text = 0x800000;     // Base64 of all images
inline constexpr size_t max_image_text = 0x800000;     // Base64 of one image
inline constexpr uint64_t max_pixels = 16000000;       // width x height
inline constexpr size_t max_transfer_text = 0x600000;  // Base64 of a transfer
inline constexpr size_t max_raw_transfer_text = 0x1000000;

// The control text of a command: "key=value" items separated by ",".
class Header {
public:
    explicit Header(std::string_view text) : text_(text) {}

    // Value of the first item whose key is exactly key.
    std::optional<std::string_view> field(std::string_view key) const;
    // "i" as a non-zero unsigned 32-bit number.
    std::optional<uint32_t> id() const;
    // "c" and "r", both present, readable and non-zero.
    std::optional<std::pair<uint16_t, uint16_t>> virtual_size() const;

    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

struct VirtualSize {
    uint16_t cols = 0;
    uint16_t rows = 0;
    bool operator==(const VirtualSize&) const = default;
};

struct Bitmap {
    std::shared_ptr<const std::string> png_base64;
    uint32_t width = 0;
    uint32_t height = 0;
    // Set when the image is shown through Unicode placeholders.
    std::optional<VirtualSize> virtual_placement;
};

struct Transfer {
    enum class Kind { Png, Raw };
    enum class PixelFormat { Rgb24, Rgba32 };

    std::string text;  // Base64 received so far
    Kind kind = Kind::Png;
    PixelFormat format = PixelFormat::Rgba32;
    bool compressed = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t id = 0;
    std::optional<VirtualSize> virtual_placement;
    bool display = false;  // a placement line is expected for it
    std::optional<PlacementLine> pending_placement;
    size_t limit = max_transfer_text;  // most Base64 text it may grow to
};

class Images {
public:
    // Carries out one graphics command: the bytes between ESC _ G and ESC \.
    void apply(std::string_view packet);
    // The same for a packet record of the output scanner (its bytes in `data`).
    template <class Packet>
        requires requires(const Packet& p) { std::string_view(p.data); }
    void apply(const Packet& packet)
    {
        apply(std::string_view(packet.data));
    }
    // Drops an image, its id from the order and all its placements.
    void remove(uint32_t id);
    // Applies one "%ombrel-kitty" line of this store's pane.
    void apply_placement(const PlacementLine& line);
    // The same for the control client's own record of the line.
    template <class Line>
        requires requires(const Line& l) { l.keys; l.cell_width; l.alternate; }
    void apply_placement(const Line& line)
    {
        apply_placement(PlacementLine::from(line));
    }

    // The image layer of a rendered screen. Rows is a list of rows of runs
    // whose runs have `text` (UTF-8), `fg` (optional 0xRRGGBB) and
    // `fg_palette` (optional palette index); valid placeholders in the texts
    // are replaced by blanks.
    template <class Rows>
    Layer visible(Rows& rows, size_t row_count, uint16_t columns, ScreenMode mode) const;

    const std::map<uint32_t, Bitmap>& bitmaps() const { return bitmaps_; }
    const std::deque<uint32_t>& order() const { return order_; }
    const std::vector<Placement>& placements() const { return placements_; }
    const std::optional<Transfer>& transfer() const { return transfer_; }
    size_t stored_text() const { return stored_text_; }

    // Builds the layer row by row; used by visible().
    class LayerBuilder {
    public:
        explicit LayerBuilder(const Images& images) : images_(images) {}
        void begin_row(uint16_t row)
        {
            row_ = row;
            column_ = 0;
        }
        // Scans one run; returns its new text when placeholders were taken
        // out of it.
        std::optional<std::string> scan(std::string_view text, std::optional<uint32_t> name);
        Layer finish(size_t row_count, uint16_t columns, ScreenMode mode);

    private:
        void advance(uint32_t width);

        const Images& images_;
        uint16_t row_ = 0;
        uint16_t column_ = 0;
        std::set<uint32_t> in_view_;
        std::vector<Span> spans_;
    };

private:
    void transmit(const Header& header, std::string_view payload);
    void chunk(std::string_view payload, bool more);
    void complete();
    void store(uint32_t id, Bitmap bitmap);
    void delete_images(const Header& header);

    std::deque<uint32_t> order_;
    std::vector<Placement> placements_;
    std::optional<Transfer> transfer_;
    std::map<uint32_t, Bitmap> bitmaps_;
    size_t stored_text_ = 0;
};

// Strict standard Base64 with "=" padding; nothing when the text is not.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view data);

// Inflates zlib data; nothing when it is damaged or inflates past limit.
std::optional<std::string> inflate_zlib(std::string_view data, size_t limit);

// Encodes 8-bit RGB (3 channels) or RGBA (4 channels) pixels as PNG.
std::optional<std::string> encode_png(const std::string& pixels, uint32_t width, uint32_t height,
                                      int channels);

template <class Rows>
Layer Images::visible(Rows& rows, size_t row_count, uint16_t columns, ScreenMode mode) const
{
    LayerBuilder builder(*this);
    size_t index = 0;
    for (auto& row : rows) {
        if (index > UINT16_MAX)
            break;
        builder.begin_row(static_cast<uint16_t>(index));
        for (auto& run : row) {
            std::optional<uint32_t> name;
            if (run.fg_palette)
                name = static_cast<uint32_t>(*run.fg_palette);
            else if (run.fg)
                name = static_cast<uint32_t>(*run.fg);
            if (auto text = builder.scan(run.text, name))
                run.text = std::move(*text);
        }
        ++index;
    }
    return builder.finish(row_count, columns, mode);
}

}  // namespace pelk_tmux::kitty
