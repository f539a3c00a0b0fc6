#pragma once
// The app's own answer to the headset's WebRTC offer, for viewer pages whose
// web view has no WebRTC (WebKitGTK): a receive-only peer connection on the
// WebRTC library the service uses, its ICE candidates through the same cast
// requests a page would send, and each decoded picture handed to the page's
// video channel as a JPEG in a body like link video's (flags bit 1 set). The
// page acknowledges each picture it drew as it does link video; pictures go
// out no faster than those words come back (PicturePacer), so a page that
// falls behind is handed the newest picture rather than a backlog.
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/casting/picture_pacer.hpp"
#include "app/core/casting/viewer_cast.hpp"

namespace ombrel::streaming {
class PeerConnection;
struct I420Frame;
enum class ConnectionState;
}  // namespace ombrel::streaming

namespace ombrel_desktop::macos {

// Flags bit of a body that carries a picture the app decoded.
inline constexpr uint8_t kAppPictureFlag = 0x02;

// The picture body: flags (kAppPictureFlag), the session's 16 bytes, frame
// number (u32), width and height (u16), all little-endian, the codec's name
// length (u8) and name, then the JPEG.
std::string picture_body(const std::string& session, uint32_t frame, int width, int height, const std::string& codec,
                         const std::string& jpeg);

// The codec the answer chose for its first video: the encoding name of the
// m=video line's first payload type ("" when the answer has none).
std::string answered_codec(const std::string& sdp);

// The connection state a page hears of in a {"type": "connection"} cast
// event: "connected", "disconnected" or "failed" (none for the others).
std::optional<std::string> connection_state_name(ombrel::streaming::ConnectionState state);

class CastAnswerer : public std::enable_shared_from_this<CastAnswerer> {
 public:
  CastAnswerer(std::shared_ptr<ViewerCast> viewer, std::shared_ptr<CastConnection> connection);
  ~CastAnswerer();

  // Sees every castEvent before the pages do: answers the offer of a watch
  // whose page asked the app to answer, takes the headset's candidates for
  // it, and ends its connection when that watch ends.
  void observe(const nlohmann::json& event);
  // Ends the connection (not on the library's threads).
  void close();
  // The page drew picture `frame` of watch `session` (its "ack"): false when
  // that watch's pictures are not the app's own (link video's acks are the
  // headset's).
  bool drawn(const std::string& session, uint32_t frame);

 private:
  struct Candidate {
    std::string line, mid;
    int index = 0;
  };
  void answer(const std::string& session, const std::string& offer);
  void fail(const std::string& session, const std::string& why);
  void connectionChanged(const std::string& session, ombrel::streaming::ConnectionState state);
  void picture(const std::string& session, const ombrel::streaming::I420Frame& frame);
  void handOn(const std::string& session, const Picture& picture);
  void closeLater();

  std::shared_ptr<ViewerCast> viewer_;
  std::shared_ptr<CastConnection> connection_;
  std::mutex mutex_;
  std::string session_;  // the watch the connection belongs to ("" without one)
  std::shared_ptr<ombrel::streaming::PeerConnection> connection_pc_;
  bool described_ = false;  // the offer is applied: candidates go straight in
  std::vector<Candidate> early_;
  std::string earlyFor_;  // the watch the early candidates belong to
  std::string codec_;
  std::shared_ptr<PicturePacer> pacer_;  // of the connection's pictures
};

}  // namespace ombrel_desktop::macos
