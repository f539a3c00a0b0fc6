// "autovideoflip" for GStreamer releases that lack it (it came with 1.24).
// WebKitGTK puts one between a captured track and its encoder (the media
// recorder, WebRTC) and before its video sinks, and cannot link those
// pipelines without it. Ours is a bin around "videoflip" whose
// "video-direction" is forwarded, automatic by default (turns the picture as
// its orientation tags say), like the newer element.
//
// Inside an encoding bin (the media recorder's) it is also where a recording
// gets its timing and keeps its pace:
//   - WebKit stamps a canvas stream's frames by their count at the nominal
//     rate (1/30 s apart), not by when they were drawn: a recorder that gets
//     11 frames a second makes a file that plays 2.7 times too fast. Each
//     frame is stamped here with the time it arrived, so the file's time is
//     the time the canvas was drawn in;
//   - a short leaky queue hands the frames to a thread of their own, so the
//     conversion and the encoder never hold up the page's capture; when they
//     fall behind, the oldest waiting frame is dropped (its time stays
//     accounted for by the next frame's stamp);
//   - the conversion to the encoder's I420 runs on several threads (WebKit's
//     own converter after it then has nothing left to do);
//   - once frames flow, the encoding bin keeps the end of the recording
//     when WebKit stops it (recording_end.hpp).
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstring>

#include "app/gstreamer/recording_end.hpp"

GST_DEBUG_CATEGORY_STATIC(flip_debug);
#define GST_CAT_DEFAULT flip_debug

namespace {

// Frames waiting for the encoder: enough to ride out a slow frame.
constexpr guint kWaitingFrames = 3;
constexpr guint kConversionThreads = 4;

struct AutoVideoFlip {
  GstBin parent;
  GstElement* flip;
  GstElement* convert;
  GstPad* sink;  // the bin's ghost sink pad
  // The recording head, when inside an encoding bin.
  GstElement* queue;
  gulong probe;
  GstClockTime firstArrival;
  GstClockTime firstStamp;
  GstClockTime lastStamp;
};

struct AutoVideoFlipClass {
  GstBinClass parent_class;
};

enum { PROP_0, PROP_VIDEO_DIRECTION };

GType auto_video_flip_get_type();
G_DEFINE_TYPE(AutoVideoFlip, auto_video_flip, GST_TYPE_BIN)

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<AutoVideoFlip*>(object);
  if (id == PROP_VIDEO_DIRECTION && self->flip) g_object_set_property(G_OBJECT(self->flip), "video-direction", value);
  else if (id != PROP_VIDEO_DIRECTION) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<AutoVideoFlip*>(object);
  if (id == PROP_VIDEO_DIRECTION && self->flip) g_object_get_property(G_OBJECT(self->flip), "video-direction", value);
  else if (id != PROP_VIDEO_DIRECTION) G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

// The encoding bin (the media recorder's encodebin) the element sits in,
// held, or none: a recording, not a player or a call.
GstElement* encodingBinOf(GstElement* element) {
  for (GstObject* up = gst_object_get_parent(GST_OBJECT(element)); up;) {
    if (std::strstr(G_OBJECT_TYPE_NAME(up), "EncodeBin") != nullptr) return GST_ELEMENT(up);
    GstObject* next = gst_object_get_parent(up);
    gst_object_unref(up);
    up = next;
  }
  return nullptr;
}

bool insideEncoder(GstElement* element) {
  GstElement* bin = encodingBinOf(element);
  if (bin) gst_object_unref(bin);
  return bin != nullptr;
}

GstClockTime now() { return GstClockTime(g_get_monotonic_time()) * GST_USECOND; }

// Stamps each frame with the time it arrived, counted from the first one;
// a new stream starts the count again.
GstPadProbeReturn stamp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<AutoVideoFlip*>(data);
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP || GST_EVENT_TYPE(event) == GST_EVENT_STREAM_START) {
      GST_OBJECT_LOCK(self);
      self->firstArrival = GST_CLOCK_TIME_NONE;
      GST_OBJECT_UNLOCK(self);
    }
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  GstClockTime arrival = now();
  GST_OBJECT_LOCK(self);
  const bool first = !GST_CLOCK_TIME_IS_VALID(self->firstArrival);
  if (first) {
    self->firstArrival = arrival;
    self->firstStamp = GST_BUFFER_PTS(buffer);
    self->lastStamp = GST_CLOCK_TIME_NONE;
  }
  GstClockTime stamped = self->firstStamp + (arrival - self->firstArrival);
  // Strictly increasing, as the muxer wants them.
  if (GST_CLOCK_TIME_IS_VALID(self->lastStamp) && stamped <= self->lastStamp) stamped = self->lastStamp + GST_MSECOND;
  self->lastStamp = stamped;
  GST_OBJECT_UNLOCK(self);
  GST_LOG_OBJECT(self, "frame of %" GST_TIME_FORMAT " stamped %" GST_TIME_FORMAT, GST_TIME_ARGS(GST_BUFFER_PTS(buffer)),
                 GST_TIME_ARGS(stamped));
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_PTS(buffer) = stamped;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  if (first) {
    if (GstElement* bin = encodingBinOf(GST_ELEMENT(self))) {
      ombrel_desktop::gstreamer::keep_recording_end(bin);
      gst_object_unref(bin);
    }
  }
  return GST_PAD_PROBE_OK;
}

// Puts the recording head (the stamping, leaky queue) before the conversion
// and lets the conversion produce the encoder's I420 on several threads.
// Runs before the bin leaves NULL, while nothing flows.
void becomeRecordingHead(AutoVideoFlip* self) {
  if (self->queue || !self->convert) return;
  GstElement* queue = gst_element_factory_make("queue", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  if (!queue || !filter) {
    if (queue) gst_object_unref(queue);
    if (filter) gst_object_unref(filter);
    return;
  }
  g_object_set(queue, "max-size-buffers", kWaitingFrames, "max-size-bytes", 0u, "max-size-time", guint64(0), nullptr);
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  GstCaps* i420 = gst_caps_from_string("video/x-raw, format=(string)I420");
  g_object_set(filter, "caps", i420, nullptr);
  gst_caps_unref(i420);
  g_object_set(self->convert, "n-threads", kConversionThreads, nullptr);

  // The bin's sink leads to the conversion: it is let go before the queue
  // takes its place.
  gst_ghost_pad_set_target(GST_GHOST_PAD(self->sink), nullptr);
  gst_element_unlink(self->convert, self->flip);
  gst_bin_add_many(GST_BIN(self), queue, filter, nullptr);
  GstPad* in = gst_element_get_static_pad(queue, "sink");
  if (!gst_element_link_many(queue, self->convert, filter, self->flip, nullptr)) {
    // Keep the plain flip rather than a bin that cannot link.
    GST_WARNING_OBJECT(self, "the recording head could not be linked; the frames keep their own times");
    gst_element_unlink_many(queue, self->convert, filter, self->flip, nullptr);
    gst_bin_remove_many(GST_BIN(self), queue, filter, nullptr);
    gst_element_link(self->convert, self->flip);
    GstPad* plain = gst_element_get_static_pad(self->convert, "sink");
    gst_ghost_pad_set_target(GST_GHOST_PAD(self->sink), plain);
    gst_object_unref(plain);
    gst_object_unref(in);
    return;
  }
  gst_ghost_pad_set_target(GST_GHOST_PAD(self->sink), in);
  self->probe = gst_pad_add_probe(
      in, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM), stamp, self, nullptr);
  gst_object_unref(in);
  self->queue = queue;
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
  auto* self = reinterpret_cast<AutoVideoFlip*>(element);
  // The encoding bin may bring the element to READY before adding it: by
  // PAUSED, before anything flows, it is in place.
  if ((transition == GST_STATE_CHANGE_NULL_TO_READY || transition == GST_STATE_CHANGE_READY_TO_PAUSED) &&
      insideEncoder(element))
    becomeRecordingHead(self);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    GST_OBJECT_LOCK(self);
    self->firstArrival = GST_CLOCK_TIME_NONE;
    GST_OBJECT_UNLOCK(self);
  }
  return GST_ELEMENT_CLASS(auto_video_flip_parent_class)->change_state(element, transition);
}

void auto_video_flip_class_init(AutoVideoFlipClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->set_property = setProperty;
  object->get_property = getProperty;
  g_object_class_install_property(
      object, PROP_VIDEO_DIRECTION,
      g_param_spec_enum("video-direction", "Video direction", "Rotation and flipping",
                        GST_TYPE_VIDEO_ORIENTATION_METHOD, GST_VIDEO_ORIENTATION_AUTO,
                        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  static GstStaticPadTemplate sink = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
  static GstStaticPadTemplate src = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  element->change_state = changeState;
  gst_element_class_add_static_pad_template(element, &sink);
  gst_element_class_add_static_pad_template(element, &src);
  gst_element_class_set_static_metadata(element, "Automatic video flipper", "Filter/Effect/Video",
                                        "Turns video as its orientation tags say", "Ombrel");
}

void auto_video_flip_init(AutoVideoFlip* self) {
  self->queue = nullptr;
  self->probe = 0;
  self->sink = nullptr;
  self->firstArrival = GST_CLOCK_TIME_NONE;
  self->firstStamp = GST_CLOCK_TIME_NONE;
  self->lastStamp = GST_CLOCK_TIME_NONE;
  self->flip = gst_element_factory_make("videoflip", nullptr);
  self->convert = gst_element_factory_make("videoconvert", nullptr);
  if (!self->flip || !self->convert) {
    // Without the base plugins there is nothing to wrap: the bin stays
    // without pads and the pipeline that wanted it reports the link failure.
    if (self->convert) gst_object_unref(self->convert);
    if (self->flip) gst_object_unref(self->flip);
    self->flip = nullptr;
    self->convert = nullptr;
    return;
  }
  g_object_set(self->flip, "video-direction", GST_VIDEO_ORIENTATION_AUTO, nullptr);
  gst_bin_add_many(GST_BIN(self), self->convert, self->flip, nullptr);
  gst_element_link(self->convert, self->flip);
  GstPad* in = gst_element_get_static_pad(self->convert, "sink");
  GstPad* out = gst_element_get_static_pad(self->flip, "src");
  self->sink = gst_ghost_pad_new("sink", in);
  gst_element_add_pad(GST_ELEMENT(self), self->sink);
  gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new("src", out));
  gst_object_unref(in);
  gst_object_unref(out);
}

gboolean pluginInit(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(flip_debug, "ombrelvideoflip", 0, "the recorder's video head");
  // A newer GStreamer's own element wins: ours ranks below it.
  return gst_element_register(plugin, "autovideoflip", GST_RANK_NONE, auto_video_flip_get_type());
}

}  // namespace

#define PACKAGE "ombrel"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, ombrelvideoflip, "Video flipping for older GStreamer releases",
                  pluginInit, "0.1.32", "unknown", "ombrel", "https://ombrel.invalid/")
