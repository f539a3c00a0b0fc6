/*
 * Turns a byte stream into frames and back, as coroutines that return failures as values. A read
 * takes the fixed-size header, has check_header judge it, then gathers the body behind the header
 * bytes, because decode_frame is given both in one buffer. A write encodes first and sends second.
 */
#pragma once
// Frame reading and writing on any Asio stream (the TLS stream in the server,
// plain streams in tests).
#include <boost/asio.hpp>

#include <vector>

#include "terminal/protocol/frame_codec.hpp"

namespace ombrel_tmux_sync::server {

namespace detail {
inline std::string read_failure(const boost::system::error_code& ec) {
  // A TLS peer that drops TCP without close_notify gives stream_truncated, so both kinds of ending
  // get one text.
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) return "early eof";
  return ec.message();
}
}  // namespace detail

template <class Stream>
asio::awaitable<Outcome<pelk_proto::generated::Frame>> read_frame(Stream& stream, const std::uint32_t& max_body,
                                                                  bool* undecodable) {
  // Cleared first, so a failed read or refused header leaves it false.
  if (undecodable) *undecodable = false;
  std::uint8_t header[pelk_proto::framing::kHeaderSize];
  auto [error, n] = co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (error) co_return failure(SyncError(detail::read_failure(error)).context("reading a frame header"));
  if (auto refused = check_header(header, max_body)) co_return failure(SyncError(*refused));
  const std::uint32_t length = pelk_proto::framing::Header::read(header).length;
  // The body is kept as it arrives: a header alone costs the announced
  // length only once the peer has sent that much.
  std::vector<std::uint8_t> whole(std::begin(header), std::end(header));
  std::size_t left = length;
  while (left > 0) {
    // A 65537-byte body takes two passes, 65536 bytes and then 1; an empty body takes none.
    const std::size_t chunk = std::min<std::size_t>(left, kBodyChunk);
    const std::size_t at = whole.size();
    whole.resize(at + chunk);
    // The address is taken after resize, which may have moved the buffer.
    auto [body_error, m] = co_await asio::async_read(stream, asio::buffer(whole.data() + at, chunk),
                                                     asio::as_tuple(asio::use_awaitable));
    (void)m;
    if (body_error) co_return failure(SyncError(detail::read_failure(body_error)).context("reading a frame body"));
    left -= chunk;
  }
  auto decoded = pelk_proto::framing::decode_frame(whole);
  if (!decoded) {
    if (undecodable) *undecodable = true;
    co_return failure(SyncError(decoded.error().message()));
  }
  co_return std::move(decoded.value().frame);
}

template <class Stream>
asio::awaitable<boost::system::error_code> write_frame(Stream& stream, const pelk_proto::generated::Frame& frame) {
  auto bytes = pelk_proto::framing::encode_routed_frame(frame);
  // The coroutine keeps bytes alive until the write completes. Writes on one stream must not
  // overlap, or their pieces could interleave.
  auto [error, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return error;
}

}  // namespace ombrel_tmux_sync::server
