/*
 * Reads and drives the widgets of other programs through libatspi, translating AT-SPI roles,
 * properties and actions into AX names. AtspiAccessibility finds a program's root by process id on
 * the accessibility desktop and wraps it in an AtspiElement; queries on that element make further
 * elements, each with its own reference. Calls into libatspi are handed to the main thread, and
 * the private helpers expect to be running there already. Errors are freed and not reported, so a
 * caller sees only the result, often an empty value, false or null.
 */
#include "service/windows/popouts/atspi_accessibility.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include "service/windows/popouts/application_id.hpp"
#include "service/windows/popouts/main_thread.hpp"

namespace ombrel::popouts {

namespace {

// Limits how many children are read at one level, since each can cost calls to the other program.
// A list of 2000 rows yields its first 500, and a count of -1 from a failed call makes the loops
// run zero times.
constexpr int kMaxChildren = 500;

// Starts AT-SPI once per process: state leaves -1 at the first call and then stays 1 or 0, so a
// failed start is not tried again. The static has no lock because the callers are already on the
// main thread.
bool ready() {
  static int state = -1;
  if (state < 0) {
    int rc = atspi_init();
    // atspi_init returns 1 when the library was already initialised, which is as good as 0 here.
    state = (rc == 0 || rc == 1) ? 1 : 0;
  }
  return state == 1;
}

// Releases references that libatspi hands over to its caller. A borrowed pointer must not go into
// an Owned, or it would be unreferenced once too often.
template <typename T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref<T>>;

// GLib wants the error pointer null before the next call that may fill it, so it is reset as well
// as freed. That lets one variable serve a whole loop.
void clear(GError*& error) {
  if (error) g_error_free(error);
  error = nullptr;
}

// Drops spaces, hyphens and underscores and raises the letter after each, so "page tab" gives
// "AXPageTab". Other letters keep their case; a null or empty name gives just "AX".
std::string camel(const char* name) {
  std::string out = "AX";
  bool up = true;
  for (const char* c = name; c && *c; ++c) {
    if (*c == ' ' || *c == '-' || *c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    up = false;
  }
  return out;
}

std::string roleName(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_PAGE_TAB: return "AXTab";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "AXTabGroup";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON: return "AXButton";
    case ATSPI_ROLE_RADIO_BUTTON: return "AXRadioButton";
    case ATSPI_ROLE_COMBO_BOX: return "AXPopUpButton";
    case ATSPI_ROLE_DOCUMENT_WEB: return "AXWebArea";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG: return "AXWindow";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC: return "AXStaticText";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_GROUPING: return "AXGroup";
    case ATSPI_ROLE_APPLICATION: return "AXApplication";
    case ATSPI_ROLE_SCROLL_PANE: return "AXScrollArea";
    // A role outside the table keeps a name made from AT-SPI's own, so "check box" reads as
    // "AXCheckBox". The library's string is allocated for the caller and is freed once camel has
    // copied it.
    default: {
      gchar* name = atspi_role_get_name(role);
      std::string out = name ? camel(name) : "AXUnknown";
      g_free(name);
      return out;
    }
  }
}

// Has to accept the same roles that roleName turns into "AXWindow", or the window queries would
// disagree with "AXRole".
bool isWindowRole(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

std::string lowered(const char* name) {
  std::string n = name ? name : "";
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return n;
}

std::string actionName(const char* name) {
  std::string n = lowered(name);
  if (n == "click" || n == "press" || n == "activate" || n == "jump") return "AXPress";
  if (n == "close") return "AXClose";
  // The name is already in lower case here, so "showContextMenu" comes out as "AXShowcontextmenu".
  // The substr removes the prefix that camel adds, before it is put back.
  return "AX" + camel(n.c_str()).substr(2);
}

// The action an element names as its default one.
bool isDefaultAction(const char* name) {
  std::string n = lowered(name);
  return n == "dodefault" || n == "default";
}

class AtspiElement : public Element {
 public:
  // Takes a reference of its own, so a caller that holds the same object in an Owned still
  // releases its own.
  explicit AtspiElement(AtspiAccessible* a) : a_(a) { g_object_ref(a_); }
  ~AtspiElement() override {
    AtspiAccessible* a = a_;
    // Captures the raw pointer and not this, because the element's members may be gone by the time
    // the release runs.
    onMainThread([a] { g_object_unref(a); });
  }

  Value attribute(std::string_view name) const override {
    std::string n(name);
    return onMainThreadAndWait([&] { return read(n); });
  }
  bool setAttribute(std::string_view name, const Value& value) override {
    std::string n(name);
    return onMainThreadAndWait([&] {
      // Moving is the one supported change: any other name, or a value that is not a Point,
      // returns false without a call to the program. Fractions of a coordinate are cut off.
      if (n != "AXPosition") return false;
      auto* p = std::get_if<Point>(&value);
      if (!p) return false;
      Owned<AtspiComponent> c(atspi_accessible_get_component_iface(a_));
      if (!c) return false;
      GError* error = nullptr;
      gboolean ok = atspi_component_set_position(c.get(), static_cast<gint>(p->x), static_cast<gint>(p->y),
                                                 ATSPI_COORD_TYPE_SCREEN, &error);
      clear(error);
      return ok == TRUE;
    });
  }
  std::vector<std::string> actions() const override {
    return onMainThreadAndWait([&] {
      std::vector<std::string> out;
      for (auto& [index, name] : actionTable()) out.push_back(name);
      return out;
    });
  }
  bool perform(std::string_view action) override {
    std::string wanted(action);
    return onMainThreadAndWait([&] {
      // The table is read anew for each call, since do_action takes an index into the program's
      // own list and not a position in this table.
      for (auto& [index, name] : actionTable()) {
        if (name != wanted) continue;
        Owned<AtspiAction> act(atspi_accessible_get_action_iface(a_));
        if (!act) return false;
        GError* error = nullptr;
        gboolean ok = atspi_action_do_action(act.get(), index, &error);
        clear(error);
        return ok == TRUE;
      }
      return false;
    });
  }
  bool same(const Element& other) const override {
    auto* o = dynamic_cast<const AtspiElement*>(&other);
    if (!o) return false;
    // Two wrappers of one pointer are equal at once. Otherwise the object path and the bus name
    // must both match, because a path is unique only within one program's connection; an object
    // that lacks either equals nothing but itself.
    if (o->a_ == a_) return true;
    const AtspiObject& x = a_->parent;
    const AtspiObject& y = o->a_->parent;
    if (!x.app || !y.app || !x.path || !y.path || !x.app->bus_name || !y.app->bus_name) return false;
    return std::strcmp(x.path, y.path) == 0 && std::strcmp(x.app->bus_name, y.app->bus_name) == 0;
  }
  // Expects to be called on an application element, whose children are windows. It takes the first
  // showing window that contains the point and asks for ever deeper elements until there are none;
  // null means that no window matched.
  ElementRef elementAt(Point point) const override {
    return onMainThreadAndWait([&]() -> ElementRef {
      GError* error = nullptr;
      int count = atspi_accessible_get_child_count(a_, &error);
      clear(error);
      for (int i = 0; i < std::min(count, kMaxChildren); ++i) {
        Owned<AtspiAccessible> window(atspi_accessible_get_child_at_index(a_, i, &error));
        clear(error);
        if (!window || !showing(window.get()) || !inside(window.get(), point)) continue;
        // A second reference is taken because window and current each release one when they go out
        // of scope.
        Owned<AtspiAccessible> current(static_cast<AtspiAccessible*>(g_object_ref(window.get())));
        // The limit ends the descent even if a program's answers form a cycle.
        for (int depth = 0; depth < 64; ++depth) {
          Owned<AtspiComponent> c(atspi_accessible_get_component_iface(current.get()));
          if (!c) break;
          AtspiAccessible* deeper = atspi_component_get_accessible_at_point(
              c.get(), static_cast<gint>(point.x), static_cast<gint>(point.y), ATSPI_COORD_TYPE_SCREEN, &error);
          clear(error);
          // An element that answers with itself is the deepest one. That answer carries its own
          // reference, which has to be dropped before leaving the loop.
          if (!deeper || deeper == current.get()) {
            if (deeper) g_object_unref(deeper);
            break;
          }
          current.reset(deeper);
        }
        return std::make_shared<AtspiElement>(current.get());
      }
      return nullptr;
    });
  }
  void setTimeout(double seconds) override {
    // The library takes whole milliseconds, so 0.25 becomes 250. The setting belongs to libatspi
    // and applies to calls on every element, not just this one.
    onMainThreadAndWait([seconds] { atspi_set_timeout(static_cast<int>(seconds * 1000), -1); });
  }

 private:
  static bool showing(AtspiAccessible* a) {
    Owned<AtspiStateSet> states(atspi_accessible_get_state_set(a));
    return states && atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING);
  }
  static std::optional<Box> extents(AtspiAccessible* a) {
    Owned<AtspiComponent> c(atspi_accessible_get_component_iface(a));
    if (!c) return std::nullopt;
    GError* error = nullptr;
    AtspiRect* r = atspi_component_get_extents(c.get(), ATSPI_COORD_TYPE_SCREEN, &error);
    clear(error);
    if (!r) return std::nullopt;
    Box box{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
            static_cast<double>(r->height)};
    // Elements that are not shown report the smallest coordinates there are.
    bool hidden = r->x <= G_MININT32 + 1 || r->y <= G_MININT32 + 1;
    g_free(r);
    if (hidden) return std::nullopt;
    // Negative sizes count as no extents at all, so such an element has no "AXFrame" and contains
    // no point.
    if (box.width < 0 || box.height < 0) return std::nullopt;
    return box;
  }
  static bool inside(AtspiAccessible* a, Point p) {
    auto b = extents(a);
    // The left and top edges belong to the box, the right and bottom ones do not, so a point on
    // the border of two adjacent windows falls in just one.
    return b && p.x >= b->x && p.y >= b->y && p.x < b->right() && p.y < b->bottom();
  }

  AtspiRole role() const {
    GError* error = nullptr;
    AtspiRole r = atspi_accessible_get_role(a_, &error);
    clear(error);
    return r;
  }

  // Wraps the direct children in their order, skipping those that cannot be fetched. With a
  // filter, each child is also asked for its role, which is why the plain listing passes none.
  std::vector<ElementRef> children(bool (*keep)(AtspiRole) = nullptr) const {
    GError* error = nullptr;
    int count = atspi_accessible_get_child_count(a_, &error);
    clear(error);
    std::vector<ElementRef> out;
    for (int i = 0; i < std::min(count, kMaxChildren); ++i) {
      Owned<AtspiAccessible> child(atspi_accessible_get_child_at_index(a_, i, &error));
      clear(error);
      if (!child) continue;
      if (keep) {
        AtspiRole r = atspi_accessible_get_role(child.get(), &error);
        clear(error);
        if (!keep(r)) continue;
      }
      out.push_back(std::make_shared<AtspiElement>(child.get()));
    }
    return out;
  }

  std::optional<std::string> objectAttribute(const char* key) const {
    GError* error = nullptr;
    GHashTable* table = atspi_accessible_get_attributes(a_, &error);
    clear(error);
    if (!table) return std::nullopt;
    std::optional<std::string> out;
    // The value belongs to the table, so it is copied into out before the table is released.
    if (auto* v = static_cast<const char*>(g_hash_table_lookup(table, key))) out = v;
    g_hash_table_unref(table);
    return out;
  }

  // Pairs each AX name with the action's index in the program's list. The index must travel with
  // the name, because unnamed and repeated actions are left out and positions here shift.
  std::vector<std::pair<int, std::string>> actionTable() const {
    std::vector<std::pair<int, std::string>> out;
    Owned<AtspiAction> act(atspi_accessible_get_action_iface(a_));
    if (!act) return out;
    GError* error = nullptr;
    int count = atspi_action_get_n_actions(act.get(), &error);
    clear(error);
    std::optional<int> fallback;
    for (int i = 0; i < std::min(count, 32); ++i) {
      gchar* name = atspi_action_get_action_name(act.get(), i, &error);
      clear(error);
      if (!name) continue;
      if (!fallback && isDefaultAction(name)) fallback = i;
      std::string mapped = actionName(name);
      g_free(name);
      // The first action to claim a name keeps it: with "click" at 0 and "press" at 1, only index
      // 0 is listed as "AXPress".
      bool seen = std::any_of(out.begin(), out.end(), [&](auto& e) { return e.second == mapped; });
      if (!seen) out.emplace_back(i, mapped);
    }
    // An element without a press of its own (Chromium's tabs offer only
    // "doDefault" and "showContextMenu") is pressed by its default action.
    bool pressable = std::any_of(out.begin(), out.end(), [](auto& e) { return e.second == "AXPress"; });
    // For "doDefault" at 0 and "showContextMenu" at 1, entry 0 is renamed from "AXDodefault" to
    // "AXPress", and performing that runs index 0.
    if (!pressable && fallback)
      for (auto& entry : out)
        if (entry.first == *fallback) entry.second = "AXPress";
    return out;
  }

  // Answers one attribute by name; an unknown name, or one that does not apply to this element,
  // gives an empty Value. Must run on the main thread.
  Value read(const std::string& name) const {
    GError* error = nullptr;
    // Frees the error and the string of a text call, whose arguments are evaluated before this
    // body runs. A null string becomes an empty Value, while an empty string stays a string.
    auto textOf = [&](gchar* s) -> Value {
      clear(error);
      if (!s) return {};
      std::string out(s);
      g_free(s);
      return out;
    };
    if (name == "AXRole") return roleName(role());
    if (name == "AXTitle") return textOf(atspi_accessible_get_name(a_, &error));
    if (name == "AXDescription") return textOf(atspi_accessible_get_description(a_, &error));
    if (name == "AXIdentifier") return textOf(atspi_accessible_get_accessible_id(a_, &error));
    if (name == "AXParent") {
      AtspiAccessible* p = atspi_accessible_get_parent(a_, &error);
      clear(error);
      if (!p) return {};
      Owned<AtspiAccessible> owned(p);
      return ElementRef(std::make_shared<AtspiElement>(p));
    }
    if (name == "AXChildren") return children();
    if (name == "AXWindows") return children([](AtspiRole r) { return isWindowRole(r); });
    if (name == "AXTabs") {
      if (role() != ATSPI_ROLE_PAGE_TAB_LIST) return {};
      return children([](AtspiRole r) { return r == ATSPI_ROLE_PAGE_TAB; });
    }
    if (name == "AXWindow") {
      // The search starts at the parent, so a window does not report itself as its own window.
      Owned<AtspiAccessible> current(atspi_accessible_get_parent(a_, &error));
      clear(error);
      for (int depth = 0; current && depth < 128; ++depth) {
        AtspiRole r = atspi_accessible_get_role(current.get(), &error);
        clear(error);
        if (isWindowRole(r)) return ElementRef(std::make_shared<AtspiElement>(current.get()));
        current.reset(atspi_accessible_get_parent(current.get(), &error));
        clear(error);
      }
      return {};
    }
    if (name == "AXSelected") {
      Owned<AtspiStateSet> states(atspi_accessible_get_state_set(a_));
      // An element that cannot be selected gives an empty Value, which keeps it apart from one
      // that can be but is not, which gives false.
      if (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_SELECTABLE)) return {};
      return atspi_state_set_contains(states.get(), ATSPI_STATE_SELECTED) == TRUE;
    }
    if (name == "AXSelectedChildren") {
      Owned<AtspiSelection> selection(atspi_accessible_get_selection_iface(a_));
      if (!selection) return {};
      int count = atspi_selection_get_n_selected_children(selection.get(), &error);
      clear(error);
      std::vector<ElementRef> out;
      for (int i = 0; i < std::min(count, kMaxChildren); ++i) {
        Owned<AtspiAccessible> child(atspi_selection_get_selected_child(selection.get(), i, &error));
        clear(error);
        if (child) out.push_back(std::make_shared<AtspiElement>(child.get()));
      }
      return out;
    }
    if (name == "AXValue") {
      AtspiRole r = role();
      if (r == ATSPI_ROLE_LABEL || r == ATSPI_ROLE_STATIC || r == ATSPI_ROLE_TEXT || r == ATSPI_ROLE_ENTRY ||
          r == ATSPI_ROLE_HEADING || r == ATSPI_ROLE_PARAGRAPH) {
        Owned<AtspiText> t(atspi_accessible_get_text_iface(a_));
        if (t) {
          int count = atspi_text_get_character_count(t.get(), &error);
          clear(error);
          // Reads at most the first 4096 characters, so that a long document is not copied whole.
          // When the text is empty, the element's name is used instead.
          Value v = textOf(atspi_text_get_text(t.get(), 0, std::min(count, 4096), &error));
          if (auto* s = std::get_if<std::string>(&v); s && !s->empty()) return v;
        }
        return textOf(atspi_accessible_get_name(a_, &error));
      }
      Owned<AtspiValue> value(atspi_accessible_get_value_iface(a_));
      if (!value) return {};
      double current = atspi_value_get_current_value(value.get(), &error);
      clear(error);
      return current;
    }
    if (name == "AXDOMClassList") {
      auto classes = objectAttribute("class");
      if (!classes) return {};
      std::vector<std::string> out;
      std::istringstream words(*classes);
      for (std::string w; words >> w;) out.push_back(w);
      return out;
    }
    if (name == "AXDOMIdentifier") {
      auto id = objectAttribute("id");
      if (!id) return {};
      return *id;
    }
    if (name == "AXURL") {
      AtspiRole r = role();
      if (r != ATSPI_ROLE_DOCUMENT_WEB && r != ATSPI_ROLE_DOCUMENT_FRAME) return {};
      Owned<AtspiDocument> document(atspi_accessible_get_document_iface(a_));
      if (!document) return {};
      // The first key with a non-empty value wins, so "URI" is consulted only when "DocURL" gives
      // nothing.
      for (const char* key : {"DocURL", "URI"}) {
        gchar* url = atspi_document_get_document_attribute_value(document.get(), const_cast<gchar*>(key), &error);
        clear(error);
        if (url && *url) {
          std::string out(url);
          g_free(url);
          return UrlValue{out};
        }
        g_free(url);
      }
      return {};
    }
    if (name == "AXFrame") {
      if (auto b = extents(a_)) return *b;
      return {};
    }
    return {};
  }

  AtspiAccessible* a_;
};

}  // namespace

bool AtspiAccessibility::trusted() {
  return onMainThreadAndWait([] {
    if (!ready()) return false;
    Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return false;
    GError* error = nullptr;
    int count = atspi_accessible_get_child_count(desktop.get(), &error);
    // The error has to be looked at before clear resets it. An empty desktop still counts as
    // reachable, since a count of 0 passes.
    bool ok = !error && count >= 0;
    clear(error);
    return ok;
  });
}

ElementRef AtspiAccessibility::application(int32_t pid) {
  return onMainThreadAndWait([pid]() -> ElementRef {
    if (!ready()) return nullptr;
    Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    GError* error = nullptr;
    int count = atspi_accessible_get_child_count(desktop.get(), &error);
    clear(error);
    for (int i = 0; i < std::min(count, kMaxChildren); ++i) {
      Owned<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
      clear(error);
      if (!app) continue;
      guint owner = atspi_accessible_get_process_id(app.get(), &error);
      clear(error);
      // The first entry with this process id wins. Entries that cannot be fetched were skipped
      // above, so one unresponsive program does not hide the others.
      if (static_cast<int32_t>(owner) == pid) return std::make_shared<AtspiElement>(app.get());
    }
    return nullptr;
  });
}

std::optional<std::string> AtspiAccessibility::bundle(int32_t pid) { return applicationId(pid); }

}  // namespace ombrel::popouts
