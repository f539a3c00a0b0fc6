// The process's one peer connection factory: its three threads, our encoder
// and decoder factories, a silent audio device, logging off, and
// libsrtp set up once before the first connection needs it.
#include <atomic>
#include <mutex>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "modules/audio_device/include/fake_audio_device.h"
#include "pc/srtp_session.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"
#include "runtime_internal.hpp"
#include "video_decoders.hpp"
#include "video_encoders.hpp"

namespace ombrel::streaming {

namespace {

// No audio here: an audio device that does nothing, counted like any other
// object of the library (the library's own fake one does not count).
class SilentAudioDevice : public webrtc::FakeAudioDeviceModule {
 public:
  void AddRef() const override { references_.fetch_add(1); }
  rtc::RefCountReleaseStatus Release() const override {
    if (references_.fetch_sub(1) == 1) {
      delete this;
      return rtc::RefCountReleaseStatus::kDroppedLastRef;
    }
    return rtc::RefCountReleaseStatus::kOtherRefsRemained;
  }

 private:
  mutable std::atomic<int> references_{0};
};

Codec fromCapability(const webrtc::RtpCodecCapability& capability) {
  Codec codec;
  codec.name = capability.name;
  codec.clockRate = capability.clock_rate.value_or(0);
  codec.parameters.insert(capability.parameters.begin(), capability.parameters.end());
  return codec;
}

}  // namespace

FactoryRuntime::FactoryRuntime() {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  rtc::LogMessage::SetLogToStderr(false);
  rtc::InitializeSSL();
  network_ = rtc::Thread::CreateWithSocketServer();
  network_->SetName("ombrel.rtc.network", nullptr);
  network_->Start();
  worker_ = rtc::Thread::Create();
  worker_->SetName("ombrel.rtc.worker", nullptr);
  worker_->Start();
  signaling_ = rtc::Thread::Create();
  signaling_->SetName("ombrel.rtc.signaling", nullptr);
  signaling_->Start();
  factory_ = webrtc::CreatePeerConnectionFactory(
      network_.get(), worker_.get(), signaling_.get(), rtc::scoped_refptr<webrtc::AudioDeviceModule>(new SilentAudioDevice()),
      webrtc::CreateBuiltinAudioEncoderFactory(), webrtc::CreateBuiltinAudioDecoderFactory(),
      std::make_unique<EncoderFactory>(), std::make_unique<DecoderFactory>(), nullptr, nullptr);
  // Loopback and every other interface give host candidates.
  webrtc::PeerConnectionFactoryInterface::Options options;
  options.network_ignore_mask = 0;
  factory_->SetOptions(options);
  // libsrtp's first set-up runs its self tests (tens of milliseconds on the
  // network thread): do it now, and keep one session so it never runs again.
  network_->BlockingCall([this] {
    srtpKeeper_ = std::make_unique<cricket::SrtpSession>();
    uint8_t key[30] = {1};
    std::vector<int> extensions;
    srtpKeeper_->SetSend(rtc::kSrtpAes128CmSha1_80, key, sizeof key, extensions);
  });
}

Runtime& Runtime::shared() {
  // Made once and kept for the life of the process: the library's threads
  // must outlive every connection, including those closed at exit.
  static FactoryRuntime* runtime = new FactoryRuntime();
  return *runtime;
}

std::vector<Codec> FactoryRuntime::senderVideoCodecs() {
  std::vector<Codec> codecs;
  for (auto& c : factory_->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs) codecs.push_back(fromCapability(c));
  return codecs;
}

std::vector<Codec> FactoryRuntime::receiverVideoCodecs() {
  std::vector<Codec> codecs;
  for (auto& c : factory_->GetRtpReceiverCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs) codecs.push_back(fromCapability(c));
  return codecs;
}

std::string Codec::profileLevelId() const {
  auto at = parameters.find("profile-level-id");
  if (at == parameters.end()) return "";
  std::string id = at->second;
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

std::string Codec::text() const {
  auto id = profileLevelId();
  return id.empty() ? name : name + "/" + id;
}

}  // namespace ombrel::streaming
