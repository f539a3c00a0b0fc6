#pragma once
// The element tree of other applications over AT-SPI2 (libatspi), on the
// session's accessibility bus. AT-SPI roles and properties are read into the
// Accessibility vocabulary of accessibility.hpp:
//   page tab "AXTab", page tab list "AXTabGroup" (its tabs are "AXTabs"),
//   push and toggle buttons "AXButton", radio buttons "AXRadioButton",
//   combo boxes "AXPopUpButton", web documents "AXWebArea" (their "DocURL"
//   is "AXURL"), frames, windows and dialogs "AXWindow", labels and static
//   text "AXStaticText" (their text is "AXValue"), panels, sections and
//   fillers "AXGroup"; the name is "AXTitle", the description
//   "AXDescription", the accessible id "AXIdentifier", the object attributes
//   "class" and "id" of web content "AXDOMClassList" and "AXDOMIdentifier",
//   the selected state "AXSelected", screen extents "AXFrame"; actions named
//   click, press, activate or jump are "AXPress", close is "AXClose".
// Every call runs on the main thread (main_thread.hpp).
#include "service/windows/popouts/accessibility.hpp"

namespace ombrel::popouts {

class AtspiAccessibility : public Accessibility {
 public:
  bool trusted() override;
  ElementRef application(int32_t pid) override;
  std::optional<std::string> bundle(int32_t pid) override;
};

}  // namespace ombrel::popouts
