/*
 * Answers a headset's pairing request from the one-time window kept in a JSON file. pairHeadset
 * parses the body, lets PairingWindow::check judge the code, and packs either an error text or the
 * link configuration with pairingReply. The window's state lives in the file alone: check rereads
 * it on each call, writes the attempt count back, and deletes it on a match or on too many wrong
 * codes.
 */
#include "service/links/link_pairing.hpp"

#include "common/json_reading.hpp"

#include <unistd.h>
#include <utf8proc.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/private_file.hpp"

namespace ombrel::links {

namespace {

// Wall clock rather than a steady clock, because it is compared with the Unix time stored under
// "expires".
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Compares in time that depends only on the lengths, never on where the
// codes differ. An empty stored code matches nothing.
bool sameCode(std::string_view stored, std::string_view received) {
  // The length flag is set up front because padding with 0 would hide it: "1" against "1" plus a
  // NUL byte has no differing byte.
  unsigned char mismatch = (stored.empty() || stored.size() != received.size()) ? 1 : 0;
  size_t length = std::max(stored.size(), received.size());
  for (size_t i = 0; i < length; ++i) {
    unsigned char a = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0;
    unsigned char b = i < received.size() ? static_cast<unsigned char>(received[i]) : 0;
    mismatch |= static_cast<unsigned char>(a ^ b);
  }
  return mismatch == 0;
}

// Limits the count to 2^30 either way, so the caller can add 1 without overflow and the cast from
// double stays in range. A fraction is cut (3.9 gives 3), and NaN gives 0.
long long attemptsOf(const nlohmann::json& object) {
  auto it = object.find("attempts");
  if (it == object.end() || !it->is_number()) return 0;
  // Tested before is_number_integer, which is also true for unsigned values; a huge one would turn
  // negative if read as long long.
  if (it->is_number_unsigned()) return static_cast<long long>(std::min<uint64_t>(it->get<uint64_t>(), 1u << 30));
  if (it->is_number_integer()) return std::clamp<long long>(it->get<long long>(), -(1ll << 30), 1ll << 30);
  double value = it->get<double>();
  if (!std::isfinite(value)) return value > 0 ? (1ll << 30) : 0;
  return static_cast<long long>(std::clamp(std::trunc(value), -1073741824.0, 1073741824.0));
}

}  // namespace

// Reading, counting and rewriting are separate steps with no lock here; the relay's pairFor holds
// pairingLock_ around them.
PairingWindow::Outcome PairingWindow::check(std::string_view code, double now) const {
  std::string text;
  if (ombrel::readFile(url, text)) return Outcome::closed;
  nlohmann::json object = ombrel::readJsonOrDiscarded(text);
  if (object.is_discarded() || !object.is_object()) return Outcome::closed;
  auto storedCode = object.find("code");
  auto expires = object.find("expires");
  if (storedCode == object.end() || !storedCode->is_string()) return Outcome::closed;
  if (expires == object.end() || !expires->is_number()) return Outcome::closed;
  // Written as a negation so that NaN also counts as expired, as does an expiry equal to now.
  if (!(expires->get<double>() > now)) return Outcome::closed;

  if (sameCode(storedCode->get_ref<const std::string&>(), code)) {
    // remove returns false without an error when the file is already gone, so two checks that read
    // the same window cannot both be accepted.
    std::error_code ec;
    // A window that cannot be consumed never admits a headset.
    return std::filesystem::remove(url, ec) && !ec ? Outcome::accepted : Outcome::closed;
  }
  long long attempts = attemptsOf(object) + 1;
  if (attempts < 5) {
    object["attempts"] = attempts;
    std::string body;
    try {
      body = object.dump();
    } catch (const nlohmann::json::exception&) {
      // dump throws on strings that are not valid UTF-8. "{}" holds no code, so the next check
      // answers closed.
      body = "{}";
    }
    try {
      writePrivate(body, url);
    } catch (const LinkFailure&) {
      // The count simply does not advance.
    }
  } else {
    ombrel::log("pairing window closed after " + std::to_string(attempts) + " wrong codes");
    std::error_code ignored;
    std::filesystem::remove(url, ignored);
  }
  return Outcome::wrong;
}

std::vector<uint8_t> pairingReply(std::string_view magic, std::string_view text) {
  // Cut first, so that the u16 field matches the bytes that follow; 300 is sent as 0x2c, 0x01.
  size_t length = std::min<size_t>(text.size(), 65535);
  std::vector<uint8_t> out(magic.begin(), magic.end());
  out.push_back(static_cast<uint8_t>(length & 0xff));
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
  return out;
}

// Removed characters and skipped bytes do not count toward the 64, and a kept scalar is copied
// whole, so the result holds at most 256 bytes.
std::string sanitizedHeadsetName(std::string_view name) {
  std::string out;
  size_t scalars = 0;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0 && scalars < 64) {
    utf8proc_int32_t scalar = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &scalar);
    if (n <= 0) {  // not UTF-8: skip the byte
      ++p;
      --left;
      continue;
    }
    auto category = utf8proc_category(scalar);
    if (category != UTF8PROC_CATEGORY_CC && category != UTF8PROC_CATEGORY_CF) {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      ++scalars;
    }
    p += n;
    left -= n;
  }
  return out;
}

std::optional<std::string> dottedIPv4(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  return std::nullopt;
}

std::optional<PairingAnswer> pairHeadset(std::span<const uint8_t> body, std::optional<boost::asio::ip::tcp::endpoint> local,
                                         const PairingWindow& window, const LinkIdentity& identity, uint16_t port) {
  nlohmann::json request = ombrel::readJsonOrDiscarded(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  // Malformed requests return before check runs, so they cost no attempt.
  if (request.is_discarded() || !request.is_object()) return std::nullopt;
  auto code = request.find("code");
  if (code == request.end() || !code->is_string()) return std::nullopt;
  auto nameValue = request.find("name");
  std::string name = (nameValue != request.end() && nameValue->is_string()) ? nameValue->get<std::string>() : "headset";
  name = sanitizedHeadsetName(name);

  switch (window.check(code->get_ref<const std::string&>(), unixNow())) {
    case PairingWindow::Outcome::wrong:
      return PairingAnswer{pairingReply("OMPE", wrongCodeMessage), 1.0};
    case PairingWindow::Outcome::closed:
      return PairingAnswer{pairingReply("OMPE", closedWindowMessage), 0.0};
    case PairingWindow::Outcome::accepted:
      break;
  }
  ombrel::log("paired headset \"" + name + "\"");
  std::optional<std::string> host;
  if (local) host = dottedIPv4(local->address());
  // Reached without an endpoint or with a plain IPv6 one.
  if (!host) {
    auto addresses = localIPv4Addresses();
    if (!addresses.empty()) {
      host = addresses.front();
    } else {
      // Zero-filled and passed one byte short, so the name stays terminated even if it is
      // truncated.
      char name[256] = {};
      ::gethostname(name, sizeof name - 1);
      host = std::string(name);
    }
  }
  return PairingAnswer{pairingReply("OMPK", identity.configuration(*host, port)), 0.0};
}

}  // namespace ombrel::links
