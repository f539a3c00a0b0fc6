#pragma once
// The desktop's input as a display stream uses it: injection through
// DisplayInput, hover ordering through PointerOrder, and the pointer's owner
// from the shared cursor ownership.
#include <memory>
#include <mutex>
#include <string>

#include "service/display/cursor_ownership.hpp"
#include "service/display/display_input.hpp"
#include "service/display/display_session.hpp"
#include "service/display/pointer_order.hpp"

namespace ombrel::display {

class DesktopInput final : public StreamInput {
 public:
  // Input on the X display `display` (empty: $DISPLAY).
  explicit DesktopInput(std::shared_ptr<DisplayCursorOwnership> cursor = nullptr, std::string display = {});

  bool permitted() override { return true; }  // X11 asks no permission for synthesized input
  void setDisplay(uint32_t) override {}  // input covers the whole X screen
  std::optional<std::string> handle(const nlohmann::json& message) override { return input_.handle(message); }
  void release() override { input_.releaseAll(); }
  std::optional<Hover> hover(const Hover& hover) override;
  std::optional<Hover> advance(int64_t sequence) override;
  void resetOrder() override;
  void useCursorOwnership(bool on) override;
  std::optional<std::string> cursorOwner() override;

  DisplayInput& input() { return input_; }

 private:
  std::shared_ptr<DisplayCursorOwnership> cursor_;
  DisplayInput input_;
  std::mutex lock_;
  PointerOrder order_;
  bool publishOwner_ = false;
};

}  // namespace ombrel::display
