#include "app/gstreamer/recording_end.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

GST_DEBUG_CATEGORY_STATIC(end_debug);
#define GST_CAT_DEFAULT end_debug

namespace ombrel_desktop::gstreamer {
namespace {

// One guarded encoding bin.
struct Guard {
  GstElement* bin;  // not held: the probes go with its pads
  std::mutex mutex;
  bool drained = false;
};

// The sinks that have not yet seen the end of their stream.
struct SinksAtEnd {
  std::mutex mutex;
  std::condition_variable changed;
  size_t waiting = 0;
};

template <typename T>
gpointer share(const std::shared_ptr<T>& shared) {
  return new std::shared_ptr<T>(shared);
}
template <typename T>
void unshare(gpointer data) {
  delete static_cast<std::shared_ptr<T>*>(data);
}
template <typename T>
T& shared(gpointer data) {
  return **static_cast<std::shared_ptr<T>*>(data);
}

GstPadProbeReturn sinkReachedEnd(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
  auto& sinks = shared<SinksAtEnd>(data);
  {
    std::lock_guard lock(sinks.mutex);
    if (sinks.waiting > 0) --sinks.waiting;
  }
  sinks.changed.notify_all();
  return GST_PAD_PROBE_OK;
}

// Calls `each` with every element inside `bin`, at any depth.
template <typename Each>
void forEachElement(GstBin* bin, Each&& each) {
  GstIterator* elements = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(elements, &item)) {
      case GST_ITERATOR_OK:
        each(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(elements);  // an element seen twice is harmless to the callers
        break;
      default:
        more = false;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
}

// Ends the bin's streams behind the frames it holds and waits until the end
// has reached every sink of the pipeline (so the muxer's last fragment has
// been handed over), at most kDrainLimit.
void drain(GstElement* bin) {
  GstObject* top = GST_OBJECT(gst_object_ref(bin));
  for (GstObject* up; (up = gst_object_get_parent(top));) {
    gst_object_unref(top);
    top = up;
  }
  auto sinks = std::make_shared<SinksAtEnd>();
  std::vector<std::pair<GstPad*, gulong>> watched;
  if (GST_IS_BIN(top)) {
    forEachElement(GST_BIN(top), [&](GstElement* element) {
      if (GST_IS_BIN(element) || !GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK)) return;
      if (GstPad* pad = gst_element_get_static_pad(element, "sink"))
        watched.emplace_back(pad, gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, sinkReachedEnd,
                                                    share(sinks), unshare<SinksAtEnd>));
    });
  }
  {
    std::lock_guard lock(sinks->mutex);
    sinks->waiting = watched.size();
  }

  // The inputs themselves were marked flushing by the flush that stopped at
  // them: the end goes to what they lead to, which kept its frames.
  bool ended = false;
  GstIterator* pads = gst_element_iterate_sink_pads(bin);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
    auto* pad = GST_PAD(g_value_get_object(&item));
    if (GST_IS_GHOST_PAD(pad)) {
      if (GstPad* target = gst_ghost_pad_get_target(GST_GHOST_PAD(pad))) {
        ended = gst_pad_send_event(target, gst_event_new_eos()) || ended;
        gst_object_unref(target);
      }
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(pads);

  if (ended && !watched.empty()) {
    std::unique_lock lock(sinks->mutex);
    if (sinks->changed.wait_for(lock, kDrainLimit, [&] { return sinks->waiting == 0; }))
      GST_DEBUG_OBJECT(bin, "the recording's last frames reached the file before the stop");
    else
      GST_WARNING_OBJECT(bin, "the recording's last frames did not come out within %lld ms",
                         static_cast<long long>(kDrainLimit.count()));
  }
  for (auto& [pad, id] : watched) {
    gst_pad_remove_probe(pad, id);
    gst_object_unref(pad);
  }
  gst_object_unref(top);
}

// A flush at a guarded input: the first one drains the bin; it and every
// later flush go no further.
GstPadProbeReturn stopFlush(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto type = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info));
  if (type != GST_EVENT_FLUSH_START && type != GST_EVENT_FLUSH_STOP) return GST_PAD_PROBE_OK;
  auto& guard = shared<Guard>(data);
  bool first = false;
  if (type == GST_EVENT_FLUSH_START) {
    std::lock_guard lock(guard.mutex);
    first = !guard.drained;
    guard.drained = true;
  }
  if (first) drain(guard.bin);
  return GST_PAD_PROBE_DROP;
}

constexpr const char* kGuarded = "ombrel-recording-end";

}  // namespace

void keep_recording_end(GstElement* encodingBin) {
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    GST_DEBUG_CATEGORY_INIT(end_debug, "ombrelrecordingend", 0, "the end of a recording");
    g_once_init_leave(&once, 1);
  }
  GST_OBJECT_LOCK(encodingBin);
  bool guarded = g_object_get_data(G_OBJECT(encodingBin), kGuarded) != nullptr;
  if (!guarded) g_object_set_data(G_OBJECT(encodingBin), kGuarded, GINT_TO_POINTER(1));
  GST_OBJECT_UNLOCK(encodingBin);
  if (guarded) return;

  auto guard = std::make_shared<Guard>();
  guard->bin = encodingBin;
  GstIterator* pads = gst_element_iterate_sink_pads(encodingBin);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
    // Flush events reach only probes that ask for them by name.
    gst_pad_add_probe(GST_PAD(g_value_get_object(&item)),
                      GstPadProbeType(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH), stopFlush,
                      share(guard), unshare<Guard>);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(pads);
  GST_DEBUG_OBJECT(encodingBin, "a stop keeps the end of this recording");
}

}  // namespace ombrel_desktop::gstreamer
