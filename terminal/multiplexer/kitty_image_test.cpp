#include "terminal/multiplexer/kitty_image.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

using namespace pelk_tmux::kitty;

namespace {

std::string png_text(uint32_t width, uint32_t height)
{
    std::string pixels(static_cast<size_t>(width) * height * 3, '\x7f');
    return encode_base64(*encode_png(pixels, width, height, 3));
}

std::string packet(const std::string& control, const std::string& payload = "")
{
    return payload.empty() ? control : control + ";" + payload;
}

// A whole PNG sent in three chunks.
void send_png(Images& images, uint32_t id, uint32_t width = 4, uint32_t height = 2)
{
    std::string text = png_text(width, height);
    size_t third = text.size() / 3 / 4 * 4;
    images.apply(packet("a=T,f=100,i=" + std::to_string(id) + ",m=1", text.substr(0, third)));
    images.apply(packet("m=1", text.substr(third, third)));
    images.apply(packet("m=0", text.substr(2 * third)));
}

}  // namespace

TEST(KittyHeader, Fields)
{
    Header h("a=T,i=+7,junk,c=3,r=0,i=9,x==y");
    EXPECT_EQ(h.field("a"), "T");
    EXPECT_EQ(h.field("x"), "=y");
    EXPECT_FALSE(h.field("junk"));
    EXPECT_EQ(h.id(), 7u);  // the first "i"
    EXPECT_FALSE(h.virtual_size());  // r=0
    EXPECT_EQ(Header("c=3,r=2").virtual_size(), (std::pair<uint16_t, uint16_t>{3, 2}));
    for (const char* text : {"i=0", "i=4294967296", "i=x", "i=", "", "i=-1"})
        EXPECT_FALSE(Header(text).id()) << text;
    EXPECT_EQ(Header("i=4294967295").id(), 4294967295u);
    EXPECT_FALSE(Header("c=65536,r=1").virtual_size());
}

TEST(KittyBase64, StrictPadding)
{
    EXPECT_EQ(decode_base64("aGk="), "hi");
    EXPECT_EQ(decode_base64("aGVsbG8h"), "hello!");
    EXPECT_EQ(decode_base64(""), "");
    for (const char* bad : {"aGk", "aG=k", "a===", "aGk=aGk=", "aG k", "aGk*"})
        EXPECT_FALSE(decode_base64(bad)) << bad;
    for (std::string s : {"", "a", "ab", "abc", "abcd"})
        EXPECT_EQ(decode_base64(encode_base64(s)), s);
}

TEST(KittyImages, ChunkedPngIsStoredAfterTheLastChunk)
{
    Images images;
    std::string text = png_text(5, 3);
    images.apply(packet("a=T,f=100,i=7,m=1", text.substr(0, 8)));
    images.apply(packet("m=1", text.substr(8, 8)));
    EXPECT_TRUE(images.bitmaps().empty());
    ASSERT_TRUE(images.transfer());
    images.apply(packet("m=0", text.substr(16)));
    ASSERT_EQ(images.bitmaps().count(7), 1u);
    const Bitmap& b = images.bitmaps().at(7);
    EXPECT_EQ(*b.png_base64, text);
    EXPECT_EQ(b.width, 5u);
    EXPECT_EQ(b.height, 3u);
    EXPECT_FALSE(images.transfer());

    // A chunk that repeats the id starts a new transmission.
    Images other;
    other.apply(packet("a=T,f=100,i=7,m=1", text.substr(0, 8)));
    other.apply(packet("i=7,m=1", text.substr(8, 8)));
    other.apply(packet("m=0", text.substr(16)));
    EXPECT_TRUE(other.bitmaps().empty());
}

TEST(KittyImages, RawPixels)
{
    Images images;
    std::string twelve(12, '\x40');
    images.apply(packet("a=T,f=24,s=2,v=2,i=3", encode_base64(twelve)));
    ASSERT_EQ(images.bitmaps().count(3), 1u);
    auto png = decode_base64(*images.bitmaps().at(3).png_base64);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->substr(1, 3), "PNG");
    EXPECT_EQ(images.bitmaps().at(3).width, 2u);

    images.apply(packet("a=T,f=24,s=2,v=2,i=4", encode_base64(twelve.substr(1))));
    EXPECT_EQ(images.bitmaps().count(4), 0u);

    // RGBA, zlib-compressed; and one whose data inflate too far.
    std::string rgba(2 * 3 * 4, '\x11');
    uLongf size = compressBound(rgba.size());
    std::string z(size, '\0');
    compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(rgba.data()), rgba.size());
    z.resize(size);
    images.apply(packet("a=T,s=2,v=3,o=z,i=5", encode_base64(z)));
    EXPECT_EQ(images.bitmaps().count(5), 1u);
    images.apply(packet("a=T,s=2,v=2,o=z,i=6", encode_base64(z)));
    EXPECT_EQ(images.bitmaps().count(6), 0u);
}

TEST(KittyImages, RefusedTransmissions)
{
    std::string png = png_text(2, 2);
    const char* controls[] = {
        "a=T,f=100,o=z,i=1",    // PNG cannot be compressed
        "a=T,f=100,t=f,i=1",    // not direct data
        "a=T,f=100",            // no id
        "a=T,f=99,i=1",         // unknown format
        "a=T,f=24,s=2,i=1",     // raw without height
        "a=T,f=24,s=0,v=2,i=1", // zero width
        "a=T,f=32,s=4001,v=4000,i=1",  // over the pixel limit
        "a=T,f=32,s=65536,v=65536,i=1",
    };
    for (const char* control : controls) {
        Images images;
        images.apply(packet(control, png));
        EXPECT_TRUE(images.bitmaps().empty()) << control;
        EXPECT_FALSE(images.transfer()) << control;
    }
    // PNG whose header announces too many pixels, or is not a PNG.
    std::string big = *decode_base64(png);
    big[16] = 0x7f;
    Images images;
    images.apply(packet("a=T,f=100,i=1", encode_base64(big)));
    images.apply(packet("a=T,f=100,i=2", encode_base64("not a png at all, really not")));
    images.apply(packet("a=T,f=100,i=3", png.substr(0, png.size() - 1)));  // broken Base64
    images.apply(std::string("a=T,f=100,i=4;") + "\xff\xfe");               // not UTF-8
    EXPECT_TRUE(images.bitmaps().empty());
}

TEST(KittyImages, TransferLimits)
{
    Images images;
    // Uncompressed raw data may not exceed what the declared size needs.
    images.apply(packet("a=T,f=24,s=1,v=1,i=1,m=1", "AAAA"));
    images.apply(packet("m=0", "AAAA"));
    EXPECT_TRUE(images.bitmaps().empty());
    EXPECT_FALSE(images.transfer());

    // A PNG transfer stops at 6 MiB of text.
    images.apply(packet("a=T,f=100,i=2,m=1", std::string(max_transfer_text - 4, 'A')));
    ASSERT_TRUE(images.transfer());
    images.apply(packet("m=1", "AAAAAAAA"));
    EXPECT_FALSE(images.transfer());
}

TEST(KittyImages, EvictionAndDeletes)
{
    Images images;
    for (uint32_t id = 1; id <= 16; ++id)
        send_png(images, id);
    ASSERT_EQ(images.bitmaps().size(), 16u);
    images.apply_placement({0, 0, 0, 10, 20, false, "a=p,i=1"});
    images.apply_placement({0, 0, 0, 10, 20, false, "a=p,i=2"});
    ASSERT_EQ(images.placements().size(), 2u);
    // Storing image 1 again moves it to the back: image 2 goes first.
    send_png(images, 1);
    send_png(images, 17);
    EXPECT_EQ(images.bitmaps().size(), 16u);
    EXPECT_EQ(images.bitmaps().count(2), 0u);
    EXPECT_EQ(images.bitmaps().count(1), 1u);
    ASSERT_EQ(images.placements().size(), 1u);
    EXPECT_EQ(images.placements()[0].image, 1u);
    EXPECT_EQ(images.order().back(), 17u);

    images.apply(packet("a=d,d=I,i=1"));
    EXPECT_EQ(images.bitmaps().count(1), 0u);
    EXPECT_TRUE(images.placements().empty());

    images.apply(packet("a=T,f=100,U=1,c=2,r=1,i=5", png_text(4, 2)));
    ASSERT_TRUE(images.bitmaps().at(5).virtual_placement);
    images.apply(packet("a=d,d=i,i=5"));
    EXPECT_EQ(images.bitmaps().count(5), 1u);
    EXPECT_FALSE(images.bitmaps().at(5).virtual_placement);
    images.apply(packet("a=p,U=1,i=5,c=3,r=4"));
    EXPECT_EQ(images.bitmaps().at(5).virtual_placement, (VirtualSize{3, 4}));

    images.apply(packet("a=d,d=A"));
    EXPECT_TRUE(images.bitmaps().empty());
    EXPECT_TRUE(images.order().empty());
    EXPECT_EQ(images.stored_text(), 0u);
}

TEST(KittyImages, StoreTextLimitEvicts)
{
    Images images;
    // Two large raw images that compress badly add up past 8 MiB of text.
    std::string noise(1100 * 1000 * 3, '\0');
    uint32_t x = 1;
    for (char& c : noise) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    std::string text = encode_base64(*encode_png(noise, 1100, 1000, 3));
    ASSERT_GT(text.size() * 2, max_store_text);
    ASSERT_LT(text.size(), max_transfer_text);
    images.apply(packet("a=T,f=100,i=1", text));
    images.apply(packet("a=T,f=100,i=2", text));
    EXPECT_EQ(images.bitmaps().size(), 1u);
    EXPECT_EQ(images.bitmaps().count(2), 1u);
    EXPECT_LE(images.stored_text(), max_store_text);
}

TEST(KittyImages, QueryInTheMiddleDropsTheTransfer)
{
    Images images;
    std::string text = png_text(2, 2);
    images.apply(packet("a=T,f=100,i=7,m=1", text.substr(0, 8)));
    images.apply(packet("a=q,i=9", "AAAA"));
    EXPECT_FALSE(images.transfer());
    images.apply(packet("m=0", text.substr(8)));
    EXPECT_TRUE(images.bitmaps().empty());
}
