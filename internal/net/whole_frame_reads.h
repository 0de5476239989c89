#pragma once
// A TCP stream for Beast's WebSocket stream that wakes its reader once per large frame instead of
// once per segment. Beast reads a frame's payload straight into the caller's buffer, asking for
// exactly the bytes the frame still lacks, and reads everything else (frame headers, control
// frames, short payloads) through a buffer of its own of at most 1,536 bytes. So a read of more
// than that is the rest of one frame: when those bytes are not all there yet, the socket's receive
// low-water mark is raised to them before waiting, and the kernel signals readiness once they have
// arrived (or the peer closes, or the receive window is nearly full) rather than after every
// 64 KiB that the sender wrote. Every other read runs with the mark at one byte, as a plain socket
// does. Only for plain TCP: under TLS the reads are records, not frames.
//
// Raising the mark only after a read found nothing is what keeps this safe: it is never higher
// than what the peer has yet to send of the frame being read. Setting it makes the kernel check at
// once whether the bytes already queued reach it, and that readiness is seen by the wait queued
// right after, since both run on the connection's one thread before it returns to its event loop.

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

namespace vn::net {

// `Next` is a TCP stream: asio's socket, or Beast's tcp_stream (whose `socket()` is used for the
// mark and the wait).
template <class Next>
class WholeFrameReads : public Next {
 public:
  template <class... Args>
  explicit WholeFrameReads(Args&&... args) : Next(std::forward<Args>(args)...) {}

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    const std::size_t wanted = boost::asio::buffer_size(buffers);
    auto& socket = lowest();
    boost::system::error_code ec;
    if (wanted > kBeastOwnReads && !socket.non_blocking()) socket.non_blocking(true, ec);
    if (wanted <= kBeastOwnReads || ec) {  // a short read, or one that cannot be tried at once
      setLowWater(1);
      Next::async_read_some(buffers, std::forward<Handler>(handler));
      return;
    }
    const std::size_t got = socket.read_some(buffers, ec);
    if (ec != boost::asio::error::would_block) {
      // Completed (or failed) at once; the handler still runs later, as for any asynchronous read.
      boost::asio::post(Next::get_executor(),
                        boost::beast::bind_front_handler(std::forward<Handler>(handler), ec, got));
      return;
    }
    setLowWater(std::min(wanted, kHighestMark));
    auto executor = boost::asio::get_associated_executor(handler, Next::get_executor());
    socket.async_wait(
        socket.wait_read,
        boost::asio::bind_executor(executor, [this, buffers, handler = std::forward<Handler>(handler)](
                                                 boost::system::error_code waited) mutable {
          if (waited) return handler(waited, std::size_t{0});
          Next::async_read_some(buffers, std::move(handler));
        }));
  }

 private:
  static constexpr std::size_t kBeastOwnReads = 1536;  // Beast 1.81's tcp_frame_size
  // Past this a wake-up per piece costs little, and the kernel caps the mark at half the receive
  // buffer anyway.
  static constexpr std::size_t kHighestMark = 256u << 10;

  auto& lowest() {
    if constexpr (requires(Next & n) { n.socket(); })
      return Next::socket();
    else
      return static_cast<Next&>(*this);
  }

  void setLowWater(std::size_t bytes) {
    if (bytes == lowWater_) return;
    const int value = static_cast<int>(bytes);
    if (::setsockopt(lowest().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0)
      lowWater_ = bytes;
  }

  std::size_t lowWater_ = 1;
};

// The close handshake's teardown is the stream underneath's.
template <class Next>
void teardown(boost::beast::role_type role, WholeFrameReads<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, static_cast<Next&>(stream), ec);
}
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WholeFrameReads<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, static_cast<Next&>(stream), std::forward<Handler>(handler));
}

}  // namespace vn::net
