// Headset terminal frames and messages: golden bytes, the decode checks and
// their order, the LZ4 rule, and a randomised round trip of every arm.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include <google/protobuf/util/message_differencer.h>
#include <lz4.h>

#include "terminal/protocol/frame_codec.hpp"
#include "terminal/protocol/message_codec.hpp"
#include "terminal/protocol/rows_checksum.hpp"

namespace {

using namespace pelk_proto;
using namespace pelk_proto::generated;
using framing::FramingError;
using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
  Bytes out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

Bytes bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

template <class M>
Bytes encoded(const M& m) {
  return bytesOf(codec::encode_message(m));
}

// A frame by hand: header fields and a body.
Bytes rawFrame(std::uint8_t kind, std::uint8_t flags, std::uint16_t version, const Bytes& body,
               std::uint32_t terminal = 0, std::uint32_t sequence = 0) {
  framing::Header h;
  h.length = static_cast<std::uint32_t>(body.size());
  h.kind = kind;
  h.flags = flags;
  h.version = version;
  h.terminal = terminal;
  h.sequence = sequence;
  Bytes out;
  h.write(out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes lz4Body(const Bytes& raw, std::uint32_t announced) {
  Bytes out(4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(announced >> (8 * i));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(out.data() + 4),
                                     static_cast<int>(raw.size()), static_cast<int>(out.size() - 4));
  out.resize(4 + static_cast<std::size_t>(n));
  return out;
}

bool sameMessage(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

Frame byeFrame(std::size_t reasonLength) {
  Frame f;
  f.mutable_bye()->set_reason(std::string(reasonLength, 'x'));
  return f;
}

// ---------------------------------------------------------------------------
// Messages

TEST(HeadsetMessages, GoldenEncodings) {
  Resize resize;
  EXPECT_TRUE(encoded(resize).empty());
  auto decodedResize = codec::decode_message<Resize>({});
  ASSERT_TRUE(decodedResize);
  EXPECT_TRUE(sameMessage(*decodedResize, Resize()));

  Cursor cursor;
  cursor.set_terminal(1);
  cursor.set_visible(true);
  cursor.set_shape(0);
  cursor.set_blink(false);
  EXPECT_EQ(encoded(cursor), hex("08 01 20 01"));

  LayoutNode viewport;
  viewport.set_kind(3);
  viewport.add_widths(0.5f);
  viewport.add_widths(0.25f);
  EXPECT_EQ(encoded(viewport), hex("08 03 32 08 00 00 00 3F 00 00 80 3E"));
  auto unpacked = codec::decode_message<LayoutNode>(hex("08 03 35 00 00 00 3F 35 00 00 80 3E"));
  ASSERT_TRUE(unpacked);
  EXPECT_TRUE(sameMessage(*unpacked, viewport));
  // Packed and single values mixed append in order.
  auto mixed = codec::decode_message<LayoutNode>(hex("08 03 35 00 00 00 3F 32 04 00 00 80 3E"));
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(sameMessage(*mixed, viewport));

  MouseEvent wheel;
  wheel.set_action(3);
  wheel.set_dy(-1);
  EXPECT_EQ(encoded(wheel), hex("08 03 38 01"));
  MouseEvent right;
  right.set_dx(1);
  EXPECT_EQ(encoded(right), hex("30 02"));

  Input withMouse;
  withMouse.set_terminal(2);
  withMouse.mutable_mouse();
  Bytes a = encoded(withMouse);
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(Bytes(a.end() - 2, a.end()), hex("2A 00"));
  Input withoutMouse;
  withoutMouse.set_terminal(2);
  EXPECT_EQ(encoded(withoutMouse), hex("08 02"));
  auto back = codec::decode_message<Input>(a);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->has_mouse());
  EXPECT_FALSE(sameMessage(*back, withoutMouse));
}

TEST(HeadsetMessages, FloatZerosAndNaN) {
  LayoutNode split;
  split.set_kind(0);
  split.set_ratio(-0.0f);
  EXPECT_TRUE(encoded(split).empty());  // both zeros are defaults
  EXPECT_EQ(codec::encoded_length(split), 0u);
  split.set_ratio(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(encoded(split).size(), 5u);  // a NaN is written

  // Inside a topology frame too, deep in the tree.
  Frame f;
  LayoutNode* node = f.mutable_topology()->add_screens()->mutable_layout();
  node->set_ratio(0.5f);
  node->add_children()->set_ratio(-0.0f);
  Frame plus = f;
  plus.mutable_topology()->mutable_screens(0)->mutable_layout()->mutable_children(0)->set_ratio(0.0f);
  EXPECT_EQ(framing::encode_frame(f, 0, 0), framing::encode_frame(plus, 0, 0));
  // The caller's frame is left alone.
  EXPECT_TRUE(std::signbit(f.topology().screens(0).layout().children(0).ratio()));
}

TEST(HeadsetMessages, IntegerEdges) {
  generated::Run run;
  run.set_underline(-1);
  Bytes bytes = encoded(run);
  EXPECT_EQ(bytes, hex("28 FF FF FF FF FF FF FF FF FF 01"));
  auto back = codec::decode_message<generated::Run>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->underline(), -1);

  // A uint32 given a varint above 2^32-1 keeps the low 32 bits.
  auto wide = codec::decode_message<Resize>(hex("10 81 80 80 80 10"));  // 2^32 * 1 + 1
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->cols(), 1u);
  // A bool is true for any non-zero varint.
  auto flag = codec::decode_message<Cursor>(hex("20 02"));
  ASSERT_TRUE(flag);
  EXPECT_TRUE(flag->visible());
  // A singular scalar repeated keeps its last value.
  auto last = codec::decode_message<Resize>(hex("10 05 10 07"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->cols(), 7u);
}

TEST(HeadsetMessages, UnknownFieldsAreDroppedNotReEmitted) {
  // Hello{client "q"} with an extra varint field 9, an extra group 10 and an
  // extra length-delimited field 11.
  Bytes bytes = hex("0A 01 71 48 05 53 08 01 54 5A 02 61 62");
  auto hello = codec::decode_message<Hello>(bytes);
  ASSERT_TRUE(hello) << hello.error().text();
  EXPECT_EQ(hello->client(), "q");
  EXPECT_EQ(encoded(*hello), hex("0A 01 71"));

  // The same through a frame, where unknown fields hide in a nested message.
  Bytes body = hex("0A 05 0A 01 71 48 05 A0 01 02");  // + Frame field 20 (unknown)
  auto decoded = framing::decode_frame(rawFrame(1, 0, 1, body));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->frame.hello().client(), "q");
  EXPECT_EQ(bytesOf(decoded->frame.SerializeAsString()), hex("0A 03 0A 01 71"));
}

TEST(HeadsetMessages, MalformedEncodings) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"varint ends early", hex("08 80"), "failed to decode message: Cursor.terminal: buffer underflow"},
      {"varint of eleven bytes", hex("08 80 80 80 80 80 80 80 80 80 80 01"),
       "failed to decode message: Cursor.terminal: invalid varint"},
      {"tenth byte above one", hex("08 80 80 80 80 80 80 80 80 80 02"),
       "failed to decode message: Cursor.terminal: invalid varint"},
      {"field number zero", hex("00 01"), "failed to decode message: invalid tag value: 0"},
      {"wire type 6", hex("0E"), "failed to decode message: invalid wire type value: 6"},
      {"key above 32 bits", hex("F8 FF FF FF FF 01 00"), "failed to decode message: invalid key value: 68719476728"},
      {"wrong wire type", hex("0D 00 00 00 00"),
       "failed to decode message: Cursor.terminal: invalid wire type: 5 (expected 0)"},
      {"stray end group", hex("0C"), "failed to decode message: unexpected end group tag"},
      {"unterminated group", hex("53 08 01"), "failed to decode message: buffer underflow"},
      {"group ended by another number", hex("53 5C"), "failed to decode message: unexpected end group tag"},
  };
  for (const auto& c : cases) {
    auto result = codec::decode_message<Cursor>(c.bytes);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.text) << c.name;
  }
  // A length running past its enclosing message.
  auto nested = codec::decode_message<Input>(hex("22 02 0A 05"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "failed to decode message: KeyPress.key: Input.keys: buffer underflow");
  auto packed = codec::decode_message<LayoutNode>(hex("32 03 00 00 00"));
  ASSERT_FALSE(packed);
}

// ---------------------------------------------------------------------------
// Frames

TEST(HeadsetFrames, HeaderLayoutAndRouting) {
  Frame f;
  f.mutable_cursor()->set_terminal(1);
  f.mutable_cursor()->set_visible(true);
  EXPECT_EQ(framing::routing_ids(f), (framing::RoutingIds{1, 0}));
  Bytes bytes = framing::encode_routed_frame(f);
  // length 6, kind 5, flags 0, version 1, terminal 1, sequence 0, then
  // field 5 of Frame holding the four cursor bytes.
  EXPECT_EQ(bytes, hex("06 00 00 00 05 00 01 00 01 00 00 00 00 00 00 00 2A 04 08 01 20 01"));

  Frame rows;
  rows.mutable_rows()->set_terminal(7);
  rows.mutable_rows()->set_sequence(9);
  EXPECT_EQ(framing::routing_ids(rows), (framing::RoutingIds{7, 9}));
  Frame sum;
  sum.mutable_checksum()->set_terminal(3);
  sum.mutable_checksum()->set_sequence(4);
  EXPECT_EQ(framing::routing_ids(sum), (framing::RoutingIds{3, 4}));
  Frame attach;
  attach.mutable_attach_state()->set_terminal(5);
  EXPECT_EQ(framing::routing_ids(attach), (framing::RoutingIds{5, 0}));
  Frame ping;
  ping.mutable_ping()->set_nonce(1);
  EXPECT_EQ(framing::routing_ids(ping), (framing::RoutingIds{0, 0}));
  Frame attachTerminal;
  attachTerminal.mutable_attach_terminal()->set_terminal(5);
  EXPECT_EQ(framing::routing_ids(attachTerminal), (framing::RoutingIds{0, 0}));
}

TEST(HeadsetFrames, CompressionStartsAt256Bytes) {
  std::size_t length255 = 0;
  for (std::size_t n = 200; n < 300; ++n)
    if (byeFrame(n).ByteSizeLong() == 255) length255 = n;
  ASSERT_NE(length255, 0u);
  const Frame at255 = byeFrame(length255);
  const Frame at256 = byeFrame(length255 + 1);
  ASSERT_EQ(at256.ByteSizeLong(), 256u);

  Bytes raw = framing::encode_frame(at255, 0, 0);
  auto h = framing::Header::read(raw.data());
  EXPECT_EQ(h.flags, 0);
  EXPECT_EQ(h.length, 255u);
  EXPECT_EQ(h.kind, 17);
  EXPECT_EQ(raw.size(), 16u + 255u);

  Bytes packed = framing::encode_frame(at256, 0, 0);
  h = framing::Header::read(packed.data());
  EXPECT_EQ(h.flags, 1);
  EXPECT_EQ(h.length, packed.size() - 16);
  EXPECT_EQ(Bytes(packed.begin() + 16, packed.begin() + 20), hex("00 01 00 00"));  // prefix 256

  for (const Frame* f : {&at255, &at256}) {
    auto d = framing::decode_frame(framing::encode_frame(*f, 0, 0));
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_TRUE(sameMessage(d->frame, *f));
  }

  // Compressed even when the block is no smaller than the input.
  Frame noisy;
  std::mt19937 rng(7);
  std::string text;
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>(0x21 + rng() % 90));
  noisy.mutable_bye()->set_reason(text);
  Bytes n = framing::encode_frame(noisy, 0, 0);
  EXPECT_EQ(n[5], 1);
  EXPECT_GT(n.size(), 16u + noisy.ByteSizeLong());
}

TEST(HeadsetFrames, DecodeChecksInOrder) {
  Frame cursorFrame;
  cursorFrame.mutable_cursor()->set_terminal(1);
  const Bytes cursorBody = bytesOf(cursorFrame.SerializeAsString());

  struct Case {
    const char* name;
    Bytes bytes;
    FramingError::Variant variant;
    std::string text;
  };
  Bytes header100 = rawFrame(4, 0, 1, Bytes(100, 0));
  header100.resize(50);
  const std::vector<Case> cases = {
      {"15 bytes", Bytes(15, 0), FramingError::Variant::Short, "buffer too short: need 16 bytes, have 15"},
      {"kind 0", rawFrame(0, 0, 1, {}), FramingError::Variant::Kind, "unknown payload kind 0"},
      {"kind 20 with a wrong version", rawFrame(20, 0, 7, {}), FramingError::Variant::Kind,
       "unknown payload kind 20"},
      {"version 2", rawFrame(4, 0, 2, {}), FramingError::Variant::Version, "unsupported protocol version 2"},
      {"body cut short", header100, FramingError::Variant::Short, "buffer too short: need 116 bytes, have 50"},
      {"compressed length 3", rawFrame(4, 1, 1, hex("00 00 00")), FramingError::Variant::Short,
       "buffer too short: need 4 bytes, have 3"},
      {"compressed, empty block", rawFrame(4, 1, 1, hex("10 00 00 00")), FramingError::Variant::Lz4, ""},
      {"block expanding past its prefix", rawFrame(5, 1, 1, lz4Body(cursorBody, 3)), FramingError::Variant::Lz4, ""},
      {"announced size over 4 MiB", rawFrame(5, 1, 1, hex("01 00 40 00 00")), FramingError::Variant::Lz4,
       "lz4: announced size 4194305 exceeds the limit of 4194304 bytes"},
      {"empty raw body", rawFrame(3, 0, 1, {}), FramingError::Variant::KindMismatch,
       "header kind 3 does not match payload kind 0"},
      {"cursor under a rows header", rawFrame(4, 0, 1, cursorBody), FramingError::Variant::KindMismatch,
       "header kind 4 does not match payload kind 5"},
      {"arm that is not length-delimited", rawFrame(5, 0, 1, hex("28 01")), FramingError::Variant::Decode,
       "protobuf: failed to decode message: Frame.payload: invalid wire type: 0 (expected 2)"},
  };
  for (const auto& c : cases) {
    auto result = framing::decode_frame(c.bytes);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().variant(), c.variant) << c.name << ": " << result.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().message(), c.text) << c.name;
    }
    EXPECT_EQ(result.error().cause() != nullptr, c.variant == FramingError::Variant::Decode) << c.name;
  }
  auto shortError = framing::decode_frame(Bytes(15, 0));
  EXPECT_EQ(shortError.error().need(), 16u);
  EXPECT_EQ(shortError.error().have(), 15u);
}

TEST(HeadsetFrames, LenientParts) {
  Frame f;
  f.mutable_cursor()->set_terminal(1);
  Bytes body = bytesOf(f.SerializeAsString());

  // Flag bits 1-7 change nothing on a raw frame; trailing bytes are ignored.
  Bytes flagged = rawFrame(5, 0xFE, 1, body, 1, 0);
  flagged.insert(flagged.end(), {1, 2, 3});
  auto d = framing::decode_frame(flagged);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->frame.cursor().terminal(), 1u);
  EXPECT_EQ(d->header.flags, 0xFE);
  EXPECT_EQ(d->header.terminal, 1u);

  // A block that expands to fewer bytes than announced is read from what it
  // produced.
  auto shortBlock = framing::decode_frame(rawFrame(5, 1, 1, lz4Body(body, 1000)));
  ASSERT_TRUE(shortBlock) << shortBlock.error().message();
  EXPECT_EQ(shortBlock->frame.cursor().terminal(), 1u);

  // The last arm decides; the same arm twice merges.
  Bytes twoArms = hex("2A 02 08 01 22 02 08 09");  // cursor{1} then rows{terminal 9}
  auto last = framing::decode_frame(rawFrame(4, 0, 1, twoArms));
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->frame.rows().terminal(), 9u);
  Bytes sameArm = hex("2A 02 08 01 2A 02 20 01");  // cursor{terminal 1} + cursor{visible}
  auto merged = framing::decode_frame(rawFrame(5, 0, 1, sameArm));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->frame.cursor().terminal(), 1u);
  EXPECT_TRUE(merged->frame.cursor().visible());

  // A frame without a payload encodes to an empty body with kind 0, which
  // decoding refuses.
  Bytes empty = framing::encode_frame(Frame(), 0, 0);
  EXPECT_EQ(empty, rawFrame(0, 0, 1, {}));
  EXPECT_FALSE(framing::decode_frame(empty));
}

TEST(HeadsetFrames, ErrorPathNamesEveryLevel) {
  // A run text with the byte FF inside Rows.
  Frame f;
  f.mutable_rows()->set_terminal(1);
  f.mutable_rows()->add_dirty()->add_runs()->set_text("ok\xff");
  // Neither encoding nor refusing malformed UTF-8 writes anything to stderr.
  testing::internal::CaptureStderr();
  Bytes bytes = framing::encode_frame(f, 1, 0);
  auto d = framing::decode_frame(bytes);
  Frame viaProtobuf;
  EXPECT_FALSE(viaProtobuf.ParseFromArray(bytes.data() + 16, static_cast<int>(bytes.size() - 16)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(d);
  ASSERT_EQ(d.error().variant(), FramingError::Variant::Decode);
  const auto& path = d.error().cause()->path;
  ASSERT_EQ(path.size(), 4u);
  EXPECT_EQ(path[0], std::make_pair(std::string("Run"), std::string("text")));
  EXPECT_EQ(path[3], std::make_pair(std::string("Frame"), std::string("payload")));
  EXPECT_EQ(d.error().message(),
            "protobuf: failed to decode message: Run.text: Row.runs: Rows.dirty: Frame.payload: "
            "invalid string value: data is not UTF-8 encoded");

  Frame tab;
  tab.mutable_topology()->add_screens()->add_panes()->add_tabs()->set_title("\xff");
  EXPECT_FALSE(framing::decode_frame(framing::encode_frame(tab, 0, 0)));
  Frame image;
  image.mutable_rows()->mutable_image_layer()->add_images()->set_png("\xff\xd8");
  auto png = framing::decode_frame(framing::encode_frame(image, 0, 0));
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(png->frame.rows().image_layer().images(0).png(), "\xff\xd8");
}

Frame deepTopology(int levels) {
  Frame f;
  LayoutNode* node = f.mutable_topology()->add_screens()->mutable_layout();
  for (int i = 1; i < levels; ++i) {
    node->set_kind(0);
    node = node->add_children();
  }
  node->set_kind(1);
  node->set_pane(1);
  return f;
}

TEST(HeadsetFrames, NestingBudget) {
  auto ok = framing::decode_frame(framing::encode_frame(deepTopology(98), 0, 0));
  ASSERT_TRUE(ok) << ok.error().message();
  auto tooDeep = framing::decode_frame(framing::encode_frame(deepTopology(99), 0, 0));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().variant(), FramingError::Variant::Decode);
  EXPECT_NE(tooDeep.error().message().find("recursion limit reached"), std::string::npos);
  // An unknown field in a message read at budget 0 fails as well.
  Frame withUnknown = deepTopology(98);
  // Add field 9 (varint) to the innermost node by re-serialising it with
  // unknown bytes: easier through the message's unknown field set.
  LayoutNode* node = withUnknown.mutable_topology()->mutable_screens(0)->mutable_layout();
  while (node->children_size() > 0) node = node->mutable_children(0);
  node->GetReflection()->MutableUnknownFields(node)->AddVarint(9, 1);
  auto unknownDeep = framing::decode_frame(framing::encode_frame(withUnknown, 0, 0));
  ASSERT_FALSE(unknownDeep);
  EXPECT_NE(unknownDeep.error().message().find("recursion limit reached"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Randomised round trip of every arm

class RandomFrames {
 public:
  explicit RandomFrames(std::uint32_t seed) : rng_(seed) {}

  Frame next() {
    Frame f;
    switch (pick(1, 19)) {
      case 1: {
        auto* m = f.mutable_hello();
        m->set_client(text());
        m->set_protocol_version(u32());
        m->set_token(text());
        m->set_pairing_code(text());
        m->set_device_name(text());
        break;
      }
      case 2: {
        auto* m = f.mutable_welcome();
        m->set_server(text());
        m->set_protocol_version(u32());
        m->set_session_name(text());
        m->set_paired(pick(0, 1));
        m->set_token(text());
        break;
      }
      case 3: {
        auto* m = f.mutable_topology();
        m->set_revision(u32());
        for (int i = pick(0, 3); i > 0; --i) {
          auto* w = m->add_workspaces();
          w->set_id(u32());
          w->set_backend_id(text());
          w->set_title(text());
        }
        for (int i = pick(0, 3); i > 0; --i) {
          auto* s = m->add_screens();
          s->set_id(u32());
          s->set_backend_id(text());
          s->set_title(text());
          s->set_workspace(u32());
          if (pick(0, 1)) layout(*s->mutable_layout(), 4);
          for (int j = pick(0, 3); j > 0; --j) {
            auto* p = s->add_panes();
            p->set_id(u32());
            p->set_backend_id(text());
            p->set_active_tab(u32());
            for (int k = pick(0, 2); k > 0; --k) {
              auto* t = p->add_tabs();
              t->set_id(u32());
              t->set_backend_id(text());
              t->set_title(text());
              t->set_terminal(u32());
            }
          }
          s->set_focused_pane(u32());
        }
        for (int i = pick(0, 3); i > 0; --i) {
          auto* t = m->add_terminals();
          t->set_id(u32());
          t->set_backend_id(text());
          t->set_cols(u32());
          t->set_rows(u32());
          t->set_title(text());
          t->set_running(pick(0, 1));
        }
        m->set_active_screen(u32());
        break;
      }
      case 4: {
        auto* m = f.mutable_rows();
        m->set_terminal(u32());
        m->set_generation(u32());
        m->set_sequence(u32());
        m->set_cols(u32());
        m->set_rows(u32());
        for (int i = pick(0, 40); i > 0; --i) {
          auto* r = m->add_dirty();
          r->set_index(u32());
          for (int j = pick(0, 8); j > 0; --j) {
            auto* run = r->add_runs();
            run->set_text(text());
            run->set_fg(u32());
            run->set_bg(u32());
            run->set_attrs(u32());
            run->set_underline(i32());
            run->set_width_hint(u32());
          }
        }
        m->set_full_reset(pick(0, 1));
        m->set_default_fg(u32());
        m->set_default_bg(u32());
        if (pick(0, 1)) {
          auto* layer = m->mutable_image_layer();
          for (int i = pick(0, 2); i > 0; --i) {
            auto* img = layer->add_images();
            img->set_id(u32());
            img->set_cols(u32());
            img->set_rows(u32());
            std::string png;
            for (int k = pick(0, 600); k > 0; --k) png.push_back(static_cast<char>(rng_()));
            img->set_png(png);
          }
          for (int i = pick(0, 3); i > 0; --i) {
            auto* s = layer->add_spans();
            s->set_image(u32());
            s->set_row(u32());
            s->set_col(u32());
            s->set_image_row(u32());
            s->set_image_col(u32());
            s->set_count(u32());
          }
        }
        break;
      }
      case 5: {
        auto* m = f.mutable_cursor();
        m->set_terminal(u32());
        m->set_row(u32());
        m->set_col(u32());
        m->set_visible(pick(0, 1));
        m->set_shape(i32());
        m->set_blink(pick(0, 1));
        break;
      }
      case 6: {
        auto* m = f.mutable_attach_state();
        m->set_terminal(u32());
        m->set_status(i32());
        m->set_message(text());
        break;
      }
      case 7: {
        auto* m = f.mutable_input();
        m->set_terminal(u32());
        m->set_idempotency(u64());
        m->set_text(text());
        for (int i = pick(0, 3); i > 0; --i) {
          auto* k = m->add_keys();
          k->set_key(text());
          k->set_mods(u32());
        }
        if (pick(0, 1)) {
          auto* mouse = m->mutable_mouse();
          mouse->set_action(i32());
          mouse->set_button(u32());
          mouse->set_row(u32());
          mouse->set_col(u32());
          mouse->set_mods(u32());
          mouse->set_dx(i32());
          mouse->set_dy(i32());
        }
        break;
      }
      case 8: {
        auto* m = f.mutable_resize();
        m->set_terminal(u32());
        m->set_cols(u32());
        m->set_rows(u32());
        break;
      }
      case 9: {
        auto* m = f.mutable_focus_direction();
        m->set_screen(u32());
        m->set_direction(i32());
        break;
      }
      case 10: {
        auto* m = f.mutable_checksum();
        m->set_terminal(u32());
        m->set_generation(u32());
        m->set_sequence(u32());
        m->set_fnv1a(u64());
        break;
      }
      case 11:
        f.mutable_ping()->set_nonce(u64());
        f.mutable_ping()->set_sent_ns(u64());
        break;
      case 12:
        f.mutable_pong()->set_nonce(u64());
        f.mutable_pong()->set_sent_ns(u64());
        break;
      case 13:
        f.mutable_stats()->set_rows_per_second(u32());
        f.mutable_stats()->set_bytes_per_second(u32());
        f.mutable_stats()->set_rtt_ms(u32());
        break;
      case 14: f.mutable_attach_terminal()->set_terminal(u32()); break;
      case 15: f.mutable_detach_terminal()->set_terminal(u32()); break;
      case 16: f.mutable_resync_terminal()->set_terminal(u32()); break;
      case 17: f.mutable_bye()->set_reason(text()); break;
      case 18: f.mutable_focus_pane()->set_pane(u32()); break;
      case 19: f.mutable_focus_tab()->set_tab(u32()); break;
    }
    return f;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::uint32_t u32() {
    switch (pick(0, 3)) {
      case 0: return 0;
      case 1: return static_cast<std::uint32_t>(pick(1, 200));
      default: return static_cast<std::uint32_t>(rng_());
    }
  }
  std::int32_t i32() { return pick(0, 1) ? pick(-5, 5) : static_cast<std::int32_t>(rng_()); }
  std::uint64_t u64() { return (static_cast<std::uint64_t>(rng_()) << 32) | rng_(); }
  std::string text() {
    static const char* pieces[] = {"a", "ls -la", " ", "é", "→", "日本", "🙂", "x\ty", "\x1b[0m", "", "\xc3\xa9t\xc3\xa9"};
    std::string out;
    for (int i = pick(0, 12); i > 0; --i) out += pieces[pick(0, 10)];
    return out;
  }
  void layout(LayoutNode& node, int depth) {
    node.set_kind(pick(0, 3));
    node.set_direction(pick(0, 1));
    node.set_ratio(static_cast<float>(pick(1, 99)) / 100.0f);
    node.set_pane(u32());
    for (int i = pick(0, 3); i > 0; --i) node.add_widths(static_cast<float>(pick(-10, 10)) / 4.0f);
    if (depth > 0)
      for (int i = pick(0, 2); i > 0; --i) layout(*node.add_children(), depth - 1);
  }

  std::mt19937 rng_;
};

TEST(HeadsetFrames, RandomisedRoundTrip) {
  RandomFrames frames(20261217);
  int compressed = 0;
  for (int i = 0; i < 3000; ++i) {
    const Frame f = frames.next();
    const auto ids = framing::routing_ids(f);
    const std::uint32_t terminal = i % 7 == 0 ? 0xffffffffu : ids.terminal;
    const Bytes bytes = framing::encode_frame(f, terminal, ids.sequence);
    const auto h = framing::Header::read(bytes.data());
    ASSERT_EQ(bytes.size(), 16u + h.length);
    ASSERT_EQ(h.compressed(), f.ByteSizeLong() > 255) << i;
    compressed += h.compressed();
    auto d = framing::decode_frame(bytes);
    ASSERT_TRUE(d) << i << ": " << d.error().message();
    EXPECT_EQ(d->header.version, 1);
    EXPECT_EQ(d->header.kind, f.payload_case());
    EXPECT_EQ(d->header.terminal, terminal);
    EXPECT_EQ(d->header.sequence, ids.sequence);
    ASSERT_TRUE(sameMessage(d->frame, f)) << i << ": " << f.DebugString();
  }
  EXPECT_GT(compressed, 100);
}

// The one-pass road for Rows frames must decide exactly as the general road
// (strict check, then libprotobuf) does: same acceptance, same message.
TEST(HeadsetFrames, RowsFastRoadMatchesGeneralRoad) {
  RandomFrames frames(99);
  std::mt19937 rng(5);
  framing::DecodedFrame kept;
  int accepted = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    Frame f;
    do f = frames.next(); while (!f.has_rows());
    std::string body = f.SerializeAsString();
    switch (i % 6) {
      case 0: break;  // as encoded
      case 1:         // one byte changed
        if (!body.empty()) body[rng() % body.size()] = static_cast<char>(rng());
        break;
      case 2:  // cut short
        body.resize(body.size() * (rng() % 100) / 100);
        break;
      case 3: {  // a row appended twice: repeated fields append, the image layer merges
        Frame extra;
        auto* r = extra.mutable_rows();
        r->add_dirty()->add_runs()->set_text("more");
        r->mutable_image_layer()->add_spans()->set_count(3);
        r->set_terminal(77);
        body += extra.SerializeAsString();
        break;
      }
      case 4: {  // an unknown field inside a run
        if (f.rows().dirty_size() > 0 && f.rows().dirty(0).runs_size() > 0) {
          f.mutable_rows()->mutable_dirty(0)->mutable_runs(0)->GetReflection()
              ->MutableUnknownFields(f.mutable_rows()->mutable_dirty(0)->mutable_runs(0))->AddVarint(12, 3);
          body = f.SerializeAsString();
        }
        break;
      }
      case 5: {  // an over-long varint somewhere
        body.insert(body.size() / 2, std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02", 10));
        break;
      }
    }
    const Bytes bytes = rawFrame(4, 0, 1, bytesOf(body));

    // The general road, by hand.
    std::optional<Frame> expected;
    auto check = codec::check_encoding(Frame::descriptor(), codec::as_bytes(body));
    if (check) {
      Frame ref;
      ASSERT_TRUE(ref.ParseFromString(body)) << i;
      ref.DiscardUnknownFields();
      if (ref.payload_case() == Frame::kRows) expected = ref;
    }

    auto fresh = framing::decode_frame(bytes);
    const auto intoKept = framing::decode_frame_into(bytes, kept);
    ASSERT_EQ(fresh.ok(), expected.has_value()) << i << (fresh ? "" : ": " + fresh.error().message());
    ASSERT_EQ(!intoKept, expected.has_value()) << i;
    if (expected) {
      ++accepted;
      ASSERT_TRUE(sameMessage(fresh->frame, *expected)) << i;
      ASSERT_TRUE(sameMessage(kept.frame, *expected)) << i;
    } else {
      ++refused;
    }
  }
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 500);
}

// ---------------------------------------------------------------------------
// Row checksum

TEST(RowsChecksum, Vectors) {
  using RunMsg = generated::Run;
  using RowList = std::vector<std::vector<RunMsg>>;
  EXPECT_EQ(checksum::rows_checksum(RowList{}), 0xcbf29ce484222325ull);
  EXPECT_EQ(checksum::rows_checksum(RowList{{}}), 0x4d25767f9dce13f5ull);
  RunMsg abc;
  abc.set_text("abc");
  EXPECT_EQ(checksum::rows_checksum(RowList{{abc}}), 0x173c02887169e251ull);
  RunMsg ab, c;
  ab.set_text("ab");
  c.set_text("c");
  EXPECT_EQ(checksum::rows_checksum(RowList{{ab, c}}), 0xbda26a5fcf1c6a65ull);

  // Runs kept in protobuf rows hash the same as plain vectors of runs, and
  // every number takes part (underline as its two's-complement pattern).
  RunMsg styled;
  styled.set_text("\xc3\xa9");
  styled.set_fg(0xff102030);
  styled.set_underline(-1);
  styled.set_width_hint(2);
  RowList plain(2);
  plain[1] = {styled};
  google::protobuf::RepeatedPtrField<Row> rows;
  rows.Add();
  *rows.Add()->add_runs() = styled;
  std::vector<google::protobuf::RepeatedPtrField<RunMsg>> asRepeated;
  for (const auto& r : rows) asRepeated.push_back(r.runs());
  EXPECT_EQ(checksum::rows_checksum(asRepeated), checksum::rows_checksum(plain));
  RunMsg other = styled;
  other.set_underline(0);
  EXPECT_NE(checksum::rows_checksum(RowList{{}, {other}}), checksum::rows_checksum(plain));
}

}  // namespace
