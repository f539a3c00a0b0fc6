// Install links and offers: links of the app's scheme are checked strictly
// and become offers; nothing is downloaded until the user accepts one.
#include "app/packs/offers.hpp"

#include <cctype>

#include "app/extensions/text.hpp"
#include "app/packs/manager.hpp"
#include "app/packs/unicode.hpp"
#include "app/packs/url.hpp"

namespace ombrel_desktop::packs {

const char* const kScheme = "ombrel-streamer";

namespace {

constexpr size_t kMaxOffers = 4;
// 64 MiB. offer_git_catalog accepts exactly this size and refuses one byte more.
constexpr uint64_t kMaxPack = 67108864;

// The code points that Unicode counts as white space. Zero-width ones such as U+200B aren't among
// them, so clean_text doesn't trim those.
bool white_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool hex_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Takes off one ending, in lower case only: "a.ombrel.ombrel" becomes "a.ombrel", "a.OMBREL"
// stays, and ".ombrel" alone becomes empty.
std::string stem_without_ending(std::string name) {
  const std::string ending = ".ombrel";
  if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
    name.resize(name.size() - ending.size());
  return name;
}

}  // namespace

// Works on whole code points, so the cut never splits a character. Control characters are dropped
// before they count towards the 48, but outer white space is trimmed after the cut, so leading
// spaces use up some of them. Text of spaces alone gives an empty string, and the callers then
// choose another name.
std::string clean_text(const std::string& text) {
  std::u32string kept;
  for (char32_t c : scalars(text)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    if (kept.size() == 48) break;
    kept.push_back(c);
  }
  size_t first = 0, last = kept.size();
  while (first < last && white_space(kept[first])) ++first;
  while (last > first && white_space(kept[last - 1])) --last;
  return utf8(kept.substr(first, last - first));
}

std::string url_file_name(const std::string& url) {
  std::string segment;
  if (auto parsed = parse_url(url)) {
    const std::string& path = parsed->path;
    auto slash = path.rfind('/');
    segment = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // The segment is picked before decoding, so an encoded slash can't move the split:
  // "a%2Fb.ombrel" gives the stem "a/b", which safe_file_stem then handles. Decoded bytes needn't
  // be UTF-8, hence lossy_utf8.
  std::string name = stem_without_ending(extensions::lossy_utf8(percent_decode(segment)));
  return safe_file_stem(name) + ".ombrel";
}

// Each refusal is logged, kept as the notice for the view and returned. No offer is queued until
// all checks have passed.
std::variant<uint64_t, std::string> Manager::offer(const std::string& url) {
  auto refuse = [&](const std::string& error) -> std::variant<uint64_t, std::string> {
    note(std::string("Refused a ") + kScheme + " link: " + error);
    {
      std::lock_guard guard(lock_);
      state_.notice = error;
    }
    return error;
  };
  SchemeLink link = split_scheme_link(url);
  if (link.scheme != kScheme) return refuse(link.scheme + " isn't a " + kScheme + " link.");
  if (link.target != "install")
    return refuse("Ombrel Desktop doesn't know what \"" + link.target +
                  "\" links do. Update it, or download the pack instead.");
  std::optional<std::string> pack_url, sha256, name;
  // When a key is repeated the last value wins, and unknown keys are ignored. The digest is
  // lowercased so that queue_offer sees equal digests as equal.
  for (auto& [key, value] : form_pairs(link.query)) {
    if (key == "url") pack_url = value;
    if (key == "sha256") sha256 = lowercase(value);
    if (key == "name") name = value;
  }
  if (!pack_url) return refuse("The install link has no pack URL.");
  auto parsed = parse_url(*pack_url);
  if (!parsed) return refuse("The pack URL in the install link isn't a valid URL.");
  if (parsed->scheme != "https")
    return refuse("Ombrel Desktop downloads packs only over https, and this link uses " + parsed->scheme + ".");
  if (parsed->has_user || parsed->has_password)
    return refuse(
        "The pack URL has a user name in it, which can hide the real host, so Ombrel Desktop refused it.");
  if (parsed->host.empty()) return refuse("The pack URL has no host.");
  if (!sha256 || !hex_digest(*sha256))
    return refuse(
        "The install link has no valid SHA-256 (64 hexadecimal digits), so the download couldn't be checked.");
  std::string shown = name ? clean_text(*name) : std::string();
  if (shown.empty()) {
    std::string from_url = clean_text(stem_without_ending(url_file_name(parsed->normalized)));
    shown = from_url.empty() || from_url == "pack" ? "a pack" : from_url;
  }
  Offer offer;
  offer.url = parsed->normalized;
  offer.host = parsed->host + (parsed->port ? ":" + *parsed->port : "");
  offer.name = shown;
  offer.sha256 = *sha256;
  return queue_offer(std::move(offer));
}

// The same URL and digest as a waiting offer returns that offer's id, with no new id, no log note
// and no change to the notice.
uint64_t Manager::queue_offer(Offer offer) {
  std::lock_guard guard(lock_);
  for (const auto& waiting : state_.offers)
    if (waiting.url == offer.url && waiting.sha256 == offer.sha256) return waiting.id;
  offer.id = ++state_.next_id;
  // The log takes its own lock inside: manager state first, then the log.
  note("Catalog: install \"" + offer.name + "\" from " + offer.host + "? Waiting for confirmation.");
  uint64_t id = offer.id;
  state_.offers.push_back(std::move(offer));
  // A fifth offer pushes out the oldest. Accepting the dropped id later gives the "gone" error of
  // accept_offer.
  if (state_.offers.size() > kMaxOffers) state_.offers.erase(state_.offers.begin());
  state_.notice.reset();
  return id;
}

std::optional<std::string> Manager::accept_offer(uint64_t offer_id) {
  // The offer leaves the list under the lock, so a second accept of the same id finds nothing and
  // starts no second job. The lock is given back before new_job and spawn run.
  std::optional<Offer> taken;
  {
    std::lock_guard guard(lock_);
    for (size_t i = 0; i < state_.offers.size(); ++i) {
      if (state_.offers[i].id != offer_id) continue;
      taken = std::move(state_.offers[i]);
      state_.offers.erase(state_.offers.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  if (!taken) return std::string("That install link is gone. Open it from the catalog again.");
  uint64_t job = new_job(Origin::catalog, taken->host, std::nullopt);
  // The thread can outlive this call, so it gets its own copies of the job id and the offer.
  spawn("catalog pack", [job, offer = *taken](Manager& self) { self.send_catalog_pack(job, offer); });
  return std::nullopt;
}

// The notice is cleared even when no offer has this id.
void Manager::dismiss_offer(uint64_t offer_id) {
  std::lock_guard guard(lock_);
  for (size_t i = 0; i < state_.offers.size(); ++i) {
    if (state_.offers[i].id != offer_id) continue;
    state_.offers.erase(state_.offers.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  state_.notice.reset();
}

std::variant<uint64_t, std::string> Manager::offer_local(const std::filesystem::path& file, const std::string& sha256,
                                                         const std::string& name) {
  auto url = file_url(file.string());
  if (!url) return std::string("This catalog pack has an invalid file path.");
  Offer offer;
  offer.url = *url;
  offer.name = clean_text(name);
  if (offer.name.empty()) offer.name = display_name(file);
  offer.host = "the local catalog";
  offer.sha256 = lowercase(sha256);
  return queue_offer(std::move(offer));
}

std::variant<uint64_t, std::string> Manager::offer_git_catalog(const std::filesystem::path& repository,
                                                               const std::string& path, const std::string& sha256,
                                                               const std::string& name, std::optional<uint64_t> size) {
  // A missing size counts as 0 and is refused like a stated 0.
  uint64_t bytes = size.value_or(0);
  if (bytes < 1 || bytes > kMaxPack) return std::string("This catalog pack has an invalid download size.");
  Offer offer;
  offer.url = settings_.code_host.repository_url + "/blob/trunk/" + path;
  offer.name = clean_text(name);
  if (offer.name.empty()) offer.name = url_file_name(offer.url);
  offer.host = settings_.code_host.host;
  offer.sha256 = lowercase(sha256);
  // offer() and offer_local() leave these two fields unset.
  offer.repository = repository;
  offer.size = bytes;
  return queue_offer(std::move(offer));
}

}  // namespace ombrel_desktop::packs
