#include "terminal/documents/render_documents.hpp"

namespace pelk_bridge::protocol {

using namespace reading;
using namespace model;

namespace {

constexpr std::array<std::string_view, 3> kCursorStyles{"block", "underline", "bar"};
constexpr std::array<std::string_view, 5> kUnderlineStyles{"single", "double", "curly", "dotted", "dashed"};

template <class T>
std::vector<T> listOf(const Json& v, Form f) {
  return read_list<T>(v, f, [](const Json& e, Form ef) { return read_value<T>(e, ef); });
}

constexpr std::array<Field<Size>, 2> kSizeFields{{
    {"cols", Presence::Required, [](Size& r, const Json& v, Form) { r.cols = read_u16(v); }},
    {"rows", Presence::Required, [](Size& r, const Json& v, Form) { r.rows = read_u16(v); }},
}};

constexpr std::array<Field<RenderCursor>, 5> kCursorFields{{
    {"x", Presence::Required, [](RenderCursor& r, const Json& v, Form) { r.x = read_u16(v); }},
    {"y", Presence::Required, [](RenderCursor& r, const Json& v, Form) { r.y = read_u16(v); }},
    {"style", Presence::Defaulted,
     [](RenderCursor& r, const Json& v, Form f) { r.style = read_value<CursorStyle>(v, f); }},
    {"blink", Presence::Defaulted, [](RenderCursor& r, const Json& v, Form) { r.blink = read_bool(v); }},
    {"visible", Presence::Defaulted, [](RenderCursor& r, const Json& v, Form) { r.visible = read_bool(v); }},
}};

constexpr std::array<Field<RenderRun>, 6> kRunFields{{
    {"text", Presence::Required, [](RenderRun& r, const Json& v, Form) { r.text = read_text(v); }},
    {"fg", Presence::Optional, [](RenderRun& r, const Json& v, Form) { r.fg = read_text(v); }},
    {"bg", Presence::Optional, [](RenderRun& r, const Json& v, Form) { r.bg = read_text(v); }},
    {"attrs", Presence::Defaulted, [](RenderRun& r, const Json& v, Form) { r.attrs = read_u32(v); }},
    {"underline", Presence::Optional,
     [](RenderRun& r, const Json& v, Form f) { r.underline = read_value<UnderlineStyle>(v, f); }},
    {"width_hint", Presence::Optional, [](RenderRun& r, const Json& v, Form) { r.width_hint = read_u16(v); }},
}};

constexpr std::array<Field<RenderRow>, 2> kRowFields{{
    {"row", Presence::Required, [](RenderRow& r, const Json& v, Form) { r.row = read_u16(v); }},
    {"runs", Presence::Required, [](RenderRow& r, const Json& v, Form f) { r.runs = listOf<RenderRun>(v, f); }},
}};

constexpr std::array<Field<RenderImage>, 4> kImageFields{{
    {"id", Presence::Required, [](RenderImage& r, const Json& v, Form) { r.id = read_u32(v); }},
    {"cols", Presence::Required, [](RenderImage& r, const Json& v, Form) { r.cols = read_u16(v); }},
    {"rows", Presence::Required, [](RenderImage& r, const Json& v, Form) { r.rows = read_u16(v); }},
    {"png_base64", Presence::Required, [](RenderImage& r, const Json& v, Form) { r.png_base64 = read_text(v); }},
}};

constexpr std::array<Field<RenderImageSpan>, 6> kSpanFields{{
    {"image", Presence::Required, [](RenderImageSpan& r, const Json& v, Form) { r.image = read_u32(v); }},
    {"row", Presence::Required, [](RenderImageSpan& r, const Json& v, Form) { r.row = read_u16(v); }},
    {"col", Presence::Required, [](RenderImageSpan& r, const Json& v, Form) { r.col = read_u16(v); }},
    {"image_row", Presence::Required, [](RenderImageSpan& r, const Json& v, Form) { r.image_row = read_u16(v); }},
    {"image_col", Presence::Required, [](RenderImageSpan& r, const Json& v, Form) { r.image_col = read_u16(v); }},
    {"count", Presence::Required, [](RenderImageSpan& r, const Json& v, Form) { r.count = read_u16(v); }},
}};

constexpr std::array<Field<RenderImageLayer>, 2> kLayerFields{{
    {"images", Presence::Required,
     [](RenderImageLayer& r, const Json& v, Form f) { r.images = listOf<RenderImage>(v, f); }},
    {"spans", Presence::Required,
     [](RenderImageLayer& r, const Json& v, Form f) { r.spans = listOf<RenderImageSpan>(v, f); }},
}};

constexpr std::array<Field<RawRender>, 7> kRenderFields{{
    {"size", Presence::Optional, [](RawRender& r, const Json& v, Form f) { r.size = read_value<Size>(v, f); }},
    {"cursor", Presence::Required,
     [](RawRender& r, const Json& v, Form f) { r.cursor = read_value<RenderCursor>(v, f); }},
    {"full_reset", Presence::Defaulted, [](RawRender& r, const Json& v, Form) { r.full_reset = read_bool(v); }},
    {"default_fg", Presence::Optional, [](RawRender& r, const Json& v, Form) { r.default_fg = read_text(v); }},
    {"default_bg", Presence::Optional, [](RawRender& r, const Json& v, Form) { r.default_bg = read_text(v); }},
    {"rows", Presence::Defaulted, [](RawRender& r, const Json& v, Form f) { r.rows = listOf<RenderRow>(v, f); }},
    {"image_layer", Presence::Optional,
     [](RawRender& r, const Json& v, Form f) { r.image_layer = read_value<RenderImageLayer>(v, f); }},
}};

constexpr std::array<Field<RawScroll>, 2> kScrollFields{{
    {"offset", Presence::Required, [](RawScroll& r, const Json& v, Form) { r.offset = read_decimal(v); }},
    {"at_bottom", Presence::Required, [](RawScroll& r, const Json& v, Form) { r.at_bottom = read_bool(v); }},
}};

}  // namespace

template <>
CursorStyle read_value<CursorStyle>(const Json& value, Form) {
  return read_enum<CursorStyle>(value, kCursorStyles);
}

template <>
UnderlineStyle read_value<UnderlineStyle>(const Json& value, Form) {
  return read_enum<UnderlineStyle>(value, kUnderlineStyles);
}

template <>
Size read_value<Size>(const Json& value, Form form) {
  return read_record(value, form, {"struct Size", "struct Size with 2 elements"}, kSizeFields);
}

template <>
RenderCursor read_value<RenderCursor>(const Json& value, Form form) {
  return read_record(value, form, {"struct RenderCursor", "struct RenderCursor with 5 elements"}, kCursorFields);
}

template <>
RenderRun read_value<RenderRun>(const Json& value, Form form) {
  return read_record(value, form, {"struct RenderRun", "struct RenderRun with 6 elements"}, kRunFields);
}

template <>
RenderRow read_value<RenderRow>(const Json& value, Form form) {
  return read_record(value, form, {"struct RenderRow", "struct RenderRow with 2 elements"}, kRowFields);
}

template <>
RenderImage read_value<RenderImage>(const Json& value, Form form) {
  return read_record(value, form, {"struct RenderImage", "struct RenderImage with 4 elements"}, kImageFields);
}

template <>
RenderImageSpan read_value<RenderImageSpan>(const Json& value, Form form) {
  return read_record(value, form, {"struct RenderImageSpan", "struct RenderImageSpan with 6 elements"}, kSpanFields);
}

template <>
RenderImageLayer read_value<RenderImageLayer>(const Json& value, Form form) {
  return read_record(value, form, {"struct RenderImageLayer", "struct RenderImageLayer with 2 elements"},
                     kLayerFields);
}

template <>
RawRender read_value<RawRender>(const Json& value, Form form) {
  return read_record(value, form, {"struct RawRender", "struct RawRender with 7 elements"}, kRenderFields);
}

template <>
RawScroll read_value<RawScroll>(const Json& value, Form form) {
  return read_record(value, form, {"struct RawScroll", "struct RawScroll with 2 elements"}, kScrollFields);
}

}  // namespace pelk_bridge::protocol
