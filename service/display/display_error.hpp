#pragma once
// The failures of display and window capture, each with a stable code and a
// message for the user; sessions send both to the headset.
#include <exception>
#include <string>

namespace ombrel::display {

class DisplayError : public std::exception {
 public:
  enum class Kind { failed, screenRecording, noDisplay, stopped };

  static DisplayError failed(std::string text) { return DisplayError(Kind::failed, std::move(text)); }
  static DisplayError screenRecording() { return DisplayError(Kind::screenRecording, {}); }
  static DisplayError noDisplay() { return DisplayError(Kind::noDisplay, {}); }
  static DisplayError stopped() { return DisplayError(Kind::stopped, {}); }

  Kind kind() const { return kind_; }
  std::string code() const;
  std::string message() const;
  const char* what() const noexcept override { return description_.c_str(); }
  friend bool operator==(const DisplayError& a, const DisplayError& b) {
    return a.kind_ == b.kind_ && a.description_ == b.description_;
  }

 private:
  DisplayError(Kind kind, std::string text);
  Kind kind_;
  std::string description_;
};

}  // namespace ombrel::display
