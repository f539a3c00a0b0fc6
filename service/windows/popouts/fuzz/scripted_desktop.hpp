#pragma once
// What the popout fuzz targets stand in for: another application's element
// tree, written in JSON as scripted_tree.hpp describes it, and an extension
// whose resolve answer is given text.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_reading.hpp"
#include "service/windows/popouts/drop_extensions.hpp"
#include "service/windows/popouts/scripted_tree.hpp"

namespace ombrel::popouts::fuzzing {

inline constexpr int32_t kPid = 4242;

// An extension that handles every application and answers `answer`.
class AnsweringExtensions : public DropExtensions {
 public:
  explicit AnsweringExtensions(std::string answer) : answer_(std::move(answer)) {}
  bool handles(const std::string&, const std::optional<std::string>&) const override { return true; }
  std::optional<std::filesystem::path> helper(const std::string& name) const override {
    return std::filesystem::path("/nonexistent/helpers") / name;
  }
  std::optional<std::string> resolve(const std::string&, const nlohmann::json&) const override { return answer_; }

 private:
  std::string answer_;
};

// A window and a press on it: {"point": [x, y], "bounds": [x, y, w, h],
// "app": tree}. None when the text does not describe one.
struct ScriptedPress {
  std::shared_ptr<ScriptedAccessibility> accessibility;
  Point point;
  Box bounds;
};

inline std::optional<ScriptedPress> readPress(std::string_view text, const std::string& bundle) {
  auto value = readJson(text);
  if (!value || !value->is_object()) return std::nullopt;
  try {
    ScriptedPress press;
    const auto& point = value->at("point");
    press.point = Point{point.at(0).get<double>(), point.at(1).get<double>()};
    if (auto bounds = value->find("bounds"); bounds != value->end())
      press.bounds = Box{bounds->at(0).get<double>(), bounds->at(1).get<double>(), bounds->at(2).get<double>(),
                         bounds->at(3).get<double>()};
    // The tree stands in for the application; a description the stand-in
    // cannot build is no input.
    auto tree = std::make_shared<ScriptedTree>(value->at("app"));
    press.accessibility = std::make_shared<ScriptedAccessibility>();
    press.accessibility->add(kPid, bundle, std::move(tree));
    return press;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace ombrel::popouts::fuzzing
