/*
 * Builds an in-memory element tree from JSON and answers the accessibility queries that popout
 * code makes on it. Nodes are created depth first, and each gets the mutex and name table of its
 * tree, so a read of one node and a change to another take turns. A read computes what follows
 * from the tree's shape, then looks up named references, and falls back to stored attributes last.
 * The name table belongs to the tree, which must therefore outlive any node whose references are
 * read. A separate process table, with its own mutex, maps process ids to trees.
 */
#include "service/windows/popouts/scripted_tree.hpp"

#include <algorithm>

namespace ombrel::popouts {

namespace {

// Keys whose text is stored unchanged under another name; keys with other value types have their
// own branches in build().
const std::map<std::string, std::string> kTextKeys = {
    {"role", "AXRole"},         {"subrole", "AXSubrole"},     {"title", "AXTitle"},
    {"description", "AXDescription"}, {"help", "AXHelp"},     {"identifier", "AXIdentifier"},
    {"dom_id", "AXDOMIdentifier"},    {"document", "AXDocument"},
};

// The values of these keys stay names until they are read, so a node may refer to one that is
// built after it.
const std::map<std::string, std::string> kReferenceKeys = {
    {"tabs", "AXTabs"}, {"selected_children", "AXSelectedChildren"}, {"close_button", "AXCloseButton"}};

}  // namespace

// The order of the checks matters: names computed from the tree hide stored attributes of the same
// name, so a value set for AXChildren is kept but not returned.
Value ScriptedElement::attribute(std::string_view name) const {
  std::lock_guard guard(*lock_);
  if (gone_) return {};
  if (name == "AXParent") {
    if (auto p = parent_.lock()) return ElementRef(p);
    return {};
  }
  if (name == "AXChildren") {
    std::vector<ElementRef> out(children_.begin(), children_.end());
    return out;
  }
  if (name == "AXWindows") {
    std::vector<ElementRef> out;
    // Looks at direct children only; a window nested deeper is not listed.
    for (auto& c : children_)
      if (auto r = c->attributes_.find("AXRole"); r != c->attributes_.end() && r->second == Value(std::string("AXWindow")))
        out.push_back(c);
    return out;
  }
  if (name == "AXWindow") {
    // The climb starts at the parent, so a window element does not report itself.
    for (auto p = parent_.lock(); p; p = p->parent_.lock())
      if (auto r = p->attributes_.find("AXRole"); r != p->attributes_.end() && r->second == Value(std::string("AXWindow")))
        return ElementRef(p);
    return {};
  }
  if (auto r = references_.find(name); r != references_.end() && names_) {
    std::vector<ElementRef> out;
    // Names without a node are skipped. Removed nodes stay in the table and are still returned,
    // but they read as absent.
    for (auto& n : r->second)
      if (auto f = names_->find(n); f != names_->end()) out.push_back(f->second);
    if (name == "AXCloseButton") return out.empty() ? Value{} : Value(out.front());
    return out;
  }
  if (auto a = attributes_.find(name); a != attributes_.end()) return a->second;
  return {};
}

// Reports success even for a removed node, whose attributes nevertheless keep reading as empty.
bool ScriptedElement::setAttribute(std::string_view name, const Value& value) {
  std::lock_guard guard(*lock_);
  attributes_[std::string(name)] = value;
  return true;
}

std::vector<std::string> ScriptedElement::actions() const {
  std::lock_guard guard(*lock_);
  if (gone_) return {};
  return actions_;
}

// The action is recorded before the hook runs, so it stays in the list even when the hook returns
// false. The hook is copied under the lock and called after its release; a slow hook therefore
// does not hold up readers on other threads.
bool ScriptedElement::perform(std::string_view action) {
  std::function<bool(ScriptedElement&, std::string_view)> hook;
  {
    std::lock_guard guard(*lock_);
    if (gone_ || std::find(actions_.begin(), actions_.end(), action) == actions_.end()) return false;
    performed_.emplace_back(action);
    hook = onPerform;
  }
  return hook ? hook(*this, action) : true;
}

ElementRef ScriptedElement::elementAt(Point point) const {
  std::lock_guard guard(*lock_);
  // Deepest node whose frame holds the point; front-most children first.
  std::function<ElementRef(const ScriptedElement&)> search = [&](const ScriptedElement& e) -> ElementRef {
    for (auto& c : e.children_) {
      auto f = c->attributes_.find("AXFrame");
      // A child without a frame is passed over together with everything below it.
      if (f == c->attributes_.end()) continue;
      const Box& b = std::get<Box>(f->second);
      // Right and bottom edges are outside, so a point on the line where two boxes meet belongs to
      // just one of them.
      if (point.x < b.x || point.y < b.y || point.x >= b.right() || point.y >= b.bottom()) continue;
      // The first child holding the point decides; siblings behind it are not tried.
      if (auto deeper = search(*c)) return deeper;
      return c;
    }
    return nullptr;
  };
  return search(*this);
}

void ScriptedElement::setTimeout(double seconds) {
  std::lock_guard guard(*lock_);
  timeout_ = seconds;
}

void ScriptedElement::set(const std::string& name, Value value) {
  std::lock_guard guard(*lock_);
  attributes_[name] = std::move(value);
}

// Clears both stores, because a reference left behind would still answer for the name.
void ScriptedElement::unset(const std::string& name) {
  std::lock_guard guard(*lock_);
  attributes_.erase(name);
  references_.erase(name);
}

void ScriptedElement::setActions(std::vector<std::string> actions) {
  std::lock_guard guard(*lock_);
  actions_ = std::move(actions);
}

// The child should come from make() of the same tree so that both share one mutex. Its gone_ mark
// is not cleared, so a node removed earlier still reads as absent after being appended again.
void ScriptedElement::append(const std::shared_ptr<ScriptedElement>& child) {
  std::lock_guard guard(*lock_);
  child->parent_ = shared_from_this();
  children_.push_back(child);
}

void ScriptedElement::remove(const std::shared_ptr<ScriptedElement>& child) {
  std::lock_guard guard(*lock_);
  std::erase(children_, child);
  child->parent_.reset();
  std::function<void(ScriptedElement&)> retire = [&](ScriptedElement& e) {
    // Marks the whole subtree, since callers may still hold references to nodes deep inside it.
    e.gone_ = true;
    for (auto& c : e.children_) retire(*c);
  };
  retire(*child);
}

std::vector<std::string> ScriptedElement::performed() const {
  std::lock_guard guard(*lock_);
  return performed_;
}

double ScriptedElement::timeout() const {
  std::lock_guard guard(*lock_);
  return timeout_;
}

std::shared_ptr<ScriptedElement> ScriptedElement::parent() const {
  std::lock_guard guard(*lock_);
  return parent_.lock();
}

std::vector<std::shared_ptr<ScriptedElement>> ScriptedElement::children() const {
  std::lock_guard guard(*lock_);
  return children_;
}

// The mutex and name table must exist before build() runs, because each node takes them over.
ScriptedTree::ScriptedTree(const nlohmann::json& root)
    : lock_(std::make_shared<std::recursive_mutex>()),
      names_(std::make_shared<std::map<std::string, ScriptedRef>>()) {
  root_ = build(root, nullptr);
}

ScriptedRef ScriptedTree::make(const nlohmann::json& node) {
  std::lock_guard guard(*lock_);
  return build(node, nullptr);
}

// Parents are held weakly and the name table by plain pointer; strong links there would form
// ownership cycles and keep the tree alive.
ScriptedRef ScriptedTree::build(const nlohmann::json& node, const ScriptedRef& parent) {
  auto e = std::make_shared<ScriptedElement>();
  e->lock_ = lock_;
  e->names_ = names_.get();
  e->parent_ = parent;
  for (auto& [key, value] : node.items()) {
    if (key == "name") {
      (*names_)[value.get<std::string>()] = e;
    } else if (auto t = kTextKeys.find(key); t != kTextKeys.end()) {
      e->attributes_[t->second] = value.get<std::string>();
    } else if (key == "value") {
      if (value.is_string())
        e->attributes_["AXValue"] = value.get<std::string>();
      else if (value.is_boolean())
        e->attributes_["AXValue"] = value.get<bool>();
      else
        e->attributes_["AXValue"] = value.get<double>();
    } else if (key == "url") {
      e->attributes_["AXURL"] = UrlValue{value.get<std::string>()};
    } else if (key == "selected") {
      e->attributes_["AXSelected"] = value.get<bool>();
    } else if (key == "classes") {
      e->attributes_["AXDOMClassList"] = value.get<std::vector<std::string>>();
    } else if (key == "frame") {
      e->attributes_["AXFrame"] = Box{value.at(0).get<double>(), value.at(1).get<double>(), value.at(2).get<double>(),
                                      value.at(3).get<double>()};
    } else if (key == "actions") {
      e->actions_ = value.get<std::vector<std::string>>();
    } else if (auto r = kReferenceKeys.find(key); r != kReferenceKeys.end()) {
      // A single name becomes a list of one, so attribute() handles both spellings alike.
      e->references_[r->second] =
          value.is_string() ? std::vector<std::string>{value.get<std::string>()} : value.get<std::vector<std::string>>();
    } else if (key != "children") {
      // A misspelt key stops the build instead of giving a tree that silently lacks an attribute.
      throw std::invalid_argument("unknown key in a scripted element: " + key);
    }
  }
  if (auto c = node.find("children"); c != node.end())
    for (auto& child : *c) e->children_.push_back(build(child, e));
  return e;
}

bool ScriptedAccessibility::trusted() {
  std::lock_guard guard(lock_);
  return trusted_;
}

// Counts the request even when the process is unknown or has no tree; both cases give null.
ElementRef ScriptedAccessibility::application(int32_t pid) {
  std::lock_guard guard(lock_);
  ++requests_;
  auto p = processes_.find(pid);
  if (p == processes_.end() || !p->second.second) return nullptr;
  return p->second.second->application();
}

std::optional<std::string> ScriptedAccessibility::bundle(int32_t pid) {
  std::lock_guard guard(lock_);
  auto p = processes_.find(pid);
  if (p == processes_.end()) return std::nullopt;
  return p->second.first;
}

void ScriptedAccessibility::setTrusted(bool trusted) {
  std::lock_guard guard(lock_);
  trusted_ = trusted;
}

// A second call for the same process id replaces its bundle and tree.
void ScriptedAccessibility::add(int32_t pid, std::string bundle, std::shared_ptr<ScriptedTree> tree) {
  std::lock_guard guard(lock_);
  processes_[pid] = {std::move(bundle), std::move(tree)};
}

void ScriptedAccessibility::quit(int32_t pid) {
  std::lock_guard guard(lock_);
  processes_.erase(pid);
}

int ScriptedAccessibility::applicationRequests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

}  // namespace ombrel::popouts
