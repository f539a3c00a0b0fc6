#pragma once
// The one thread of the display-streaming instance that runs the GLib
// default main context: GTK and the browser popout panels live there, and
// the element reads over AT-SPI run there too (libatspi is not
// thread-safe). Started on first use; it runs until the process exits.
#include <functional>
#include <future>
#include <type_traits>

namespace ombrel::popouts {

// Runs `work` on the main thread, later.
void onMainThread(std::function<void()> work);
bool isMainThread();

// Runs `work` on the main thread and waits for its result (directly when
// called there).
template <typename F>
auto onMainThreadAndWait(F&& work) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (isMainThread()) return work();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
  auto result = task->get_future();
  onMainThread([task] { (*task)(); });
  return result.get();
}

}  // namespace ombrel::popouts
