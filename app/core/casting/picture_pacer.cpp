#include "app/core/casting/picture_pacer.hpp"

#include <algorithm>
#include <cstring>

namespace ombrel_desktop::macos {

PicturePacer::PicturePacer(Handler handler, size_t window, std::chrono::milliseconds patience)
    : handler_(std::move(handler)), window_(std::max<size_t>(window, 1)), patience_(patience), thread_([this] { run(); }) {}

PicturePacer::~PicturePacer() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void PicturePacer::offer(int width, int height, const uint8_t* y, int strideY, const uint8_t* u, int strideU,
                         const uint8_t* v, int strideV) {
  if (width <= 0 || height <= 0) return;
  Picture picture;
  {
    std::lock_guard guard(mutex_);
    if (!spare_.empty()) {
      picture = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
  picture.width = width;
  picture.height = height;
  picture.planes.resize(size_t(width) * height + 2 * size_t(chromaWidth) * chromaHeight);
  uint8_t* out = picture.planes.data();
  for (int row = 0; row < height; ++row, out += width) std::memcpy(out, y + size_t(row) * strideY, size_t(width));
  for (const auto& [plane, stride] : {std::pair{u, strideU}, std::pair{v, strideV}})
    for (int row = 0; row < chromaHeight; ++row, out += chromaWidth)
      std::memcpy(out, plane + size_t(row) * stride, size_t(chromaWidth));
  {
    std::lock_guard guard(mutex_);
    picture.number = ++counts_.offered;
    if (waiting_) {
      ++counts_.dropped;
      spare_.push_back(std::move(*waiting_));
    }
    waiting_ = std::move(picture);
  }
  wake_.notify_all();
}

void PicturePacer::drawn(uint32_t number) {
  {
    std::lock_guard guard(mutex_);
    auto found = std::find(out_.begin(), out_.end(), number);
    if (found == out_.end()) return;
    // The page draws in order: a word for one is a word for those before it.
    out_.erase(out_.begin(), found + 1);
    lastWord_ = std::chrono::steady_clock::now();
  }
  wake_.notify_all();
}

PicturePacer::Counts PicturePacer::counts() const {
  std::lock_guard guard(mutex_);
  return counts_;
}

void PicturePacer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto ready = [&] { return stopping_ || (waiting_ && out_.size() < window_); };
    while (!ready()) {
      if (waiting_ && !out_.empty()) {
        // A page that has said nothing for a while (it went away, or lost a
        // word) gets pictures again.
        auto giveUp = lastWord_ + patience_;
        if (wake_.wait_until(lock, giveUp) == std::cv_status::timeout && !ready() &&
            std::chrono::steady_clock::now() >= giveUp)
          out_.clear();
      } else {
        wake_.wait(lock);
      }
    }
    if (stopping_) return;
    Picture picture = std::move(*waiting_);
    waiting_.reset();
    out_.push_back(picture.number);
    if (out_.size() == 1) lastWord_ = std::chrono::steady_clock::now();
    ++counts_.handed;
    lock.unlock();
    handler_(picture);
    lock.lock();
    spare_.push_back(std::move(picture));
    if (spare_.size() > 2) spare_.resize(2);
  }
}

}  // namespace ombrel_desktop::macos
