#pragma once
// Session and render items: what one stream item of the terminal service
// becomes for the hub.
//
// decode_session reads a session event ({"kind": "snapshot"|"delta", ...}) and
// decode_render an attach item ({"kind": "snapshot"|"patch"|"scroll", ...}).
// Both give one item or nothing: a value that does not read, or that carries
// nothing the hub uses, is dropped without a word. Inside a delta, a change
// whose resource document does not read is dropped alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "terminal/documents/document_reading.hpp"
#include "terminal/documents/render_documents.hpp"
#include "terminal/documents/session_documents.hpp"

namespace pelk_bridge::model {

enum class ResourceKind : std::uint8_t { Workspace, Screen, Pane, Tab, Terminal };

using Entity = std::variant<WorkspaceDoc, ScreenDoc, PaneDoc, TabDoc, TerminalDoc>;

struct Change {
  struct Upsert {
    Entity entity;
    bool operator==(const Upsert&) const = default;
  };
  struct Delete {
    ResourceKind kind = ResourceKind::Workspace;
    std::string id;
    bool operator==(const Delete&) const = default;
  };
  std::variant<Upsert, Delete> value;
  bool operator==(const Change&) const = default;
};

struct SessionItem {
  struct Snapshot {
    SessionDoc session;
    bool operator==(const Snapshot&) const = default;
  };
  // Never empty; in the order of the event's changes.
  struct Delta {
    std::vector<Change> changes;
    bool operator==(const Delta&) const = default;
  };
  std::variant<Snapshot, Delta> value;
  bool operator==(const SessionItem&) const = default;
};

struct RenderItem {
  // The whole screen.
  struct Snapshot {
    Size size;
    RenderCursor cursor;
    std::vector<RenderRow> rows;
    std::string default_fg;
    std::string default_bg;
    std::optional<RenderImageLayer> image_layer;
    bool operator==(const Snapshot&) const = default;
  };
  // The render document as it came.
  struct Patch {
    bool full_reset = false;
    std::optional<Size> size;
    RenderCursor cursor;
    std::vector<RenderRow> rows;
    std::optional<std::string> default_fg;
    std::optional<std::string> default_bg;
    std::optional<RenderImageLayer> image_layer;
    bool operator==(const Patch&) const = default;
  };
  struct Scroll {
    std::uint64_t offset = 0;
    bool at_bottom = false;
    bool operator==(const Scroll&) const = default;
  };
  std::variant<Snapshot, Patch, Scroll> value;
  bool operator==(const RenderItem&) const = default;
};

}  // namespace pelk_bridge::model

namespace pelk_bridge::protocol {

// Wire records of the items, tagged by "kind"; unknown tags read as Other.
struct RawChange {
  struct Upsert {
    std::string resource;
    Json value;  // kept unread until the resource is known
    bool operator==(const Upsert&) const = default;
  };
  struct Delete {
    std::string resource;
    std::string id;
    bool operator==(const Delete&) const = default;
  };
  struct Other {
    bool operator==(const Other&) const = default;
  };
  std::variant<Upsert, Delete, Other> value;
  bool operator==(const RawChange&) const = default;
};

struct RawEvent {
  struct Snapshot {
    RawResources snapshot;
    bool operator==(const Snapshot&) const = default;
  };
  struct Delta {
    std::vector<RawChange> changes;
    bool operator==(const Delta&) const = default;
  };
  struct Other {
    bool operator==(const Other&) const = default;
  };
  std::variant<Snapshot, Delta, Other> value;
  bool operator==(const RawEvent&) const = default;
};

struct RawAttachItem {
  struct Snapshot {
    RawRender render;
    bool operator==(const Snapshot&) const = default;
  };
  struct Patch {
    RawRender render;
    bool operator==(const Patch&) const = default;
  };
  struct Scroll {
    RawScroll scroll;
    bool operator==(const Scroll&) const = default;
  };
  struct Other {
    bool operator==(const Other&) const = default;
  };
  std::variant<Snapshot, Patch, Scroll, Other> value;
  bool operator==(const RawAttachItem&) const = default;
};

template <>
RawChange read_value<RawChange>(const Json& value, Form form);
template <>
RawEvent read_value<RawEvent>(const Json& value, Form form);
template <>
RawAttachItem read_value<RawAttachItem>(const Json& value, Form form);

// "workspace", "screen", "pane", "tab", "terminal"; any other name: none.
std::optional<model::ResourceKind> kind(std::string_view resource);

// One resource document of a change, read as its kind's record.
std::optional<model::Entity> read_entity(model::ResourceKind kind, const Json& value);

std::optional<model::SessionItem> decode_session(const Json& item);
std::optional<model::RenderItem> decode_render(const Json& item);

}  // namespace pelk_bridge::protocol
