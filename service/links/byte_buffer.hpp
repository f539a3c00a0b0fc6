#pragma once
// Bytes of the relay's buffers: they grow without clearing what a socket
// read or a decryption is about to fill (`resize(n, boost::container::default_init)`).
#include <boost/container/vector.hpp>

#include <cstdint>

namespace ombrel::links {

using ByteBuffer = boost::container::vector<uint8_t>;

}  // namespace ombrel::links
