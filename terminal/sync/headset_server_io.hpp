#pragma once
// Frame reading and writing on any Asio stream (the TLS stream in the server,
// plain streams in tests).
#include <boost/asio.hpp>

#include <vector>

#include "terminal/bridge/frame_codec.hpp"

namespace ombrel_tmux_sync::server {

namespace detail {
inline std::string read_failure(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) return "early eof";
  return ec.message();
}
}  // namespace detail

template <class Stream>
asio::awaitable<Outcome<pelk_proto::generated::Frame>> read_frame(Stream& stream) {
  std::uint8_t header[pelk_proto::framing::kHeaderSize];
  auto [error, n] = co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (error) co_return failure(SyncError(detail::read_failure(error)).context("reading a frame header"));
  if (auto refused = check_header(header)) co_return failure(SyncError(*refused));
  const std::uint32_t length = pelk_proto::framing::Header::read(header).length;
  std::vector<std::uint8_t> whole(pelk_proto::framing::kHeaderSize + length);
  std::copy(std::begin(header), std::end(header), whole.begin());
  if (length > 0) {
    auto [body_error, m] = co_await asio::async_read(
        stream, asio::buffer(whole.data() + pelk_proto::framing::kHeaderSize, length), asio::as_tuple(asio::use_awaitable));
    (void)m;
    if (body_error) co_return failure(SyncError(detail::read_failure(body_error)).context("reading a frame body"));
  }
  auto decoded = pelk_proto::framing::decode_frame(whole);
  if (!decoded) co_return failure(SyncError(decoded.error().message()));
  co_return std::move(decoded.value().frame);
}

template <class Stream>
asio::awaitable<boost::system::error_code> write_frame(Stream& stream, const pelk_proto::generated::Frame& frame) {
  auto bytes = pelk_proto::framing::encode_routed_frame(frame);
  auto [error, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return error;
}

}  // namespace ombrel_tmux_sync::server
