#pragma once
// The factory runtime behind Runtime::shared(). Internal to this folder.
#include <memory>

#include "api/peer_connection_interface.h"
#include "pc/srtp_session.h"
#include "peer_connection.hpp"
#include "rtc_base/thread.h"

namespace ombrel::streaming {

class FactoryRuntime final : public Runtime {
 public:
  FactoryRuntime();

  std::shared_ptr<VideoSource> makeScreenSource() override;
  std::shared_ptr<PeerConnection> makePeerConnection(const PeerConnection::Configuration& configuration,
                                                     PeerConnection::Events events, std::string& error) override;
  std::vector<Codec> senderVideoCodecs() override;
  std::vector<Codec> receiverVideoCodecs() override;

  webrtc::PeerConnectionFactoryInterface& factory() { return *factory_; }

 private:
  std::unique_ptr<rtc::Thread> network_, worker_, signaling_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  std::unique_ptr<cricket::SrtpSession> srtpKeeper_;
};

}  // namespace ombrel::streaming
