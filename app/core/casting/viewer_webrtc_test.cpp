#include "app/core/casting/viewer_webrtc.hpp"

#include <gtest/gtest.h>

namespace ombrel_desktop::macos {
namespace {

TEST(CastAnswer, PictureBodiesCarryTheLinkHeaderTheCodecAndTheJpeg) {
  std::string body = picture_body("00112233445566778899aabbccddeeff", 0x01020304, 1280, 720, "H264", "JPEG");
  ASSERT_EQ(body.size(), 25u + 1 + 4 + 4);
  EXPECT_EQ(uint8_t(body[0]), kAppPictureFlag);
  EXPECT_EQ(video_session(body), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(body.substr(17, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(body.substr(21, 4), std::string("\x00\x05\xd0\x02", 4));
  EXPECT_EQ(body.substr(25), std::string("\x04H264JPEG", 9));
}

TEST(CastAnswer, TheAnsweredCodecIsTheFirstPayloadOfTheVideoLine) {
  struct Case {
    std::string sdp, codec;
  } cases[] = {
      {"v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
       "m=video 9 UDP/TLS/RTP/SAVPF 102 96\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n",
       "H264"},
      {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n", "VP8"},
      {"m=video 0 UDP/TLS/RTP/SAVPF 96\r\n", ""},
      {"v=0\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(answered_codec(c.sdp), c.codec) << c.sdp;
}

}  // namespace
}  // namespace ombrel_desktop::macos
