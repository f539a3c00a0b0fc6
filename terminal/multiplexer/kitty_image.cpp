#include "terminal/multiplexer/kitty_image.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <png.h>
#include <utf8proc.h>
#include <zlib.h>

namespace pelk_tmux::kitty {

namespace {

// Unsigned decimal number with an optional leading "+", at most max.
std::optional<uint64_t> read_number(std::string_view text, uint64_t max)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > max)
            return std::nullopt;
    }
    return value;
}

std::optional<uint32_t> read_u32(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    auto value = read_number(*text, UINT32_MAX);
    if (!value)
        return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::optional<uint16_t> read_u16(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    auto value = read_number(*text, UINT16_MAX);
    if (!value)
        return std::nullopt;
    return static_cast<uint16_t>(*value);
}

bool is(std::optional<std::string_view> value, std::string_view want)
{
    return value && *value == want;
}

bool valid_utf8(std::string_view text)
{
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            --left;
            continue;
        }
        utf8proc_int32_t c;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
        if (n <= 0 || c < 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

constexpr std::array<unsigned char, 16> png_start = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                                                     0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52};

uint32_t big_endian(const std::string& data, size_t offset)
{
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[offset + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

std::optional<std::string_view> Header::field(std::string_view key) const
{
    std::string_view rest = text_;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        size_t eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == key)
            return item.substr(eq + 1);
        if (comma == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(comma + 1);
    }
}

std::optional<uint32_t> Header::id() const
{
    auto id = read_u32(field("i"));
    if (!id || *id == 0)
        return std::nullopt;
    return id;
}

std::optional<std::pair<uint16_t, uint16_t>> Header::virtual_size() const
{
    auto cols = read_u16(field("c"));
    auto rows = read_u16(field("r"));
    if (!cols || !rows || *cols == 0 || *rows == 0)
        return std::nullopt;
    return std::pair{*cols, *rows};
}

std::optional<std::string> decode_base64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)
                return std::nullopt;  // data after padding
            v[k] = base64_value(c);
            if (v[k] < 0)
                return std::nullopt;
        }
        uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out.push_back(static_cast<char>(n >> 16));
        if (padding < 2)
            out.push_back(static_cast<char>(n >> 8 & 0xFF));
        if (padding < 1)
            out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

std::string encode_base64(std::string_view data)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out.push_back(alphabet[n >> 18]);
        out.push_back(alphabet[n >> 12 & 63]);
        out.push_back(alphabet[n >> 6 & 63]);
        out.push_back(alphabet[n & 63]);
    }
    if (size_t left = data.size() - i; left > 0) {
        uint32_t n = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
        out.push_back(alphabet[n >> 18]);
        out.push_back(alphabet[n >> 12 & 63]);
        out.push_back(left == 2 ? alphabet[n >> 6 & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> inflate_zlib(std::string_view data, size_t limit)
{
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return std::nullopt;
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    // The output grows with what really inflates, never straight to limit.
    std::array<char, 65536> chunk;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            return std::nullopt;
        }
        size_t produced = chunk.size() - zs.avail_out;
        if (out.size() + produced > limit) {
            inflateEnd(&zs);
            return std::nullopt;
        }
        out.append(chunk.data(), produced);
        if (rc == Z_OK && produced == 0 && zs.avail_in == 0) {
            inflateEnd(&zs);
            return std::nullopt;  // truncated stream
        }
    }
    inflateEnd(&zs);
    return out;
}

std::optional<std::string> encode_png(const std::string& pixels, uint32_t width, uint32_t height,
                                      int channels)
{
    if (width == 0 || height == 0 || width > INT32_MAX / 4 ||
        pixels.size() != static_cast<size_t>(width) * height * static_cast<size_t>(channels))
        return std::nullopt;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    auto stride = static_cast<png_int_32>(width * static_cast<uint32_t>(channels));
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), stride, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), stride, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

void Images::apply(std::string_view packet)
{
    if (!valid_utf8(packet))
        return;
    size_t semi = packet.find(';');
    std::string_view control = packet.substr(0, semi);
    std::string_view payload = semi == std::string_view::npos ? std::string_view() : packet.substr(semi + 1);
    Header header(control);
    auto id = header.id();
    bool more = is(header.field("m"), "1");
    auto action = header.field("a");

    if (!action) {
        if (id || !header.field("m"))
            transmit(header, payload);
        else
            chunk(payload, more);
        return;
    }
    if (*action == "t" || *action == "T") {
        transmit(header, payload);
        return;
    }
    if (*action == "p" && is(header.field("U"), "1")) {
        auto size = header.virtual_size();
        if (id && size) {
            if (auto it = bitmaps_.find(*id); it != bitmaps_.end())
                it->second.virtual_placement = VirtualSize{size->first, size->second};
        }
        return;
    }
    if (*action == "d") {
        delete_images(header);
        return;
    }
    transfer_.reset();
}

void Images::delete_images(const Header& header)
{
    auto what = header.field("d");
    auto id = header.id();
    if (is(what, "A")) {
        order_.clear();
        placements_.clear();
        transfer_.reset();
        bitmaps_.clear();
        stored_text_ = 0;
    } else if (is(what, "i") && id) {
        if (auto it = bitmaps_.find(*id); it != bitmaps_.end())
            it->second.virtual_placement.reset();
    } else if (is(what, "I") && id) {
        remove(*id);
        if (transfer_ && transfer_->id == *id)
            transfer_.reset();
    }
}

void Images::transmit(const Header& header, std::string_view payload)
{
    transfer_.reset();
    auto medium = header.field("t");
    auto compression = header.field("o");
    if ((medium && *medium != "d") || (compression && *compression != "z"))
        return;

    Transfer t;
    t.compressed = compression.has_value();
    auto format = header.field("f");
    if (!format || *format == "32") {
        t.kind = Transfer::Kind::Raw;
        t.format = Transfer::PixelFormat::Rgba32;
    } else if (*format == "24") {
        t.kind = Transfer::Kind::Raw;
        t.format = Transfer::PixelFormat::Rgb24;
    } else if (*format == "100") {
        if (compression)
            return;
        t.kind = Transfer::Kind::Png;
    } else {
        return;
    }

    if (t.kind == Transfer::Kind::Raw) {
        auto width = read_u32(header.field("s"));
        auto height = read_u32(header.field("v"));
        if (!width || !height || *width == 0 || *height == 0)
            return;
        uint64_t pixels = static_cast<uint64_t>(*width) * *height;
        if (pixels > max_pixels)
            return;
        t.width = *width;
        t.height = *height;
        if (!t.compressed) {
            uint64_t bytes = pixels * (t.format == Transfer::PixelFormat::Rgb24 ? 3 : 4);
            t.limit = static_cast<size_t>(std::min<uint64_t>(4 * ((bytes + 2) / 3), max_raw_transfer_text));
        }
    }

    auto id = header.id();
    if (!id)
        return;
    t.id = *id;
    bool placeholder = is(header.field("U"), "1");
    if (placeholder) {
        if (auto size = header.virtual_size())
            t.virtual_placement = VirtualSize{size->first, size->second};
    }
    t.display = is(header.field("a"), "T") && !placeholder;
    transfer_ = std::move(t);
    chunk(payload, is(header.field("m"), "1"));
}

void Images::chunk(std::string_view payload, bool more)
{
    if (!transfer_)
        return;
    if (transfer_->text.size() + payload.size() > transfer_->limit) {
        transfer_.reset();
        return;
    }
    transfer_->text.append(payload);
    if (more)
        return;
    complete();
}

void Images::complete()
{
    Transfer t = std::move(*transfer_);
    transfer_.reset();
    auto data = decode_base64(t.text);
    if (!data)
        return;

    Bitmap bitmap;
    bitmap.virtual_placement = t.virtual_placement;
    if (t.kind == Transfer::Kind::Png) {
        if (data->size() < 24 || std::memcmp(data->data(), png_start.data(), png_start.size()) != 0)
            return;
        uint32_t width = big_endian(*data, 16);
        uint32_t height = big_endian(*data, 20);
        if (width == 0 || height == 0 || static_cast<uint64_t>(width) * height > max_pixels)
            return;
        bitmap.width = width;
        bitmap.height = height;
        if (t.text.size() > max_image_text)
            return;
        bitmap.png_base64 = std::make_shared<const std::string>(std::move(t.text));
    } else {
        int channels = t.format == Transfer::PixelFormat::Rgb24 ? 3 : 4;
        // Both factors were checked against the pixel limit when the
        // transfer began, so this size is at most 64 MB.
        size_t expected = static_cast<size_t>(t.width) * t.height * static_cast<size_t>(channels);
        if (t.compressed) {
            auto inflated = inflate_zlib(*data, expected);
            if (!inflated)
                return;
            data = std::move(inflated);
        }
        if (data->size() != expected)
            return;
        auto png = encode_png(*data, t.width, t.height, channels);
        if (!png)
            return;
        data.reset();
        std::string text = encode_base64(*png);
        if (text.size() > max_image_text)
            return;
        bitmap.width = t.width;
        bitmap.height = t.height;
        bitmap.png_base64 = std::make_shared<const std::string>(std::move(text));
    }

    store(t.id, std::move(bitmap));
    if (t.pending_placement)
        apply_placement(*t.pending_placement);
}

void Images::store(uint32_t id, Bitmap bitmap)
{
    if (auto it = bitmaps_.find(id); it != bitmaps_.end()) {
        stored_text_ -= it->second.png_base64->size();
        bitmaps_.erase(it);
    }
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    stored_text_ += bitmap.png_base64->size();
    bitmaps_.emplace(id, std::move(bitmap));
    order_.push_back(id);
    while (bitmaps_.size() > max_images || stored_text_ > max_store_text)
        remove(order_.front());
}

void Images::remove(uint32_t id)
{
    if (auto it = bitmaps_.find(id); it != bitmaps_.end()) {
        stored_text_ -= it->second.png_base64->size();
        bitmaps_.erase(it);
    }
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    std::erase_if(placements_, [id](const Placement& p) { return p.image == id; });
}

}  // namespace pelk_tmux::kitty
