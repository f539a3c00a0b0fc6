/*
 * Speaks the client side of a relay protocol over one TLS connection, turning asynchronous
 * Boost.Asio operations into blocking calls that pump a private io_context until a flag is set or
 * a deadline passes. The context runs only inside these calls, so inbox_ does not grow between
 * them. armRead and fill gather received bytes in inbox_, and the read methods cut whole messages
 * off its front. Frames that readChannelData meets for other channels wait in stash_, which
 * readFrame empties before it turns to inbox_. ServiceChannel puts a second framing on top of one
 * channel's data frames.
 */
#include "tests/headset/headset_link.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

namespace ombrel::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Writes the lowest byte first whatever the host's byte order: 300 (0x12C) becomes 2C 01 00 00.
void appendU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Inverse of appendU32; p must have four readable bytes. Each byte is widened before its shift,
// since a byte of 0x80 or more shifted by 24 would not fit in an int.
uint32_t readU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Runs the context until `done` or the deadline; false on time-out.
bool runUntil(asio::io_context& context, const bool& done, SteadyClock::time_point deadline) {
  while (!done) {
    // A context that ran out of work stays stopped, and run_one_until would then return 0 at once
    // without running a new operation's handler.
    if (context.stopped()) context.restart();
    // A result of 0 can mean the deadline or a lack of work, so the clock decides which one it
    // was.
    if (context.run_one_until(deadline) == 0 && SteadyClock::now() >= deadline) return done;
  }
  return true;
}

std::string sha256Hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High nibble first, so a byte 0xAF gives "af" and the 32-byte digest gives 64 lowercase
  // characters, the form that the pinned fingerprint is compared in.
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::vector<uint8_t> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) throw HeadsetError("bad Base64 length");
  std::vector<uint8_t> out(text.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw HeadsetError("bad Base64");
  // EVP_DecodeBlock counts the zero bytes that stand for '=' as output. "TQ==" returns n = 3 with
  // padding 2, which leaves the single byte 'M'.
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

LinkConfiguration LinkConfiguration::parse(std::string_view configuration) {
  constexpr std::string_view prefix = "ombrel:";
  if (configuration.substr(0, prefix.size()) != prefix) throw HeadsetError("configuration without the ombrel: prefix");
  auto bytes = base64Decode(configuration.substr(prefix.size()));
  LinkConfiguration out;
  out.json.assign(bytes.begin(), bytes.end());
  // With exceptions turned off, malformed text yields a discarded value, which the next line
  // reports together with valid JSON that is not an object.
  auto object = nlohmann::json::parse(out.json, nullptr, false);
  if (object.is_discarded() || !object.is_object()) throw HeadsetError("configuration is not a JSON object");
  // at() throws on a missing key and get() on a wrong type; both become HeadsetError. A
  // HeadsetError from decoding the token is not a JSON exception and passes through as it is.
  try {
    out.fingerprint = object.at("fingerprint").get<std::string>();
    out.host = object.at("host").get<std::string>();
    out.hosts = object.at("hosts").get<std::vector<std::string>>();
    out.name = object.at("name").get<std::string>();
    out.port = object.at("port").get<uint16_t>();
    out.token = base64Decode(object.at("token").get<std::string>());
  } catch (const nlohmann::json::exception& e) {
    throw HeadsetError(std::string("configuration: ") + e.what());
  }
  return out;
}

// The header takes 9 bytes: type, channel, payload length, with both integers little-endian. Type
// 2 on channel 1 with "hi" gives 02, 01 00 00 00, 02 00 00 00, 68 69. readFrame and
// readChannelData parse the same layout.
std::vector<uint8_t> encodeRelayFrame(uint8_t type, uint32_t channel, std::string_view payload) {
  std::vector<uint8_t> frame;
  frame.reserve(9 + payload.size());
  frame.push_back(type);
  appendU32(frame, channel);
  appendU32(frame, static_cast<uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// The length field has 16 bits, low byte first, so json must not exceed 65535 bytes; 300 bytes are
// announced as 2C 01.
std::vector<uint8_t> pairingRequest(std::string_view json) {
  std::vector<uint8_t> out{'O', 'M', 'P', '1'};
  out.push_back(static_cast<uint8_t>(json.size() & 0xff));
  out.push_back(static_cast<uint8_t>((json.size() >> 8) & 0xff));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

HeadsetLink::HeadsetLink(uint16_t port, std::string fingerprint)
    : HeadsetLink(Options{.host = "127.0.0.1", .port = port, .fingerprint = std::move(fingerprint)}) {}

HeadsetLink::HeadsetLink(Options options)
    : options_(std::move(options)), tls_(ssl::context::tls_client), stream_(context_, tls_) {
  if (options_.minVersion) SSL_set_min_proto_version(stream_.native_handle(), options_.minVersion);
  if (options_.maxVersion) SSL_set_max_proto_version(stream_.native_handle(), options_.maxVersion);
  tls_.set_verify_mode(ssl::verify_none);  // the fingerprint is pinned below instead
  // One deadline covers both the TCP connect and the handshake, so a slow connect leaves less time
  // for TLS.
  auto deadline = SteadyClock::now() + options_.timeout;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(options_.host, ec);
  if (ec) throw HeadsetError("bad host " + options_.host);
  tcp::endpoint endpoint(address, options_.port);
  auto& socket = stream_.next_layer();
  socket.open(endpoint.protocol());
  if (!options_.source.empty()) {
    auto from = asio::ip::make_address(options_.source, ec);
    if (ec) throw HeadsetError("bad source " + options_.source);
    // Port 0 lets the system pick the local port. The bind has to come before the connect, which
    // would otherwise choose the address itself.
    socket.bind(tcp::endpoint(from, 0), ec);
    if (ec) throw HeadsetError("cannot connect from " + options_.source + ": " + ec.message());
  }
  // Set before connecting because TCP agrees on its window scaling during the connection set-up.
  if (options_.receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(options_.receiveBuffer));
  bool done = false;
  socket.async_connect(endpoint, [&](const boost::system::error_code& e) {
    ec = e;
    done = true;
  });
  // A throw from this constructor skips the destructor. The members are destroyed instead, and the
  // io_context drops unfinished handlers without calling them, so their references to `done` and
  // `ec` are not used again.
  if (!runUntil(context_, done, deadline)) throw HeadsetError("connect timed out");
  if (ec) throw HeadsetError("connect failed: " + ec.message());
  socket.set_option(tcp::no_delay(true));
  done = false;
  stream_.async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& e) {
    ec = e;
    done = true;
  });
  if (!runUntil(context_, done, deadline)) {
    socket.close(ec);
    throw HeadsetError("TLS handshake timed out");
  }
  if (ec) throw HeadsetError("TLS handshake failed: " + ec.message());
  // The get1 form adds a reference to the certificate, which X509_free below gives back.
  X509* cert = SSL_get1_peer_certificate(stream_.native_handle());
  if (!cert) throw HeadsetError("no server certificate");
  // The first call only measures the DER encoding. The second writes it and moves `out` past the
  // end, which is why a separate pointer is passed.
  int size = i2d_X509(cert, nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(std::max(size, 0)));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  X509_free(cert);
  peerFingerprint_ = sha256Hex(der);
  if (!options_.fingerprint.empty() && peerFingerprint_ != options_.fingerprint) {
    socket.close(ec);
    throw HeadsetError("server fingerprint " + peerFingerprint_ + " is not the pinned one");
  }
}

HeadsetLink::~HeadsetLink() { disconnect(); }

// native_handle() is not a const member, hence the cast; the call only reads the negotiated
// version.
std::string HeadsetLink::tlsVersion() const { return SSL_get_version(const_cast<HeadsetLink*>(this)->stream_.native_handle()); }

tcp::endpoint HeadsetLink::localEndpoint() const {
  boost::system::error_code ec;
  return stream_.next_layer().local_endpoint(ec);
}

// Errors are ignored so that a repeated call does no harm, as when the destructor follows an
// explicit disconnect. The TCP socket is shut down directly, without a TLS close message.
void HeadsetLink::disconnect() {
  boost::system::error_code ignored;
  stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.next_layer().close(ignored);
  // Let aborted handlers run so nothing refers to this object afterwards.
  context_.restart();
  context_.poll();
}

// Keeps at most one read in flight, because each read uses the same readBuffer_. A read left
// pending when a call times out stays armed, and its bytes reach inbox_ during whichever later
// call next runs the context.
void HeadsetLink::armRead() {
  if (reading_ || ended_) return;
  reading_ = true;
  stream_.async_read_some(asio::buffer(readBuffer_), [this](const boost::system::error_code& ec, size_t n) {
    reading_ = false;
    // Stored before the error is looked at, so bytes delivered along with an error are kept.
    inbox_.insert(inbox_.end(), readBuffer_.begin(), readBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) ended_ = true;
  });
}

// `count` is the total wanted in inbox_, not the number of further bytes. Nothing is consumed
// here, so a time-out in mid-message leaves the received part in place for the next attempt. Once
// the stream has ended, bytes already buffered can still satisfy the call.
bool HeadsetLink::fill(size_t count, SteadyClock::time_point deadline) {
  while (inbox_.size() < count && !ended_) {
    armRead();
    if (context_.stopped()) context_.restart();
    if (context_.run_one_until(deadline) == 0 && SteadyClock::now() >= deadline) break;
  }
  return inbox_.size() >= count;
}

void HeadsetLink::send(const std::vector<uint8_t>& bytes) {
  bool done = false;
  boost::system::error_code ec;
  // The write uses `bytes`, `ec` and `done` by reference, so this function must not return while
  // the operation is pending.
  asio::async_write(stream_, asio::buffer(bytes), [&](const boost::system::error_code& e, size_t) {
    ec = e;
    done = true;
  });
  if (!runUntil(context_, done, SteadyClock::now() + options_.timeout)) {
    boost::system::error_code ignored;
    // Closing aborts the write, and the extra second lets its handler run while the locals it
    // refers to still exist. The link cannot be used after this.
    stream_.next_layer().close(ignored);
    runUntil(context_, done, SteadyClock::now() + 1s);
    throw HeadsetError("write timed out");
  }
  if (ec) throw HeadsetError("write failed: " + ec.message());
}

void HeadsetLink::send(std::string_view bytes) { send(std::vector<uint8_t>(bytes.begin(), bytes.end())); }

void HeadsetLink::sendFrame(uint8_t type, uint32_t channel, std::string_view payload) {
  send(encodeRelayFrame(type, channel, payload));
}

// All or nothing: if fewer than `count` bytes arrive, they stay in inbox_ for a later read.
std::optional<std::vector<uint8_t>> HeadsetLink::readExactly(size_t count, Duration timeout) {
  if (!fill(count, SteadyClock::now() + timeout)) return std::nullopt;
  std::vector<uint8_t> out(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(count));
  inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(count));
  return out;
}

// The token goes out raw, with no length or type before it. Four reply bytes are consumed even
// when they differ from the expected ones.
bool HeadsetLink::authenticate(const std::vector<uint8_t>& token) {
  send(token);
  auto ack = readExactly(4, options_.timeout);
  return ack && std::string(ack->begin(), ack->end()) == "OML1";
}

std::optional<PairingReply> HeadsetLink::readPairingReply(Duration timeout) {
  auto deadline = SteadyClock::now() + timeout;
  // The reply starts with 4 magic bytes and a 16-bit little-endian length. The header stays in
  // inbox_ until the text is complete: length bytes 2C 01 mean 300, so 306 bytes must be there
  // before anything is erased.
  if (!fill(6, deadline)) return std::nullopt;
  size_t length = size_t(inbox_[4]) | (size_t(inbox_[5]) << 8);
  if (!fill(6 + length, deadline)) return std::nullopt;
  PairingReply reply;
  reply.magic.assign(inbox_.begin(), inbox_.begin() + 4);
  reply.text.assign(inbox_.begin() + 6, inbox_.begin() + 6 + static_cast<std::ptrdiff_t>(length));
  inbox_.erase(inbox_.begin(), inbox_.begin() + 6 + static_cast<std::ptrdiff_t>(length));
  return reply;
}

std::optional<PairingReply> HeadsetLink::pairRaw(std::string_view json) {
  send(pairingRequest(json));
  return readPairingReply(options_.timeout);
}

std::optional<PairingReply> HeadsetLink::pair(std::string_view code, std::optional<std::string> name) {
  nlohmann::json body = {{"code", std::string(code)}};
  if (name) body["name"] = *name;
  return pairRaw(body.dump());
}

std::optional<RelayFrame> HeadsetLink::readFrame(Duration timeout) {
  // Stashed frames go first, lowest channel number first and in arrival order within a channel.
  // They are returned even with a zero timeout.
  for (auto& [channel, frames] : stash_) {
    if (frames.empty()) continue;
    auto frame = std::move(frames.front());
    frames.pop_front();
    return frame;
  }
  auto deadline = SteadyClock::now() + timeout;
  if (!fill(9, deadline)) return std::nullopt;
  uint32_t length = readU32(inbox_.data() + 5);
  // Both fills share one deadline and count from the frame's first byte; a payload of 5 needs 14
  // bytes in inbox_.
  if (!fill(9 + size_t(length), deadline)) return std::nullopt;
  RelayFrame frame;
  frame.type = inbox_[0];
  frame.channel = readU32(inbox_.data() + 1);
  frame.payload.assign(inbox_.begin() + 9, inbox_.begin() + 9 + length);
  inbox_.erase(inbox_.begin(), inbox_.begin() + 9 + length);
  return frame;
}

// Frames that do not match are discarded, including stashed ones and those of other channels.
std::optional<RelayFrame> HeadsetLink::waitFor(uint8_t type, uint32_t channel, Duration timeout) {
  auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    auto frame = readFrame(deadline - SteadyClock::now());
    if (!frame) return std::nullopt;
    if (frame->type == type && frame->channel == channel) return frame;
  }
  return std::nullopt;
}

// Whole payloads are appended, so the result can be longer than `count`: asking for 10 with two
// frames of 8 returns 16 bytes. Unlike readChannelData, this drops the frames of other channels.
std::optional<std::string> HeadsetLink::readChannel(uint32_t channel, size_t count, Duration timeout) {
  auto deadline = SteadyClock::now() + timeout;
  std::string out;
  while (out.size() < count) {
    auto now = SteadyClock::now();
    if (now >= deadline) return std::nullopt;
    auto frame = readFrame(deadline - now);
    if (!frame) return std::nullopt;
    if (frame->channel != channel) continue;
    if (frame->type == kClose) return std::nullopt;
    if (frame->type == kData) out.append(frame->payload.begin(), frame->payload.end());
  }
  return out;
}

std::optional<std::string> HeadsetLink::readChannelData(uint32_t channel, Duration timeout) {
  // Creates an empty queue if the channel has none. References into a std::map survive later
  // insertions, so stashing for other channels does not disturb this one.
  auto& mine = stash_[channel];
  while (!mine.empty()) {
    auto frame = std::move(mine.front());
    mine.pop_front();
    if (frame.type == kClose) return std::nullopt;
    if (frame.type == kData) return frame.text();
  }
  auto deadline = SteadyClock::now() + timeout;
  // Parses inbox_ here rather than through readFrame, which would keep handing back the frames
  // just stashed for other channels.
  for (;;) {
    auto now = SteadyClock::now();
    if (now >= deadline) return std::nullopt;
    // Straight from the wire (the stash of this channel is empty).
    if (!fill(9, deadline)) return std::nullopt;
    uint32_t length = readU32(inbox_.data() + 5);
    if (!fill(9 + size_t(length), deadline)) return std::nullopt;
    RelayFrame frame;
    frame.type = inbox_[0];
    frame.channel = readU32(inbox_.data() + 1);
    frame.payload.assign(inbox_.begin() + 9, inbox_.begin() + 9 + length);
    inbox_.erase(inbox_.begin(), inbox_.begin() + 9 + length);
    if (frame.channel != channel) {
      stash_[frame.channel].push_back(std::move(frame));
      continue;
    }
    if (frame.type == kClose) return std::nullopt;
    // An empty data frame gives an empty string, which differs from the nullopt of a close or
    // time-out.
    if (frame.type == kData) return frame.text();
  }
}

// The header is 16 bytes, so a 3-byte body makes a 19-byte frame whose first four bytes are 03 00
// 00 00. The length counts the body alone.
std::vector<uint8_t> encodeServiceFrame(uint8_t kind, uint32_t id, uint32_t sequence, std::string_view body) {
  std::vector<uint8_t> out;
  appendU32(out, static_cast<uint32_t>(body.size()));
  out.push_back(kind);
  out.push_back(0);
  out.push_back(1);
  out.push_back(0);
  appendU32(out, id);
  appendU32(out, sequence);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void ServiceChannel::send(uint8_t kind, uint32_t id, uint32_t sequence, std::string_view body) {
  auto bytes = encodeServiceFrame(kind, id, sequence, body);
  // Relay frames carry at most 32768 bytes each.
  for (size_t at = 0; at < bytes.size(); at += 32768) {
    size_t n = std::min<size_t>(32768, bytes.size() - at);
    link_.data(channel_, std::string_view(reinterpret_cast<const char*>(bytes.data()) + at, n));
  }
}

// Relay frames need not line up with service frames: one may hold part of a frame or several.
// buffer_ keeps the rest between calls, so a time-out loses nothing already received.
std::optional<ServiceFrame> ServiceChannel::read(Duration timeout) {
  auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // Checked before the clock, so a frame that is already complete is returned even if the
    // timeout is zero.
    if (buffer_.size() >= 16) {
      auto p = reinterpret_cast<const uint8_t*>(buffer_.data());
      uint32_t length = readU32(p);
      if (buffer_.size() >= 16 + size_t(length)) {
        ServiceFrame frame;
        frame.kind = p[4];
        frame.version = uint16_t(p[6] | (p[7] << 8));
        frame.id = readU32(p + 8);
        frame.sequence = readU32(p + 12);
        frame.body.assign(p + 16, p + 16 + length);
        buffer_.erase(0, 16 + size_t(length));
        return frame;
      }
    }
    auto now = SteadyClock::now();
    if (now >= deadline) return std::nullopt;
    auto data = link_.readChannelData(channel_, deadline - now);
    if (!data) return std::nullopt;
    buffer_ += *data;
  }
}

// Frames of other kinds are consumed and lost, so wait for kinds in the order they are expected.
std::optional<ServiceFrame> ServiceChannel::waitFor(uint8_t kind, Duration timeout) {
  auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    auto frame = read(deadline - SteadyClock::now());
    if (!frame) return std::nullopt;
    if (frame->kind == kind) return frame;
  }
  return std::nullopt;
}

// Frames of other channels read while waiting are discarded, not stashed, so data due on another
// channel should be read first.
bool HeadsetLink::openAndWait(uint32_t channel, uint8_t destination, Duration timeout) {
  open(channel, destination);
  auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    auto frame = readFrame(deadline - SteadyClock::now());
    if (!frame) return false;
    if (frame->channel != channel) continue;
    if (frame->type == kOpened) return true;
    if (frame->type == kClose) return false;
  }
  return false;
}

bool HeadsetLink::waitClosed(Duration timeout) {
  auto deadline = SteadyClock::now() + timeout;
  while (!ended_) {
    // The end of the connection shows only through a failed read, so one must be pending even
    // though no data is wanted.
    armRead();
    if (context_.stopped()) context_.restart();
    if (context_.run_one_until(deadline) == 0 && SteadyClock::now() >= deadline) break;
    // Above 67108864 bytes (64 MiB) the whole inbox is dropped, without regard to frame borders.
    if (inbox_.size() > (64u << 20)) inbox_.clear();  // bounded while waiting
  }
  return ended_;
}

}  // namespace ombrel::testing
