// A recording stopped as WebKit's media recorder stops one (a flush of the
// whole pipeline, then EOS, then the recorded data taken at once), on a real
// encoding chain: frames into x264 and fragmented MP4 with a fragment a
// second, as the recorder's muxer writes them.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "app/gstreamer/recording_end.hpp"

// Allocations are unwound in full: GLib keeps no frame pointers, and a
// leak report of its own library constructor (see leak_suppressions.txt)
// would otherwise end inside GLib, out of reach of its suppression.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace ombrel_desktop::gstreamer {
namespace {

using namespace std::chrono_literals;

constexpr int kFrames = 45;  // a second and a half: the second fragment is still open at the stop

GstPadProbeReturn countBuffer(GstPad*, GstPadProbeInfo*, gpointer counter) {
  ++*static_cast<std::atomic<int>*>(counter);
  return GST_PAD_PROBE_OK;
}

// The frames of a fragmented MP4 file, read back by GStreamer's demuxer;
// -1 for one it cannot read.
int framesIn(const std::vector<uint8_t>& file) {
  if (file.empty()) return -1;
  GstElement* pipeline = gst_parse_launch("appsrc name=in ! qtdemux ! fakesink name=out", nullptr);
  if (!pipeline) return -1;
  std::atomic<int> frames = 0;
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  GstPad* pad = gst_element_get_static_pad(out, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countBuffer, &frames, nullptr);
  gst_object_unref(pad);
  gst_object_unref(out);
  GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  gst_app_src_push_buffer(GST_APP_SRC(in), gst_buffer_new_memdup(file.data(), file.size()));
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  gst_object_unref(in);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* end = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool whole = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
  if (end) gst_message_unref(end);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return whole ? frames.load() : -1;
}

// A recorder's pipeline: frames pushed by the test, an encoding bin, and a
// sink whose data the test takes as the recorder does.
class Recorder {
 public:
  Recorder() {
    pipeline_ = gst_pipeline_new(nullptr);
    source_ = gst_element_factory_make("appsrc", nullptr);
    GstCaps* caps = gst_caps_from_string("video/x-raw, format=I420, width=320, height=240, framerate=30/1");
    g_object_set(source_, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(caps);
    bin_ = gst_parse_bin_from_description(
        "queue ! x264enc tune=zerolatency speed-preset=ultrafast name=encoder ! h264parse ! "
        "mp4mux fragment-duration=1000 fragment-mode=0 streamable=0",
        TRUE, nullptr);
    sink_ = gst_element_factory_make("appsink", nullptr);
    g_object_set(sink_, "sync", FALSE, nullptr);
    if (!source_ || !bin_ || !sink_) return;
    gst_bin_add_many(GST_BIN(pipeline_), source_, bin_, sink_, nullptr);
    ok_ = gst_element_link_many(source_, bin_, sink_, nullptr);
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(bin_), "encoder");
    GstPad* encoded = gst_element_get_static_pad(encoder, "src");
    gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, countBuffer, &encoded_, nullptr);
    gst_object_unref(encoded);
    gst_object_unref(encoder);
  }
  ~Recorder() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  bool ok() const { return ok_; }
  GstElement* bin() const { return bin_; }
  GstElement* sink() const { return sink_; }

  // Plays and records `frames` frames of 1/30 s, waiting until each is encoded.
  bool record(int frames) {
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;
    for (int i = 0; i < frames; ++i) {
      GstBuffer* frame = gst_buffer_new_allocate(nullptr, 320 * 240 * 3 / 2, nullptr);
      gst_buffer_memset(frame, 0, uint8_t(i * 5), 320 * 240 * 3 / 2);
      GST_BUFFER_PTS(frame) = gst_util_uint64_scale(i, GST_SECOND, 30);
      GST_BUFFER_DURATION(frame) = gst_util_uint64_scale(1, GST_SECOND, 30);
      if (gst_app_src_push_buffer(GST_APP_SRC(source_), frame) != GST_FLOW_OK) return false;
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (encoded_ < frames && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return encoded_ == frames;
  }

  // The recorder's stop: the whole pipeline flushed, then ended.
  void stop() {
    gst_element_send_event(pipeline_, gst_event_new_flush_start());
    gst_element_send_event(pipeline_, gst_event_new_flush_stop(FALSE));
    gst_element_send_event(pipeline_, gst_event_new_eos());
  }

  // What the sink holds now, as the recorder takes it once the stop returns.
  std::vector<uint8_t> taken() {
    std::vector<uint8_t> bytes;
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 0)) {
      GstMapInfo map;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        bytes.insert(bytes.end(), map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
    return bytes;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* source_ = nullptr;
  GstElement* bin_ = nullptr;
  GstElement* sink_ = nullptr;
  std::atomic<int> encoded_ = 0;
  bool ok_ = false;
};

class RecordingEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    for (const char* needed : {"x264enc", "mp4mux", "qtdemux", "h264parse", "appsrc"}) {
      GstElementFactory* factory = gst_element_factory_find(needed);
      if (!factory) GTEST_SKIP() << "needs GStreamer's " << needed;
      gst_object_unref(factory);
    }
  }
};

TEST_F(RecordingEnd, AStoppedRecordingKeepsTheFramesOnTheirWayToTheFile) {
  // Unguarded, the stop loses the open fragment: what the guard is for.
  {
    Recorder recorder;
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(recorder.record(kFrames));
    recorder.stop();
    EXPECT_LT(framesIn(recorder.taken()), kFrames) << "the plain stop lost nothing: this chain no longer shows the loss";
  }
  Recorder recorder;
  ASSERT_TRUE(recorder.ok());
  keep_recording_end(recorder.bin());
  keep_recording_end(recorder.bin());  // once is enough; a second guard changes nothing
  ASSERT_TRUE(recorder.record(kFrames));
  recorder.stop();
  EXPECT_EQ(framesIn(recorder.taken()), kFrames);
  EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(recorder.sink()))) << "the end had not reached the sink";
}

TEST_F(RecordingEnd, AStopWhoseEndCannotComeOutStillReturns) {
  Recorder recorder;
  ASSERT_TRUE(recorder.ok());
  keep_recording_end(recorder.bin());
  ASSERT_TRUE(recorder.record(kFrames));
  // The sink takes nothing more: the end never reaches it.
  GstPad* pad = gst_element_get_static_pad(recorder.sink(), "sink");
  gulong held = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, nullptr, nullptr, nullptr);
  auto stopped = std::async(std::launch::async, [&] { recorder.stop(); });
  EXPECT_EQ(stopped.wait_for(kDrainLimit + 20s), std::future_status::ready) << "the stop hangs";
  gst_pad_remove_probe(pad, held);
  gst_object_unref(pad);
  stopped.wait();
}

}  // namespace
}  // namespace ombrel_desktop::gstreamer
