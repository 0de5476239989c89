#pragma once
// The sealed channel of one paired session: every message after pairing is
//   counter (8 bytes, big-endian) || AES-256-GCM(kind || payload) || tag (16 bytes)
// with nonce = 4 zero bytes || counter and the sender's direction byte as additional data.
// Counters are strict: a message that was replayed, reordered, reflected, altered or follows a
// lost one is refused, and the refusal leaves the channel as it was.
//
// No lock inside: Seal is called by whoever holds the connection's write lock, Open only by the
// one task that reads the connection. The two directions use separate cipher contexts, so the
// two may run at the same time.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/secure/aes_gcm.h"
#include "internal/secure/pairing.h"

namespace vn::secure {

inline const Error ErrOrder{"mensagem fora de ordem ou adulterada"};

inline constexpr uint8_t kAgentDir = 1;
inline constexpr uint8_t kViewerDir = 2;

inline constexpr uint8_t kKindControl = 1;  // one JSON control message
inline constexpr uint8_t kKindFrame = 2;    // one JPEG frame
inline constexpr uint8_t kKindFile = 3;     // file bytes

inline constexpr size_t kSealOverhead = 25;  // counter 8 + kind 1 + tag 16
inline constexpr size_t kSealHeadroom = 9;   // counter 8 + kind 1, ahead of the payload

struct Opened {
  uint8_t kind = 0;
  std::string payload;
};

class Channel {
 public:
  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&&) noexcept = default;

  // Spends the counter before anything else, even if the result is never sent.
  std::string Seal(uint8_t kind, std::string_view payload);

  // ErrOrder for anything shorter than 25 bytes, an unexpected counter (checked before any
  // decryption), a failed authentication or an empty plaintext.
  Result<Opened> Open(std::string_view sealed);

  // The same two, writing into a buffer that the caller keeps: once it has grown to the largest
  // message, a steady stream of messages costs no allocation and no page faults. On a refusal
  // `opened` holds nothing of the refused message. `sealed` must not point into `opened`.
  void SealTo(uint8_t kind, std::string_view payload, std::string& sealed);
  Status OpenTo(std::string_view sealed, Opened& opened);

  // Seal on a message laid out by the caller: kSealHeadroom bytes of any value, then the payload
  // (a message shorter than the headroom is a caller's bug and aborts). It is encrypted where it
  // lies and the tag appended, so a payload read straight into the buffer is never copied again.
  void SealInPlace(uint8_t kind, std::string& message);

  // Open on a received message that the caller owns: it is decrypted where it lies and becomes
  // the payload, its storage kept. On a refusal `message` is emptied and `kind` is 0.
  Status OpenInPlace(std::string& message, uint8_t& kind);

  uint64_t outCtr() const { return outCtr_; }
  uint64_t inCtr() const { return inCtr_; }

 private:
  friend Channel newChannel(uint8_t outDir, uint8_t inDir, const Key& outKey, const Key& inKey);
  Channel(uint8_t outDir, uint8_t inDir, const Key& outKey, const Key& inKey);
  // Kind byte and payload straight through the cipher into `sealed`.
  void sealDirect(uint8_t kind, std::string_view payload, std::string& sealed);
  // Spends the next counter: writes it at `out` and starts the cipher on its nonce.
  void beginSeal(uint8_t* out);

  Aes256Gcm out_;
  Aes256Gcm in_;
  uint8_t outDir_ = 0;
  uint8_t inDir_ = 0;
  uint64_t outCtr_ = 0;
  uint64_t inCtr_ = 0;
};

// Agent: newChannel(kAgentDir, kViewerDir, keys.a2v, keys.v2a).
// Viewer: newChannel(kViewerDir, kAgentDir, keys.v2a, keys.a2v).
Channel newChannel(uint8_t outDir, uint8_t inDir, const Key& outKey, const Key& inKey);

}  // namespace vn::secure
