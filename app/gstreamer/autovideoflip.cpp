// "autovideoflip" for GStreamer releases that lack it (it came with 1.24).
// WebKitGTK's media recorder puts one between the captured track and the
// encoder and cannot link its pipeline without it. Ours is a bin around
// "videoflip" whose "video-direction" is forwarded, automatic by default
// (turns the picture as its orientation tags say), like the newer element.
#include <gst/gst.h>
#include <gst/video/video.h>

namespace {

struct AutoVideoFlip {
  GstBin parent;
  GstElement* flip;
};

struct AutoVideoFlipClass {
  GstBinClass parent_class;
};

enum { PROP_0, PROP_VIDEO_DIRECTION };

GType auto_video_flip_get_type();
G_DEFINE_TYPE(AutoVideoFlip, auto_video_flip, GST_TYPE_BIN)

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<AutoVideoFlip*>(object);
  if (id == PROP_VIDEO_DIRECTION) g_object_set_property(G_OBJECT(self->flip), "video-direction", value);
  else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<AutoVideoFlip*>(object);
  if (id == PROP_VIDEO_DIRECTION) g_object_get_property(G_OBJECT(self->flip), "video-direction", value);
  else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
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
  gst_element_class_add_static_pad_template(element, &sink);
  gst_element_class_add_static_pad_template(element, &src);
  gst_element_class_set_static_metadata(element, "Automatic video flipper", "Filter/Effect/Video",
                                        "Turns video as its orientation tags say", "Ombrel");
}

void auto_video_flip_init(AutoVideoFlip* self) {
  self->flip = gst_element_factory_make("videoflip", nullptr);
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  if (!self->flip || !convert) {
    // Without the base plugins there is nothing to wrap: the bin stays
    // without pads and the pipeline that wanted it reports the link failure.
    if (convert) gst_object_unref(convert);
    if (self->flip) gst_object_unref(self->flip);
    self->flip = nullptr;
    return;
  }
  g_object_set(self->flip, "video-direction", GST_VIDEO_ORIENTATION_AUTO, nullptr);
  gst_bin_add_many(GST_BIN(self), convert, self->flip, nullptr);
  gst_element_link(convert, self->flip);
  GstPad* in = gst_element_get_static_pad(convert, "sink");
  GstPad* out = gst_element_get_static_pad(self->flip, "src");
  gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new("sink", in));
  gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new("src", out));
  gst_object_unref(in);
  gst_object_unref(out);
}

gboolean pluginInit(GstPlugin* plugin) {
  // A newer GStreamer's own element wins: ours ranks below it.
  return gst_element_register(plugin, "autovideoflip", GST_RANK_NONE, auto_video_flip_get_type());
}

}  // namespace

#define PACKAGE "ombrel"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, ombrelvideoflip, "Video flipping for older GStreamer releases",
                  pluginInit, "0.1.32", "unknown", "ombrel", "https://ombrel.invalid/")
