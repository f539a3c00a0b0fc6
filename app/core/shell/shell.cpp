#include "app/core/shell/shell.hpp"

#include <glib.h>

namespace ombrel_desktop {

namespace {
// Queues `run` on the main context; it never runs on the calling thread, so a
// request made before the loop starts still reaches it.
void queue(GMainContext* context, GSourceFunc run, gpointer data, GDestroyNotify release) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run, data, release);
  g_source_attach(source, context);
  g_source_unref(source);
}
}  // namespace

struct Shell::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::atomic<bool> exitAsked{false};
  std::atomic<int> status{0};
  std::thread::id mainThread = std::this_thread::get_id();
};

Shell::Shell() : impl_(std::make_unique<Impl>()) {
  impl_->context = g_main_context_default();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
}

bool Shell::onMainThread() const { return std::this_thread::get_id() == impl_->mainThread; }

Shell::~Shell() { g_main_loop_unref(impl_->loop); }

int Shell::run() {
  g_main_loop_run(impl_->loop);
  // A later run (tests run the loop more than once) can be ended again.
  impl_->exitAsked = false;
  return impl_->status.load();
}

void Shell::requestExit(int status) {
  bool expected = false;
  if (!impl_->exitAsked.compare_exchange_strong(expected, true)) return;
  impl_->status.store(status);
  GMainLoop* loop = impl_->loop;
  g_main_loop_ref(loop);
  queue(
      impl_->context,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop, [](gpointer data) { g_main_loop_unref(static_cast<GMainLoop*>(data)); });
}

void Shell::post(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  queue(
      impl_->context,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace ombrel_desktop
