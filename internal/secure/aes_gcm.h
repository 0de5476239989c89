#pragma once
// AES-256-GCM with a 12-byte nonce and a 16-byte tag, one direction per object. The key schedule
// is set up once; each message only sets its nonce, so a long stream of messages costs no
// allocation and no look-up inside the cipher library.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/secure/pairing.h"

namespace vn::secure {

class Aes256Gcm {
 public:
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;
  enum class Mode { seal, open };

  Aes256Gcm(const Key& key, Mode mode);
  Aes256Gcm(Aes256Gcm&&) noexcept;
  Aes256Gcm& operator=(Aes256Gcm&&) noexcept;
  ~Aes256Gcm();

  // One message: begin, then update over the text in as many pieces as convenient (out may equal
  // in), then finishSeal or finishOpen. Output of open must not be trusted before finishOpen.
  void begin(const uint8_t* nonce, std::string_view aad);
  void update(const uint8_t* in, size_t size, uint8_t* out);
  void finishSeal(uint8_t* tag);
  bool finishOpen(const uint8_t* tag);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  Mode mode_;
};

}  // namespace vn::secure
