#include "service/windows/window_pattern.hpp"

#include <cairo.h>

#include <array>
#include <future>

namespace ombrel::windows {

using display::monotonicNs;
using display::PixelFormat;
using display::VideoBuffer;

namespace {

uint64_t next(uint64_t x) { return x * 6364136223846793005ull + 1442695040888963407ull; }

constexpr std::array<const char*, 26> kWords = {
    "let",  "frame", "window", "stream", "encode", "return", "guard", "self", "pixels", "await", "queue", "func",  "peer",
    "track", "offer", "answer", "if",    "else",   "for",    "in",    "true", "false",  "0x7f",  "nil",   "width", "height"};

}  // namespace

std::vector<std::string> PatternCanvas::lines(int64_t seed, int count, int characters) {
  std::vector<std::string> result;
  uint64_t x = static_cast<uint64_t>(seed) * 11400714819323198485ull + 1;
  for (int n = 0; n < count; ++n) {
    x = next(x);
    std::string line((x >> 33) % 8, ' ');
    while (static_cast<int>(line.size()) < characters) {
      uint64_t t = next(x);
      std::string word = kWords[(t >> 33) % 26];
      x = next(t);
      line += word;
      line += (x >> 33) % 5 == 0 ? "(" : " ";
    }
    x = next(x);
    // The grey level of the line rides along after a tab: 55 ... 94 (hundredths).
    line += '\t' + std::to_string(55 + (x >> 33) % 40);
    result.push_back(std::move(line));
  }
  return result;
}

PatternCanvas PatternCanvas::draw(int width, int height, int64_t seed) {
  PatternCanvas c;
  c.width = width;
  c.height = height;
  int L = height < 480 ? 12 : height / 40;
  int R = height / L;
  c.lineHeight = L;
  c.period = std::max(L * (R + 1), L * 8);
  int P = c.period;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, P);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.08, 0.08, 0.08);
  cairo_paint(cr);
  cairo_select_font_face(cr, "monospace", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, L * 0.78);
  int characters = width / std::max(L / 2, 1);
  auto text = lines(seed, P / L, characters);
  for (int n = 1; n <= static_cast<int>(text.size()); ++n) {
    const std::string& entry = text[n - 1];
    auto tab = entry.rfind('\t');
    double grey = std::stoi(entry.substr(tab + 1)) / 100.0;
    cairo_set_source_rgb(cr, grey, grey, grey);
    cairo_move_to(cr, 6, L * n - L * 0.25);
    cairo_show_text(cr, entry.substr(0, tab).c_str());
  }
  cairo_surface_flush(surface);
  const uint8_t* pixels = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  std::vector<uint8_t> page(static_cast<size_t>(width) * P);
  for (int y = 0; y < P; ++y)
    for (int x = 0; x < width; ++x) {
      uint32_t v = pixels[y * stride + x * 4 + 1];  // green of a grey pixel
      page[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(16 + ((v * 7204443u) >> 23));
    }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  c.luma.resize(static_cast<size_t>(width) * (height + P));
  for (int i = 0; i < height + P; ++i)
    std::copy_n(page.data() + static_cast<size_t>(i % P) * width, width, c.luma.data() + static_cast<size_t>(i) * width);
  return c;
}

WindowPattern::WindowPattern(int width, int height, int fps, bool moving, int64_t seed, OnFrame onFrame)
    : fps_(fps),
      moving_(moving),
      seed_(seed),
      onFrame_(std::move(onFrame)),
      queue_(platform::makeQueue("ombrel.window.pattern." + std::to_string(seed))),
      timer_(queue_),
      width_(width),
      height_(height) {}

WindowPattern::~WindowPattern() = default;

std::shared_ptr<WindowPattern> WindowPattern::create(int width, int height, int fps, bool moving, int64_t seed,
                                                     OnFrame onFrame) {
  return std::shared_ptr<WindowPattern>(new WindowPattern(width, height, fps, moving, seed, std::move(onFrame)));
}

void WindowPattern::start() {
  boost::asio::post(queue_, [self = shared_from_this()] {
    self->prepare();
    std::weak_ptr<WindowPattern> weak = self;
    self->repeater_ = FrameRepeater::create(self->queue_, [weak](Frame frame, uint64_t ns) {
      if (auto pattern = weak.lock()) pattern->onFrame_(std::move(frame), ns);
    });
    self->repeater_->setFrameRate(self->fps_);
    self->emit();
    self->schedule();
  });
}

void WindowPattern::prepare() {
  if (width_ <= 0 || height_ <= 0) {
    canvas_.reset();
    return;
  }
  canvas_ = std::make_unique<PatternCanvas>(PatternCanvas::draw(width_, height_, seed_));
}

void WindowPattern::emit() {
  if (!canvas_) return;
  auto buffer = std::make_shared<VideoBuffer>(PixelFormat::i420, width_, height_);
  int offset = moving_ ? static_cast<int>((frameNumber_ * 4) % canvas_->period) : 0;
  frameNumber_ += 1;
  std::copy_n(canvas_->luma.data() + static_cast<size_t>(offset) * width_, static_cast<size_t>(width_) * height_,
              buffer->y());
  std::fill_n(buffer->u(), static_cast<size_t>(buffer->chromaWidth()) * buffer->chromaHeight() * 2, uint8_t{128});
  if (repeater_) repeater_->frame(std::move(buffer), monotonicNs());
}

void WindowPattern::schedule() {
  timer_.cancel();
  if (!moving_ || !repeater_) return;
  auto interval = std::chrono::nanoseconds(1'000'000'000 / std::max(fps_, 1));
  // Frames keep a steady beat: the time taken to make and hand on a frame
  // does not push the next one back (a beat missed by more than a frame is
  // let go rather than made up).
  auto now = std::chrono::steady_clock::now();
  due_ = due_ == std::chrono::steady_clock::time_point{} || due_ + interval < now ? now + interval : due_ + interval;
  timer_.expires_at(due_);
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    auto self = weak.lock();
    if (!self || !self->repeater_) return;
    self->emit();
    self->schedule();
  });
}

void WindowPattern::resize(int width, int height) {
  boost::asio::post(queue_, [weak = weak_from_this(), width, height] {
    auto self = weak.lock();
    if (!self || width <= 0 || height <= 0 || (width == self->width_ && height == self->height_)) return;
    self->width_ = width;
    self->height_ = height;
    self->prepare();
    self->emit();
  });
}

void WindowPattern::setFrameRate(int fps) {
  boost::asio::post(queue_, [weak = weak_from_this(), fps] {
    auto self = weak.lock();
    if (!self || fps < 1 || fps == self->fps_ || !self->repeater_) return;
    self->fps_ = fps;
    self->repeater_->setFrameRate(fps);
    self->schedule();
  });
}

void WindowPattern::setPaused(bool paused) {
  boost::asio::post(queue_, [weak = weak_from_this(), paused] {
    auto self = weak.lock();
    if (self && self->repeater_) self->repeater_->setPaused(paused);
  });
}

void WindowPattern::stop() {
  std::promise<void> done;
  boost::asio::post(queue_, [self = shared_from_this(), &done] {
    self->timer_.cancel();
    if (self->repeater_) self->repeater_->stop();
    self->repeater_.reset();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace ombrel::windows
