#pragma once
// Our view of other applications' user-interface elements (tabs, panes,
// close controls, sidebars). Every reader of another application's window
// goes through these two interfaces: AT-SPI2 answers them on the desktop
// (atspi_accessibility.hpp) and scripted trees answer them in tests
// (scripted_tree.hpp).
//
// Attributes keep the Accessibility vocabulary the popouts are written in
// ("AXRole", "AXChildren", "AXDOMClassList", ...); each backend maps its own
// roles and properties onto it. Reads never fail: an error is an absent value.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrel::popouts {

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A rectangle in global screen points, origin at the top left.
struct Box {
  double x = 0, y = 0, width = 0, height = 0;
  double left() const { return x; }
  double top() const { return y; }
  double right() const { return x + width; }
  double bottom() const { return y + height; }
  bool empty() const { return !(width > 0) || !(height > 0); }
  Box intersect(const Box& o) const;
  friend bool operator==(const Box&, const Box&) = default;
};

// A web address as an element reports it (distinct from plain text).
struct UrlValue {
  std::string absolute;
  friend bool operator==(const UrlValue&, const UrlValue&) = default;
};

class Element;
using ElementRef = std::shared_ptr<Element>;

// An attribute's value. Numbers and truth values are both "numbers".
using Value = std::variant<std::monostate, std::string, double, bool, ElementRef, std::vector<ElementRef>,
                           std::vector<std::string>, UrlValue, Box, Point>;

class Element {
 public:
  virtual ~Element() = default;
  virtual Value attribute(std::string_view name) const = 0;
  // Whether the element took the value (results are rarely checked).
  virtual bool setAttribute(std::string_view name, const Value& value) = 0;
  virtual std::vector<std::string> actions() const = 0;
  virtual bool perform(std::string_view action) = 0;
  // The same user-interface element (not merely an equal-looking one).
  virtual bool same(const Element& other) const = 0;
  // On an application element: the deepest element at a screen point.
  virtual ElementRef elementAt(Point point) const = 0;
  // On an application element: how long one request may take.
  virtual void setTimeout(double seconds) = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Whether other applications' elements can be read at all.
  virtual bool trusted() = 0;
  // The application element of a process; null when it publishes none.
  virtual ElementRef application(int32_t pid) = 0;
  // The application identifier of a running process ("bundle identifier"),
  // none when the process is not running or has none.
  virtual std::optional<std::string> bundle(int32_t pid) = 0;
};

// Readers. Each treats an absent or mistyped value as absent.
ElementRef element(const ElementRef& e, std::string_view name);
std::vector<ElementRef> elements(const ElementRef& e, std::string_view name);
// Text trimmed of white space and line breaks; none when empty.
std::optional<std::string> text(const ElementRef& e, std::string_view name);
std::vector<std::string> strings(const ElementRef& e, std::string_view name);
std::optional<Box> frame(const ElementRef& e);
bool isNumber(const Value& v);
bool truth(const Value& v);
bool contains(const std::vector<ElementRef>& list, const ElementRef& e);
bool containsText(const std::vector<std::string>& list, std::string_view s);
std::string trim(std::string_view s);

// The application's window (from "AXWindows") whose frame matches the
// rectangle within one point on every edge.
ElementRef windowMatching(const ElementRef& application, const Box& bounds);

}  // namespace ombrel::popouts
