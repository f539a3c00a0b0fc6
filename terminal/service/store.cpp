#include "terminal/service/store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "common/json_reading.hpp"
#include "common/log.hpp"

namespace pelk_tmux::store {

using nlohmann::json;

namespace {

// Builds the document like nlohmann's DOM parser and refuses a member that
// occurs twice at the top level or inside one projection object. Everything
// else keeps the last of duplicate names.
class CheckedSax : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  explicit CheckedSax(json& result) : Base(result, false) {}

  bool start_object(std::size_t n) {
    if (frames_.size() >= static_cast<std::size_t>(ombrel::kMaxJsonNesting)) return false;
    frames_.push_back(Frame{true, nextKey_, {}});
    return Base::start_object(n);
  }
  bool end_object() {
    frames_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    if (frames_.size() >= static_cast<std::size_t>(ombrel::kMaxJsonNesting)) return false;
    frames_.push_back(Frame{false, nextKey_, {}});
    return Base::start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return Base::end_array();
  }
  bool key(std::string& k) {
    nextKey_ = k;
    if (!frames_.empty() && checked()) {
      if (!frames_.back().keys.insert(k).second) {
        duplicate_ = k;
        return false;
      }
    }
    return Base::key(k);
  }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  struct Frame {
    bool object;
    std::string key;  // the member name this value has in its parent object
    std::set<std::string> keys;
  };
  bool checked() const {
    if (frames_.size() == 1) return frames_[0].object;
    if (frames_.size() == 3) {
      return frames_[0].object && frames_[1].object && frames_[1].key == "projections" && frames_[2].object;
    }
    return false;
  }
  std::vector<Frame> frames_;
  std::string nextKey_;
  std::optional<std::string> duplicate_;
};

std::optional<std::uint64_t> revision_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::optional<Data> parse(std::string_view text, std::string* why) {
  auto fail = [&](std::string reason) -> std::optional<Data> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  json doc;
  CheckedSax sax(doc);
  bool ok = json::sax_parse(text, &sax, json::input_format_t::json, true);
  if (sax.duplicate()) return fail("the member \"" + *sax.duplicate() + "\" occurs twice");
  if (!ok || sax.is_errored()) return fail("it is not valid JSON");
  if (!doc.is_object()) return fail("it is not a JSON object");
  Data data;
  if (auto p = doc.find("projections"); p != doc.end()) {
    if (!p->is_object()) return fail("\"projections\" is not an object");
    for (const auto& [id, value] : p->items()) {
      if (!value.is_object()) return fail("projection \"" + id + "\" is not an object");
      auto fid = value.find("frontend_id"), wid = value.find("window_id"), gen = value.find("generation"),
           proj = value.find("projection"), rev = value.find("revision");
      if (fid == value.end() || wid == value.end() || gen == value.end() || proj == value.end() ||
          rev == value.end()) {
        return fail("projection \"" + id + "\" lacks a member");
      }
      if (!fid->is_string() || !wid->is_string() || !gen->is_string()) {
        return fail("projection \"" + id + "\" has a member of the wrong type");
      }
      auto revision = revision_of(*rev);
      if (!revision) return fail("projection \"" + id + "\" has no valid revision");
      data.projections[id] = Projection{fid->get<std::string>(), wid->get<std::string>(), gen->get<std::string>(),
                                        *proj, *revision};
    }
  }
  if (auto f = doc.find("focused_workspace"); f != doc.end()) {
    if (f->is_string()) {
      data.focused_workspace = f->get<std::string>();
    } else if (!f->is_null()) {
      return fail("\"focused_workspace\" is not a string");
    }
  }
  if (auto o = doc.find("workspace_order"); o != doc.end()) {
    if (!o->is_array()) return fail("\"workspace_order\" is not an array");
    for (const auto& e : *o) {
      if (!e.is_string()) return fail("\"workspace_order\" holds a value that is not a string");
      data.workspace_order.push_back(e.get<std::string>());
    }
  }
  return data;
}

std::string serialise(const Data& data) {
  using ojson = nlohmann::ordered_json;
  ojson projections = ojson::object();
  for (const auto& [id, p] : data.projections) {
    ojson entry = ojson::object();
    entry["frontend_id"] = p.frontend_id;
    entry["window_id"] = p.window_id;
    entry["generation"] = p.generation;
    entry["projection"] = ojson::parse(p.projection.dump());
    entry["revision"] = p.revision;
    projections[id] = std::move(entry);
  }
  ojson root = ojson::object();
  root["projections"] = std::move(projections);
  root["focused_workspace"] = data.focused_workspace ? ojson(*data.focused_workspace) : ojson(nullptr);
  ojson order = ojson::array();
  for (const auto& w : data.workspace_order) order.push_back(w);
  root["workspace_order"] = std::move(order);
  return root.dump(2, ' ', false, json::error_handler_t::replace);
}

Store Store::open(const std::filesystem::path& path) {
  Store store;
  store.path_ = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return store;
  std::string text, why;
  bool readable = fd >= 0;
  if (readable) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        readable = false;
        why = "it cannot be read: " + last_error().message();
        break;
      }
    }
    ::close(fd);
  } else {
    why = "it cannot be read: " + last_error().message();
  }
  if (readable) {
    if (auto data = parse(text, &why)) {
      store.data_ = std::move(*data);
      return store;
    }
  }
  // Keep the file for the user instead of replacing it with an empty store.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::filesystem::path aside;
  bool moved = false;
  for (int attempt = 0; attempt < 100 && !moved; ++attempt) {
    aside = path;
    aside += ".unreadable-" + std::to_string(seconds) + (attempt ? "-" + std::to_string(attempt) : "");
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      moved = true;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (moved) {
    store.setAside_ = aside;
    ombrel::log("Ombrel tmux sync: " + path.string() + " is unusable (" + why + "); kept it as " + aside.string() +
                " and started with an empty store");
  } else {
    ombrel::log("Ombrel tmux sync: " + path.string() + " is unusable (" + why +
                ") and could not be moved aside (" + last_error().message() + "); started with an empty store");
  }
  return store;
}

std::error_code Store::save() const {
  std::error_code ec;
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return ec;
  }
  std::string bytes = serialise(data_);
  std::filesystem::path tmp = path_;
  tmp.replace_extension("tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      ::close(fd);
      return ec;
    }
    done += static_cast<std::size_t>(n);
  }
  // On disk before it replaces the file, so a crash never leaves a torn state.json.
  if (::fsync(fd) != 0) {
    ec = last_error();
    ::close(fd);
    return ec;
  }
  if (::close(fd) != 0) return last_error();
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return last_error();
  std::filesystem::path dir = path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

json Store::snapshot(const std::string& projectionId, const std::string& sessionId, const Projection& p) {
  return json{{"id", projectionId},
              {"session_id", sessionId},
              {"projection", p.projection},
              {"frontend_id", p.frontend_id},
              {"window_id", p.window_id},
              {"generation", p.generation},
              {"projection_revision", std::to_string(p.revision)}};
}

}  // namespace pelk_tmux::store
