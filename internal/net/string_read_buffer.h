#pragma once
// A dynamic buffer (Asio's first form, which Beast's reads take) that reads a message into a
// std::string. Asio's own string buffer grows the string for every read with resize(), which
// zero-fills each new byte: for a stream of 256 KiB messages that is a memset of every byte
// before the socket overwrites it. This one only grows the string past what it already holds, so a
// string that carried the previous message of the same size takes the next one with no fill at all.
// Once the read is over the string holds at least the message; `size()` is the message's length.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/throw_exception.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace vn::net {

// Buffers are worth keeping for reuse only from messages at least this large (file pieces,
// frames): a short message would shrink a kept buffer, and the next piece pay to grow it again.
inline constexpr std::size_t kLargeMessage = 64u << 10;

class StringReadBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  // `storage`'s bytes are taken as free room, whatever they hold. The bound on a message's size is
  // the reader's (Beast's read_message_max).
  explicit StringReadBuffer(std::string& storage) : storage_(storage), max_(storage.max_size()) {}

  std::size_t size() const noexcept { return size_; }
  std::size_t max_size() const noexcept { return max_; }
  std::size_t capacity() const noexcept { return std::max(storage_.size(), storage_.capacity()); }
  const_buffers_type data() const noexcept { return {storage_.data(), size_}; }

  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_ - size_) BOOST_THROW_EXCEPTION(std::length_error("mensagem maior que o limite"));
    if (storage_.size() < size_ + n) storage_.resize(size_ + n);
    return {storage_.data() + size_, n};
  }
  void commit(std::size_t n) noexcept { size_ += std::min(n, storage_.size() - size_); }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    storage_.erase(0, n);
    size_ -= n;
  }

 private:
  std::string& storage_;
  const std::size_t max_;
  std::size_t size_ = 0;
};

// The message of `length` bytes that was read into `storage`. A short one is copied out, and
// `storage` stays, at its size, for the next read; otherwise `storage` itself is cut to the
// message and handed over, leaving `storage` empty.
inline std::string takeMessage(std::string& storage, std::size_t length) {
  if (length < kLargeMessage && storage.size() >= kLargeMessage) return storage.substr(0, length);
  storage.resize(length);
  std::string message = std::move(storage);
  storage = std::string();
  return message;
}

}  // namespace vn::net
