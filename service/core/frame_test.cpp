#include <gtest/gtest.h>

#include "service/core/frame.hpp"

using namespace ombrel::service;

namespace {
Bytes header(uint32_t length, uint8_t kind, uint16_t version, uint32_t id = 0, uint32_t sequence = 0, uint8_t reserved = 0) {
  Bytes h(16);
  for (int i = 0; i < 4; ++i) h[i] = uint8_t(length >> (8 * i));
  h[4] = kind;
  h[5] = reserved;
  h[6] = uint8_t(version);
  h[7] = uint8_t(version >> 8);
  for (int i = 0; i < 4; ++i) h[8 + i] = uint8_t(id >> (8 * i));
  for (int i = 0; i < 4; ++i) h[12 + i] = uint8_t(sequence >> (8 * i));
  return h;
}
}  // namespace

TEST(FrameCodec, EncodesTheHeaderExactly) {
  Bytes bytes = encodeFrame(Kind::settingsSetResult, 7, 1, {});
  EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x00, 0x22, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}), bytes);
}

TEST(FrameCodec, ReaderWaitsForWholeFramesAndSplitsJoinedOnes) {
  FrameReader reader;
  Bytes one = encodeFrame(Kind::hello, 1, 1, toBytes("{\"a\":1}"));
  Bytes two = encodeFrame(Kind::castVideo, 2, 2, Bytes(300, 0xAB));

  // Byte by byte: nothing until the last byte of the first frame.
  for (size_t i = 0; i + 1 < one.size(); ++i) {
    reader.append(std::span(&one[i], 1));
    EXPECT_FALSE(reader.next()) << i;
  }
  reader.append(std::span(&one.back(), 1));
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(1, first->kind);
  EXPECT_EQ("{\"a\":1}", std::string(first->body.begin(), first->body.end()));

  // Two whole frames and half of a third in one chunk.
  Bytes chunk = two;
  chunk.insert(chunk.end(), one.begin(), one.end());
  chunk.insert(chunk.end(), two.begin(), two.begin() + 10);
  reader.append(chunk);
  auto a = reader.next();
  auto b = reader.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(32, a->kind);
  EXPECT_EQ(300u, a->body.size());
  EXPECT_EQ(2u, a->id);
  EXPECT_EQ(1, b->kind);
  EXPECT_FALSE(reader.next());
  reader.append(std::span(two).subspan(10));
  auto c = reader.next();
  ASSERT_TRUE(c);
  EXPECT_EQ(Bytes(300, 0xAB), c->body);
  EXPECT_TRUE(reader.buffer.empty());
}

TEST(FrameCodec, EmptyBodyFrameIsReturnedOnItsSixteenthByte) {
  FrameReader reader;
  Bytes h = header(0, 2, 1, 9, 4, /*reserved*/ 0x7F);
  reader.append(std::span(h).first(15));
  EXPECT_FALSE(reader.next());
  EXPECT_EQ(15u, reader.buffer.size());
  reader.append(std::span(h).subspan(15));
  auto frame = reader.next();
  ASSERT_TRUE(frame);  // a non-zero reserved byte is accepted
  EXPECT_EQ(9u, frame->id);
  EXPECT_EQ(4u, frame->sequence);
}

TEST(FrameCodec, HeaderErrorsComeFromTheHeaderAloneAndConsumeNothing) {
  struct Case {
    uint32_t length;
    uint16_t version;
    bool error;
    WireError::Case which;
    int64_t value;
    std::string text;
  };
  const Case cases[] = {
      {4'194'304, 1, false, {}, 0, ""},
      {4'194'305, 1, true, WireError::Case::tooLarge, 4'194'305, "frame body of 4194305 bytes is too large"},
      {5'000'000, 2, true, WireError::Case::version, 2, "unsupported protocol version 2"},
      {10, 0, true, WireError::Case::version, 0, "unsupported protocol version 0"},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    reader.append(header(c.length, 9, c.version));
    if (!c.error) {
      EXPECT_FALSE(reader.next());  // waits for the body
      continue;
    }
    for (int repeat = 0; repeat < 2; ++repeat) {
      try {
        reader.next();
        ADD_FAILURE() << c.length;
      } catch (const WireError& e) {
        EXPECT_EQ(c.which, e.which());
        EXPECT_EQ(c.value, e.value());
        EXPECT_EQ(c.text, e.description());
      }
    }
    EXPECT_EQ(16u, reader.buffer.size());
  }
}

TEST(FrameCodec, KindsAreOneToThirtySevenWithoutThirtyThree) {
  for (int raw = 0; raw < 256; ++raw) {
    bool isKind = raw >= 1 && raw <= 37 && raw != 33;
    EXPECT_EQ(isKind, kindFromRaw(uint8_t(raw)).has_value()) << raw;
  }
  FrameReader reader;
  reader.append(header(0, 200, 1));
  auto frame = reader.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(200, frame->kind);
}

TEST(FrameCodec, JsonBodyIsCompactWithSortedKeys) {
  EXPECT_EQ(toBytes("{}"), jsonBody(nlohmann::json::object()));
  EXPECT_EQ(toBytes("{\"a\":2,\"b\":[1,\"x/y\"]}"), jsonBody({{"b", {1, "x/y"}}, {"a", 2}}));
  // Text that cannot be encoded gives "{}".
  EXPECT_EQ(toBytes("{}"), jsonBody({{"bad", std::string("\xff\xfe")}}));
}
