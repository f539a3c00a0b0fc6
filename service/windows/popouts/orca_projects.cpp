/*
 * Locates a sidebar section in an element tree, works out its rectangle in screen points and cuts
 * such a region out of video frames. find keeps references to the elements, and bounds reads their
 * frames anew on each call, so a moved or resized sidebar is followed without another search. The
 * crop knows nothing of elements: it takes a region in fractions of the frame, which pixels turns
 * into even pixel edges. The region is shared under a lock, while the buffer pool is touched by
 * crop alone.
 */
#include "service/windows/popouts/orca_projects.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace ombrel::popouts {

namespace {

bool hasClass(const ElementRef& e, std::string_view name) { return containsText(strings(e, "AXDOMClassList"), name); }

// Depth-first search that tests the element itself before its children. The depth counts levels
// below it, so 0 tests just the element.
ElementRef first(const ElementRef& e, int depth, const std::function<bool(const ElementRef&)>& matching) {
  if (!e) return nullptr;
  if (matching(e)) return e;
  if (depth <= 0) return nullptr;
  for (auto& c : elements(e, "AXChildren"))
    if (auto found = first(c, depth - 1, matching)) return found;
  return nullptr;
}

bool isProjectsHeading(const ElementRef& e) {
  static const char* kLabels[] = {"Projects",          "Workspaces",          "Collapse Projects",
                                  "Expand Projects",   "Collapse Workspaces", "Expand Workspaces"};
  // The label may sit in any of these attributes; a value that is not a string is passed over, and
  // the comparison is exact, case included.
  for (const char* attribute : {"AXTitle", "AXDescription", "AXValue"}) {
    Value v = e->attribute(attribute);
    auto* s = std::get_if<std::string>(&v);
    if (!s) continue;
    for (const char* l : kLabels)
      if (*s == l) return true;
  }
  return false;
}

}  // namespace

std::optional<OrcaProjects> OrcaProjects::find(Accessibility& accessibility, int32_t pid, const Box& bounds) {
  auto app = accessibility.application(pid);
  if (!app) return std::nullopt;
  // The timeout and the request for web content come before the first read of the tree, since the
  // sidebar is part of that content.
  app->setTimeout(0.08);
  app->setAttribute("AXManualAccessibility", true);
  auto window = windowMatching(app, bounds);
  if (!window) return std::nullopt;
  auto sidebar = first(window, 18, [](const ElementRef& e) {
    return hasClass(e, "bg-worktree-sidebar") && hasClass(e, "overflow-hidden");
  });
  if (!sidebar) return std::nullopt;
  auto header = first(sidebar, 3, isProjectsHeading);
  if (!header) return std::nullopt;
  ElementRef bots;
  // The divider is looked for among direct children only. Without one, bots stays null and bounds
  // ends the section by the scroll area instead.
  for (auto& c : elements(sidebar, "AXChildren"))
    if (hasClass(c, "border-worktree-sidebar-section-divider")) {
      bots = c;
      break;
    }
  return OrcaProjects{sidebar, header, bots};
}

std::optional<Box> OrcaProjects::bounds(const Box& window) const {
  auto s = frame(sidebar);
  auto h = frame(header);
  if (!s || !h) return std::nullopt;
  Box heading = *h;
  // A low heading grows evenly on both sides to 32 points: one at y 66 and 20 high becomes 60 to
  // 92.
  if (heading.height < 32) {
    double grow = (32 - heading.height) / 2;
    heading.y -= grow;
    heading.height = 32;
  }
  // Fallback end of the section, used when no scroll area qualifies or its frame cannot be read.
  double m = heading.bottom() + 4;
  auto scroll = first(sidebar, 3, [&](const ElementRef& e) {
    if (!hasClass(e, "worktree-sidebar-scrollbar")) return false;
    auto f = frame(e);
    // One point of slack for rounding: with the heading ending at 92, a scroll area at 91 counts
    // and one at 90 does not.
    return f && f->top() >= heading.bottom() - 1;
  });
  if (scroll)
    if (auto f = frame(scroll)) m = f->bottom();
  Box column{s->x, s->top(), s->width, std::min(m, s->bottom()) - s->top()};
  double end = column.bottom();
  // A divider above the heading belongs to another section and must not end this one.
  if (bots)
    if (auto b = frame(bots); b && b->top() > heading.top()) end = b->top();
  // Heading at 60, sidebar from 40, scroll area to 692 and divider at 500: the section runs from
  // 52 to 500, 448 points high.
  double top = std::max(column.top(), heading.top() - 8);
  double bottom = std::min(column.bottom(), end);
  // Written as a negation so that a NaN coordinate is turned away too.
  if (!(top < bottom)) return std::nullopt;
  Box area = Box{column.x, top, column.width, bottom - top}.intersect(window);
  if (area.width < 64 || area.height < 24) return std::nullopt;
  return area;
}

PixelRect pixels(const Box& region, int width, int height) {
  double w = width, h = height;
  // Edges round inwards to even pixels: 0.1 of 1001 is 100.1, which gives 102, and a right edge at
  // 400.4 gives 400.
  int left = 2 * static_cast<int>(std::ceil(region.left() * w / 2));
  int top = 2 * static_cast<int>(std::ceil(region.top() * h / 2));
  int right = 2 * static_cast<int>(std::floor(region.right() * w / 2));
  int bottom = 2 * static_cast<int>(std::floor(region.bottom() * h / 2));
  return PixelRect{left, top, std::max(right - left, 0), std::max(bottom - top, 0)};
}

void OrcaProjectsCrop::setRegion(std::optional<Box> region) {
  std::lock_guard guard(lock_);
  region_ = region;
}

std::optional<Box> OrcaProjectsCrop::region() const {
  std::lock_guard guard(lock_);
  return region_;
}

std::shared_ptr<const display::VideoBuffer> OrcaProjectsCrop::crop(const display::VideoBuffer& frame) {
  // A copy taken under the lock, so setRegion never waits for the pixel copying below.
  auto region = this->region();
  if (!region) return nullptr;
  PixelRect r = pixels(*region, frame.width(), frame.height());
  // Keep inside the frame (a region past its edges is cut off).
  r.left = std::clamp(r.left, 0, frame.width() & ~1);
  r.top = std::clamp(r.top, 0, frame.height() & ~1);
  r.width = std::min(r.width, (frame.width() - r.left) & ~1);
  r.height = std::min(r.height, (frame.height() - r.top) & ~1);
  if (r.width < 2 || r.height < 2) return nullptr;
  // Pooled buffers fit one size and format. Clearing drops just the pool's references; a buffer
  // still held elsewhere lives on.
  if (poolWidth_ != r.width || poolHeight_ != r.height || (!pool_.empty() && pool_.front()->format() != frame.format())) {
    pool_.clear();
    poolWidth_ = r.width, poolHeight_ = r.height;
  }
  std::shared_ptr<display::VideoBuffer> out;
  for (auto& b : pool_)
    if (b.use_count() == 1) {
      out = b;
      break;
    }
  if (!out) {
    out = std::make_shared<display::VideoBuffer>(frame.format(), r.width, r.height);
    // With four buffers pooled and all in use, the new one is not kept and goes away with its last
    // holder.
    if (pool_.size() < 4) pool_.push_back(out);
  }
  for (int row = 0; row < r.height; ++row)
    std::memcpy(out->y() + static_cast<size_t>(row) * out->strideY(),
                frame.y() + static_cast<size_t>(r.top + row) * frame.strideY() + r.left, r.width);
  // Chroma has half the rows of luma; the even edges make these halves exact.
  int chromaRows = r.height / 2, chromaTop = r.top / 2;
  if (frame.format() == display::PixelFormat::i420) {
    int cw = r.width / 2, cl = r.left / 2;
    for (int row = 0; row < chromaRows; ++row) {
      std::memcpy(out->u() + static_cast<size_t>(row) * out->strideU(),
                  frame.u() + static_cast<size_t>(chromaTop + row) * frame.strideU() + cl, cw);
      std::memcpy(out->v() + static_cast<size_t>(row) * out->strideV(),
                  frame.v() + static_cast<size_t>(chromaTop + row) * frame.strideV() + cl, cw);
    }
  } else {
    // NV12 interleaves U and V, so a chroma row has as many bytes as luma pixels and the left
    // offset is not halved.
    for (int row = 0; row < chromaRows; ++row)
      std::memcpy(out->u() + static_cast<size_t>(row) * out->strideU(),
                  frame.u() + static_cast<size_t>(chromaTop + row) * frame.strideU() + r.left, r.width);
  }
  return out;
}

}  // namespace ombrel::popouts
