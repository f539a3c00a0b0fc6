/*
 * Keeps a single detached thread iterating the GLib default main context and hands it work as
 * one-shot sources. Both public functions start the thread first, so mainId is settled before
 * anyone compares against it.
 */
#include "service/windows/popouts/main_thread.hpp"

#include <glib.h>

#include <mutex>
#include <thread>

#include "common/thread_name.hpp"

namespace ombrel::popouts {

namespace {

std::thread::id mainId;

void start() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> ready;
    auto started = ready.get_future();
    std::thread([&ready] {
      setThreadName("ombrel.panels");
      mainId = std::this_thread::get_id();
      GMainContext* context = g_main_context_default();
      g_main_context_acquire(context);
      ready.set_value();
      for (;;) g_main_context_iteration(context, TRUE);
    }).detach();
    // Once this returns, the thread has acquired the context and written mainId.
    started.wait();
  });
}

gboolean runWork(gpointer data) {
  // Takes back ownership of the heap copy made in onMainThread, so it is freed after its single
  // run.
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
  (*work)();
  return G_SOURCE_REMOVE;
}

}  // namespace

void onMainThread(std::function<void()> work) {
  start();
  GSource* source = g_idle_source_new();
  // Idle sources default to a lower priority, which would let other sources hold the work back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runWork, new std::function<void()>(std::move(work)), nullptr);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

bool isMainThread() {
  start();
  return std::this_thread::get_id() == mainId;
}

}  // namespace ombrel::popouts
