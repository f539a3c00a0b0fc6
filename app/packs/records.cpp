/*
 * Turns the records of pack work into the JSON the pages get. A view converts its jobs, links and
 * offers one by one, and a job in turn converts its checked pack, so one call on the view yields
 * the whole tree. Enums go out as fixed words, and empty optionals as null. Fields are copied by
 * hand, so a new member stays hidden until a line here adds it.
 */
#include "app/packs/records.hpp"

namespace ombrel_desktop::packs {

namespace {
// An empty optional still gets its key with the value null, so a reader finds the same keys in
// each record.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}
}  // namespace

std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::building: return "building";
    case Stage::downloading: return "downloading";
    case Stage::waiting: return "waiting";
    case Stage::sending: return "sending";
    case Stage::installing: return "installing";
    case Stage::done: return "done";
    case Stage::failed: return "failed";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new stage lacks a name.
  return "failed";
}

std::string_view origin_name(Origin origin) {
  switch (origin) {
    case Origin::add: return "add";
    case Origin::link: return "link";
    case Origin::catalog: return "catalog";
  }
  return "add";
}

Json Built::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["version"] = version;
  out["bytes"] = bytes;
  out["sha256"] = sha256;
  out["items"] = items;
  out["warnings"] = warnings;
  return out;
}

Json Job::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["origin"] = origin_name(origin);
  out["source"] = source;
  out["link"] = optional_json(link);
  out["stage"] = stage_name(stage);
  out["message"] = message;
  out["errors"] = errors;
  out["warnings"] = warnings;
  // A pack needs its own to_json(), so optional_json() can't convert it.
  out["pack"] = pack ? pack->to_json() : Json(nullptr);
  out["sent"] = sent;
  out["bytes"] = bytes;
  return out;
}

Json Link::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["path"] = path;
  out["name"] = name;
  out["last_job"] = optional_json(last_job);
  return out;
}

Json Offer::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["url"] = url;
  out["host"] = host;
  out["name"] = name;
  out["sha256"] = sha256;
  return out;
}

Json View::to_json() const {
  Json out = Json::object();
  // Set to an array before the loop, so that a view without jobs gives [] and not null.
  out["jobs"] = Json::array();
  for (const auto& job : jobs) out["jobs"].push_back(job.to_json());
  out["links"] = Json::array();
  for (const auto& link : links) out["links"].push_back(link.to_json());
  out["offers"] = Json::array();
  for (const auto& offer : offers) out["offers"].push_back(offer.to_json());
  out["notice"] = optional_json(notice);
  out["builder_error"] = optional_json(builder_error);
  out["connected"] = connected;
  return out;
}

}  // namespace ombrel_desktop::packs
