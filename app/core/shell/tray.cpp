#include "app/core/shell/tray.hpp"

#include <algorithm>
#include <cmath>

#include "app/core/app_config.hpp"

namespace ombrel_desktop::tray {

std::vector<uint8_t> glyph() {
  std::vector<uint8_t> out(kGlyphSize * kGlyphSize * 4, 0);
  for (int j = 0; j < kGlyphSize; ++j) {
    for (int i = 0; i < kGlyphSize; ++i) {
      double x = i + 0.5, y = j + 0.5;
      // A bar 58 x 32 with corners rounded by 10, less a notch of radius 9
      // on the middle of its lower edge: a headset with a nose cut-out.
      double qx = std::abs(x - 32) - 19, qy = std::abs(y - 32) - 6;
      double bar = std::min(std::max(qx, qy), 0.0) + std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) - 10;
      double notch = std::hypot(y - 48, x - 32) - 9;
      double d = std::max(bar, -notch);
      double alpha = std::round(255 * std::min(std::max(0.5 - d, 0.0), 1.0));
      out[(j * kGlyphSize + i) * 4 + 3] = static_cast<uint8_t>(std::min(alpha, 255.0));
    }
  }
  return out;
}

Tray::Tray(const std::vector<std::string>& serviceNames, bool terminalSync) {
  for (const auto& name : serviceNames) items_.push_back({"status-" + name, name + ": starting", false});
  if (terminalSync) items_.push_back({"approve", "Approve Headset…", false});
  items_.push_back({"", "", false});
  items_.push_back({"ghost", "Ghost Cast…", true});
  items_.push_back({"open", std::string("Open ") + kProductName + "…", true});
  items_.push_back({"restart", "Restart Services", true});
  items_.push_back({"", "", false});
  items_.push_back({"quit", std::string("Quit ") + kProductName, true});
}

void Tray::changed(const Item& item) {
  if (view_) view_->itemChanged(item);
}

void Tray::set_state(const std::string& service, service::State state) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_) {
    if (item.id != "status-" + service) continue;
    item.text = service + ": " + service::stateText(state);
    changed(item);
  }
}

void Tray::set_waiting(uint64_t count) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_) {
    if (item.id != "approve") continue;
    item.enabled = count > 0;
    item.text = count == 0   ? "Approve Headset…"
                : count == 1 ? "Approve Headset (1 waiting)…"
                             : "Approve Headset (" + std::to_string(count) + " waiting)…";
    changed(item);
  }
  title_ = count > 0 ? std::to_string(count) : "";
  if (view_) view_->titleChanged(title_);
}

void Tray::set_ghost(const std::optional<std::string>& label) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_) {
    if (item.id != "ghost") continue;
    item.text = label ? "End Ghost Cast (" + *label + ")" : "Ghost Cast…";
    changed(item);
  }
}

std::vector<Item> Tray::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::string Tray::tooltip() { return kProductName; }

std::string Tray::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

void Tray::attach(std::shared_ptr<View> view) {
  std::lock_guard lock(mutex_);
  view_ = std::move(view);
}

namespace {
std::mutex currentMutex;
std::shared_ptr<Tray> currentTray;
}  // namespace

std::shared_ptr<Tray> current() {
  std::lock_guard lock(currentMutex);
  return currentTray;
}

void set_current(std::shared_ptr<Tray> tray) {
  std::lock_guard lock(currentMutex);
  currentTray = std::move(tray);
}

}  // namespace ombrel_desktop::tray
