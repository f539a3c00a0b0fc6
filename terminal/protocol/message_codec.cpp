#include "terminal/protocol/message_codec.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include "common/log.hpp"
#include "terminal/protocol/utf8.hpp"

namespace pelk_proto::codec {

namespace gp = google::protobuf;

std::string DecodeError::text() const {
  std::string out = "failed to decode message: ";
  for (const auto& [message, field] : path) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description;
  return out;
}

// ---------------------------------------------------------------------------
// libprotobuf's log output

namespace {

void protobufLog(gp::LogLevel level, const char*, int, const std::string& message) {
  // Malformed UTF-8 is refused by our own check before libprotobuf parses,
  // and a string we encode is sent as it is; neither is worth a log line.
  if (message.find("UTF-8") != std::string::npos) return;
  if (level < gp::LOGLEVEL_WARNING) return;
  ombrel::log("protobuf: " + message);
}

}  // namespace

void quiet_protobuf_logs() {
  static std::once_flag once;
  std::call_once(once, [] { gp::SetLogHandler(&protobufLog); });
}

// ---------------------------------------------------------------------------
// Negative zero

namespace {
bool negativeZero(float f) { return f == 0.0f && std::signbit(f); }
}  // namespace

bool has_negative_zero(const generated::LayoutNode& node) {
  if (negativeZero(node.ratio())) return true;
  for (const auto& child : node.children())
    if (has_negative_zero(child)) return true;
  return false;
}

bool has_negative_zero(const generated::Screen& screen) {
  return screen.has_layout() && has_negative_zero(screen.layout());
}

bool has_negative_zero(const generated::Topology& topology) {
  for (const auto& screen : topology.screens())
    if (has_negative_zero(screen)) return true;
  return false;
}

bool has_negative_zero(const generated::Frame& frame) {
  return frame.has_topology() && has_negative_zero(frame.topology());
}

void clear_negative_zero(generated::LayoutNode& node) {
  if (negativeZero(node.ratio())) node.set_ratio(0.0f);
  for (auto& child : *node.mutable_children()) clear_negative_zero(child);
}

void clear_negative_zero(generated::Screen& screen) {
  if (screen.has_layout()) clear_negative_zero(*screen.mutable_layout());
}

void clear_negative_zero(generated::Topology& topology) {
  for (auto& screen : *topology.mutable_screens()) clear_negative_zero(screen);
}

void clear_negative_zero(generated::Frame& frame) {
  if (frame.has_topology()) clear_negative_zero(*frame.mutable_topology());
}

// ---------------------------------------------------------------------------
// The strict check

namespace {

enum class Slot : std::uint8_t { Varint, Fixed32, Fixed64, String, Bytes, Message };

struct MessageRules;

struct FieldRule {
  bool known = false;
  Slot slot = Slot::Varint;
  int wire = 0;                 // the field's own wire type
  bool repeatedScalar = false;  // also takes the packed form
  const MessageRules* sub = nullptr;
  std::string name;
};

struct MessageRules {
  std::string name;
  std::vector<FieldRule> byNumber;  // index = field number
  const FieldRule* field(std::uint64_t number) const {
    if (number >= byNumber.size() || !byNumber[number].known) return nullptr;
    return &byNumber[number];
  }
};

Slot slotOf(const gp::FieldDescriptor* f) {
  switch (f->type()) {
    case gp::FieldDescriptor::TYPE_FIXED32:
    case gp::FieldDescriptor::TYPE_SFIXED32:
    case gp::FieldDescriptor::TYPE_FLOAT:
      return Slot::Fixed32;
    case gp::FieldDescriptor::TYPE_FIXED64:
    case gp::FieldDescriptor::TYPE_SFIXED64:
    case gp::FieldDescriptor::TYPE_DOUBLE:
      return Slot::Fixed64;
    case gp::FieldDescriptor::TYPE_STRING:
      return Slot::String;
    case gp::FieldDescriptor::TYPE_BYTES:
      return Slot::Bytes;
    case gp::FieldDescriptor::TYPE_MESSAGE:
    case gp::FieldDescriptor::TYPE_GROUP:
      return Slot::Message;
    default:
      return Slot::Varint;
  }
}

int wireTypeOf(Slot slot) {
  switch (slot) {
    case Slot::Varint: return 0;
    case Slot::Fixed64: return 1;
    case Slot::Fixed32: return 5;
    default: return 2;
  }
}

class RuleBook {
 public:
  const MessageRules& rules(const gp::Descriptor* type) {
    std::lock_guard lock(mutex_);
    return build(type);
  }

 private:
  const MessageRules& build(const gp::Descriptor* type) {
    auto found = book_.find(type);
    if (found != book_.end()) return *found->second;
    auto owned = std::make_unique<MessageRules>();
    MessageRules& rules = *owned;
    book_.emplace(type, std::move(owned));  // before the fields: types recurse
    rules.name = type->name();
    int highest = 0;
    for (int i = 0; i < type->field_count(); ++i) highest = std::max(highest, type->field(i)->number());
    rules.byNumber.resize(static_cast<std::size_t>(highest) + 1);
    for (int i = 0; i < type->field_count(); ++i) {
      const gp::FieldDescriptor* f = type->field(i);
      FieldRule& rule = rules.byNumber[static_cast<std::size_t>(f->number())];
      rule.known = true;
      rule.slot = slotOf(f);
      rule.wire = wireTypeOf(rule.slot);
      rule.repeatedScalar = f->is_repeated() && f->is_packable();
      const gp::OneofDescriptor* oneof = f->real_containing_oneof();
      rule.name = oneof ? oneof->name() : f->name();
      if (rule.slot == Slot::Message) rule.sub = &build(f->message_type());
    }
    return rules;
  }

  std::mutex mutex_;
  std::unordered_map<const gp::Descriptor*, std::unique_ptr<MessageRules>> book_;
};

RuleBook& ruleBook() {
  static RuleBook book;
  return book;
}

class Checker {
 public:
  explicit Checker(const std::uint8_t* begin) : p_(begin) {}

  bool unknown = false;
  DecodeError error;

  bool message(const MessageRules& rules, const std::uint8_t* end, int budget) {
    while (p_ < end) {
      std::uint64_t number = 0;
      int wire = 0;
      if (*p_ < 0x80 && *p_ >= 0x08 && (*p_ & 7) <= 5 && (*p_ & 7) != 4) {  // one-byte key
        number = *p_ >> 3;
        wire = *p_ & 7;
        ++p_;
      } else {
        if (!key(end, number, wire)) return false;
        if (wire == 4) return fault("unexpected end group tag");
      }
      const FieldRule* rule = rules.field(number);
      if (rule && rule->wire == wire) {
        // The common cases, kept short.
        if (rule->slot == Slot::Varint) {
          if (p_ < end && *p_ < 0x80) {
            ++p_;
            continue;
          }
        } else if (rule->slot == Slot::String) {
          if (p_ < end && *p_ < 0x80 && static_cast<std::size_t>(*p_) < static_cast<std::size_t>(end - p_)) {
            const std::size_t n = *p_++;
            if (!pelk_bridge::valid_utf8({reinterpret_cast<const char*>(p_), n})) {
              error.path.emplace_back(rules.name, rule->name);
              return fault("invalid string value: data is not UTF-8 encoded");
            }
            p_ += n;
            continue;
          }
        }
      }
      if (!rule) {
        unknown = true;
        if (!skip(end, number, wire, budget)) return false;
        continue;
      }
      if (!field(*rule, end, wire, budget)) {
        error.path.emplace_back(rules.name, rule->name);
        return false;
      }
    }
    return true;
  }

 private:
  bool fault(std::string description) {
    error.description = std::move(description);
    return false;
  }

  bool varint(const std::uint8_t* end, std::uint64_t& value) {
    if (p_ < end && *p_ < 0x80) {  // one byte: most keys, lengths and numbers
      value = *p_++;
      return true;
    }
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end) return fault("buffer underflow");
      const std::uint8_t byte = *p_++;
      if (i == 9 && byte > 1) return fault("invalid varint");
      value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if (!(byte & 0x80)) return true;
    }
    return fault("invalid varint");
  }

  bool key(const std::uint8_t* end, std::uint64_t& number, int& wire) {
    std::uint64_t k = 0;
    if (!varint(end, k)) return false;
    if (k > 0xffffffffull) return fault("invalid key value: " + std::to_string(k));
    wire = static_cast<int>(k & 7);
    number = k >> 3;
    if (wire > 5) return fault("invalid wire type value: " + std::to_string(wire));
    if (number == 0) return fault("invalid tag value: 0");
    return true;
  }

  bool length(const std::uint8_t* end, std::size_t& n) {
    std::uint64_t v = 0;
    if (!varint(end, v)) return false;
    if (v > static_cast<std::uint64_t>(end - p_)) return fault("buffer underflow");
    n = static_cast<std::size_t>(v);
    return true;
  }

  bool fixed(const std::uint8_t* end, std::size_t width) {
    if (static_cast<std::size_t>(end - p_) < width) return fault("buffer underflow");
    p_ += width;
    return true;
  }

  bool field(const FieldRule& rule, const std::uint8_t* end, int wire, int budget) {
    const int expected = wireTypeOf(rule.slot);
    if (wire != expected) {
      if (!(rule.repeatedScalar && wire == 2))
        return fault("invalid wire type: " + std::to_string(wire) + " (expected " +
                     std::to_string(expected) + ")");
      // Packed form of a repeated number field.
      std::size_t n = 0;
      if (!length(end, n)) return false;
      const std::uint8_t* stop = p_ + n;
      if (rule.slot == Slot::Fixed32 || rule.slot == Slot::Fixed64) {
        const std::size_t width = rule.slot == Slot::Fixed32 ? 4 : 8;
        if (n % width != 0) return fault("packed field length is not a multiple of " + std::to_string(width));
        p_ = stop;
        return true;
      }
      std::uint64_t ignored = 0;
      while (p_ < stop)
        if (!varint(stop, ignored)) return false;
      return true;
    }
    switch (rule.slot) {
      case Slot::Varint: {
        std::uint64_t ignored = 0;
        return varint(end, ignored);
      }
      case Slot::Fixed32: return fixed(end, 4);
      case Slot::Fixed64: return fixed(end, 8);
      case Slot::Bytes: {
        std::size_t n = 0;
        if (!length(end, n)) return false;
        p_ += n;
        return true;
      }
      case Slot::String: {
        std::size_t n = 0;
        if (!length(end, n)) return false;
        if (!pelk_bridge::valid_utf8({reinterpret_cast<const char*>(p_), n}))
          return fault("invalid string value: data is not UTF-8 encoded");
        p_ += n;
        return true;
      }
      case Slot::Message: {
        if (budget <= 0) return fault("recursion limit reached");
        std::size_t n = 0;
        if (!length(end, n)) return false;
        const std::uint8_t* stop = p_ + n;
        if (!message(*rule.sub, stop, budget - 1)) return false;
        p_ = stop;
        return true;
      }
    }
    return true;
  }

  bool skip(const std::uint8_t* end, std::uint64_t number, int wire, int budget) {
    if (budget <= 0) return fault("recursion limit reached");
    switch (wire) {
      case 0: {
        std::uint64_t ignored = 0;
        return varint(end, ignored);
      }
      case 1: return fixed(end, 8);
      case 5: return fixed(end, 4);
      case 2: {
        std::size_t n = 0;
        if (!length(end, n)) return false;
        p_ += n;
        return true;
      }
      case 3:
        for (;;) {
          if (p_ >= end) return fault("buffer underflow");
          std::uint64_t inner = 0;
          int innerWire = 0;
          if (!key(end, inner, innerWire)) return false;
          if (innerWire == 4) {
            if (inner != number) return fault("unexpected end group tag");
            return true;
          }
          if (!skip(end, inner, innerWire, budget - 1)) return false;
        }
      default:
        return fault("unexpected end group tag");
    }
  }

  const std::uint8_t* p_;
};

}  // namespace

pelk_bridge::Result<CheckReport, DecodeError> check_encoding(const gp::Descriptor* type,
                                                             std::span<const std::uint8_t> bytes,
                                                             int budget) {
  // The container's rules are looked up once; other types go through the book.
  static const gp::Descriptor* const frameType = generated::Frame::descriptor();
  static const MessageRules& frameRules = ruleBook().rules(frameType);
  const MessageRules& rules = type == frameType ? frameRules : ruleBook().rules(type);
  Checker checker(bytes.data());
  if (!checker.message(rules, bytes.data() + bytes.size(), budget))
    return pelk_bridge::fail(std::move(checker.error));
  return CheckReport{checker.unknown};
}

std::optional<DecodeError> merge_message(gp::Message& message, std::span<const std::uint8_t> bytes,
                                         int budget) {
  quiet_protobuf_logs();
  auto report = check_encoding(message.GetDescriptor(), bytes, budget);
  if (!report) return std::move(report.error());
  std::unique_ptr<gp::Message> merged(message.New());
  merged->CopyFrom(message);
  gp::io::CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
  input.SetRecursionLimit(budget);
  if (!merged->MergeFromCodedStream(&input) || !input.ConsumedEntireMessage())
    return DecodeError{"malformed message", {}};
  if (report->unknown_fields) merged->DiscardUnknownFields();
  message.GetReflection()->Swap(&message, merged.get());
  return std::nullopt;
}

}  // namespace pelk_proto::codec
