#include "terminal/documents/layout_documents.hpp"

namespace pelk_bridge::protocol {

using namespace reading;
using model::Layout;
using model::LayoutColumn;

namespace {

constexpr std::array<std::string_view, 2> kDirections{"horizontal", "vertical"};
constexpr std::array<std::string_view, 4> kLayoutTags{"leaf", "split", "stack", "viewport"};
constexpr UnionNames kLayoutNames{"internally tagged enum Layout", kLayoutTags, false};

constexpr std::array<Field<Layout::Leaf>, 3> kLeafFields{{
    {"pane_id", Presence::Required, [](Layout::Leaf& r, const Json& v, Form) { r.pane_id = read_text(v); }},
    {"tab_ids", Presence::Required, [](Layout::Leaf& r, const Json& v, Form f) { r.tab_ids = read_text_list(v, f); }},
    {"active_tab_id", Presence::Optional,
     [](Layout::Leaf& r, const Json& v, Form) { r.active_tab_id = read_text(v); }},
}};

constexpr std::array<Field<Layout::Split>, 4> kSplitFields{{
    {"direction", Presence::Required,
     [](Layout::Split& r, const Json& v, Form f) { r.direction = read_value<model::SplitDirection>(v, f); }},
    {"ratio", Presence::Required, [](Layout::Split& r, const Json& v, Form) { r.ratio = read_f64(v); }},
    {"first", Presence::Required, [](Layout::Split& r, const Json& v, Form f) { r.first = read_value<Layout>(v, f); }},
    {"second", Presence::Required,
     [](Layout::Split& r, const Json& v, Form f) { r.second = read_value<Layout>(v, f); }},
}};

constexpr std::array<Field<Layout::Stack>, 2> kStackFields{{
    {"pane_ids", Presence::Required,
     [](Layout::Stack& r, const Json& v, Form f) { r.pane_ids = read_text_list(v, f); }},
    {"expanded_pane_id", Presence::Required,
     [](Layout::Stack& r, const Json& v, Form) { r.expanded_pane_id = read_text(v); }},
}};

constexpr std::array<Field<Layout::Viewport>, 1> kViewportFields{{
    {"columns", Presence::Required,
     [](Layout::Viewport& r, const Json& v, Form f) {
       r.columns = read_list<LayoutColumn>(v, f, [](const Json& e, Form ef) { return read_value<LayoutColumn>(e, ef); });
     }},
}};

constexpr std::array<Field<LayoutColumn>, 2> kColumnFields{{
    {"width", Presence::Required, [](LayoutColumn& r, const Json& v, Form) { r.width = read_f64(v); }},
    {"root", Presence::Required, [](LayoutColumn& r, const Json& v, Form f) { r.root = read_value<Layout>(v, f); }},
}};

constexpr std::array<Field<RawLayoutDocument>, 1> kDocumentFields{{
    {"root", Presence::Required,
     [](RawLayoutDocument& r, const Json& v, Form f) { r.root = read_value<Layout>(v, f); }},
}};

}  // namespace

template <>
model::SplitDirection read_value<model::SplitDirection>(const Json& value, Form) {
  return read_enum<model::SplitDirection>(value, kDirections);
}

template <>
Layout read_value<Layout>(const Json& value, Form form) {
  const Chosen chosen = read_tag(value, form, kLayoutNames);
  constexpr Form inner = Form::Buffered;
  switch (chosen.index) {
    case 0:
      return {read_record(chosen.source, inner, {"", "struct variant Layout::Leaf with 3 elements"}, kLeafFields)};
    case 1:
      return {read_record(chosen.source, inner, {"", "struct variant Layout::Split with 4 elements"}, kSplitFields)};
    case 2:
      return {read_record(chosen.source, inner, {"", "struct variant Layout::Stack with 2 elements"}, kStackFields)};
    default:
      return {read_record(chosen.source, inner, {"", "struct variant Layout::Viewport with 1 element"},
                          kViewportFields)};
  }
}

template <>
LayoutColumn read_value<LayoutColumn>(const Json& value, Form form) {
  return read_record(value, form, {"struct LayoutColumn", "struct LayoutColumn with 2 elements"}, kColumnFields);
}

template <>
RawLayoutDocument read_value<RawLayoutDocument>(const Json& value, Form form) {
  return read_record(value, form, {"struct RawLayoutDocument", "struct RawLayoutDocument with 1 element"},
                     kDocumentFields);
}

}  // namespace pelk_bridge::protocol
