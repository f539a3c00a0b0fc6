#pragma once
// Element trees written out in JSON, for driving the popouts without another
// application: tests describe a browser, Orca or Warp window as the
// Accessibility tree it would publish and change it while the code reads it.
//
// A node is an object with any of these keys:
//   "name"          a handle for tests and for references (not an attribute)
//   "role", "subrole", "title", "description", "help", "identifier",
//   "value", "dom_id", "document"    text attributes (AXRole, AXSubrole, ...,
//                                    AXDOMIdentifier, AXDocument)
//   "url"           AXURL, as a web address value
//   "selected"      AXSelected (true/false)
//   "classes"       AXDOMClassList (list of texts)
//   "frame"         [x, y, width, height] in screen points
//   "actions"       action names
//   "tabs", "selected_children"   names of elements (AXTabs, AXSelectedChildren)
//   "close_button"  name of an element (AXCloseButton)
//   "children"      child nodes, front-most first
// AXParent, AXChildren, AXWindow (the nearest "AXWindow" above) and, on an
// application, AXWindows follow from the shape of the tree.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "service/windows/popouts/accessibility.hpp"

namespace ombrel::popouts {

class ScriptedElement : public Element, public std::enable_shared_from_this<ScriptedElement> {
 public:
  Value attribute(std::string_view name) const override;
  bool setAttribute(std::string_view name, const Value& value) override;
  std::vector<std::string> actions() const override;
  bool perform(std::string_view action) override;
  bool same(const Element& other) const override { return this == &other; }
  ElementRef elementAt(Point point) const override;
  void setTimeout(double seconds) override;

  // Test controls.
  void set(const std::string& name, Value value);
  void unset(const std::string& name);
  void setActions(std::vector<std::string> actions);
  void append(const std::shared_ptr<ScriptedElement>& child);
  // Takes the child out of the tree; like an element of a closed view, it
  // and everything in it then read as absent and perform nothing.
  void remove(const std::shared_ptr<ScriptedElement>& child);
  // Runs when an action is performed; its result is the action's.
  std::function<bool(ScriptedElement&, std::string_view)> onPerform;
  // Actions performed so far, in order.
  std::vector<std::string> performed() const;
  double timeout() const;
  std::shared_ptr<ScriptedElement> parent() const;
  std::vector<std::shared_ptr<ScriptedElement>> children() const;

 private:
  friend class ScriptedTree;
  std::shared_ptr<std::recursive_mutex> lock_;
  std::map<std::string, Value, std::less<>> attributes_;
  std::vector<std::string> actions_;
  std::vector<std::string> performed_;
  std::vector<std::shared_ptr<ScriptedElement>> children_;
  std::weak_ptr<ScriptedElement> parent_;
  double timeout_ = 0;
  bool gone_ = false;
  // Nodes named in "tabs", "selected_children" and "close_button".
  std::map<std::string, std::vector<std::string>, std::less<>> references_;
  std::map<std::string, std::shared_ptr<ScriptedElement>>* names_ = nullptr;
};

using ScriptedRef = std::shared_ptr<ScriptedElement>;

// One application's tree: its application element and the named nodes.
class ScriptedTree {
 public:
  // `root` describes the application element; its "children" are its windows.
  explicit ScriptedTree(const nlohmann::json& root);
  ScriptedRef application() const { return root_; }
  // The node named so (throws std::out_of_range when there is none).
  ScriptedRef operator[](const std::string& name) const { return names_->at(name); }
  // Builds a detached node that can be appended to this tree.
  ScriptedRef make(const nlohmann::json& node);

 private:
  ScriptedRef build(const nlohmann::json& node, const ScriptedRef& parent);
  std::shared_ptr<std::recursive_mutex> lock_;
  std::shared_ptr<std::map<std::string, ScriptedRef>> names_;
  ScriptedRef root_;
};

class ScriptedAccessibility : public Accessibility {
 public:
  bool trusted() override;
  ElementRef application(int32_t pid) override;
  std::optional<std::string> bundle(int32_t pid) override;

  void setTrusted(bool trusted);
  // Publishes a process: its application identifier and tree (null: none).
  void add(int32_t pid, std::string bundle, std::shared_ptr<ScriptedTree> tree);
  void quit(int32_t pid);
  // How often application() was asked for so far.
  int applicationRequests() const;

 private:
  mutable std::mutex lock_;
  bool trusted_ = true;
  int requests_ = 0;
  std::map<int32_t, std::pair<std::string, std::shared_ptr<ScriptedTree>>> processes_;
};

}  // namespace ombrel::popouts
