#include "internal/secure/channel.h"

#include <cstdlib>
#include <cstring>

#include "internal/base/log.h"

namespace vn::secure {
namespace {

constexpr size_t kCounterSize = 8;
constexpr size_t kTagBytes = Aes256Gcm::kTagSize;
// From this size on a kept buffer is filled by a copy before it is sealed (SealTo).
constexpr size_t kCopyFirstBytes = 64 * 1024;

void writeCounter(uint64_t counter, uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(counter);
    counter >>= 8;
  }
}

uint64_t readCounter(const uint8_t* in) {
  uint64_t counter = 0;
  for (size_t i = 0; i < kCounterSize; ++i)
    counter = (counter << 8) | in[i];
  return counter;
}

// Four zero bytes, then the counter exactly as it stands on the wire.
void nonceFor(const uint8_t* counterBytes, uint8_t* nonce) {
  std::memset(nonce, 0, Aes256Gcm::kNonceSize - kCounterSize);
  std::memcpy(nonce + (Aes256Gcm::kNonceSize - kCounterSize), counterBytes, kCounterSize);
}

std::string_view oneByte(const uint8_t& b) {
  return {reinterpret_cast<const char*>(&b), 1};
}

}  // namespace

Channel::Channel(uint8_t outDir, uint8_t inDir, const Key& outKey, const Key& inKey)
    : out_(outKey, Aes256Gcm::Mode::seal),
      in_(inKey, Aes256Gcm::Mode::open),
      outDir_(outDir),
      inDir_(inDir) {}

Channel newChannel(uint8_t outDir, uint8_t inDir, const Key& outKey, const Key& inKey) {
  return Channel(outDir, inDir, outKey, inKey);
}

std::string Channel::Seal(uint8_t kind, std::string_view payload) {
  // A fresh buffer is this thread's own, so the cipher writes into it directly.
  std::string sealed;
  sealDirect(kind, payload, sealed);
  return sealed;
}

Result<Opened> Channel::Open(std::string_view sealed) {
  Opened opened;
  if (Status status = OpenTo(sealed, opened); !status) return status.error();
  return opened;
}

void Channel::SealTo(uint8_t kind, std::string_view payload, std::string& sealed) {
  if (payload.size() < kCopyFirstBytes) return sealDirect(kind, payload, sealed);
  // A kept buffer was most likely read last by another core, the one that wrote it out. The
  // cipher's stores stall on every line that core still holds, while a plain copy takes the lines
  // over far faster and leaves them in this core's cache for the cipher to work on.
  sealed.reserve(payload.size() + kSealOverhead);
  sealed.resize(kSealHeadroom + payload.size());
  std::memcpy(sealed.data() + kSealHeadroom, payload.data(), payload.size());
  SealInPlace(kind, sealed);
}

void Channel::sealDirect(uint8_t kind, std::string_view payload, std::string& sealed) {
  sealed.resize(payload.size() + kSealOverhead);
  auto* out = reinterpret_cast<uint8_t*>(sealed.data());
  beginSeal(out);
  // Kind byte and payload go through the cipher straight into place: the plaintext is never
  // assembled in a buffer of its own.
  out_.update(&kind, 1, out + kCounterSize);
  out_.update(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), out + kSealHeadroom);
  out_.finishSeal(out + kSealHeadroom + payload.size());
}

void Channel::beginSeal(uint8_t* out) {
  writeCounter(outCtr_++, out);
  uint8_t nonce[Aes256Gcm::kNonceSize];
  nonceFor(out, nonce);
  out_.begin(nonce, oneByte(outDir_));
}

void Channel::SealInPlace(uint8_t kind, std::string& message) {
  // A caller that left no room for the header has a bug; sealing would write over its payload.
  if (message.size() < kSealHeadroom) {
    vn::log::printf("secure: mensagem sem espaço para o cabeçalho (%zu bytes)", message.size());
    std::abort();
  }
  const size_t payloadSize = message.size() - kSealHeadroom;
  message.resize(message.size() + kTagBytes);
  auto* out = reinterpret_cast<uint8_t*>(message.data());
  out[kCounterSize] = kind;
  beginSeal(out);
  out_.update(out + kCounterSize, 1 + payloadSize, out + kCounterSize);
  out_.finishSeal(out + kSealHeadroom + payloadSize);
}

Status Channel::OpenInPlace(std::string& message, uint8_t& kind) {
  kind = 0;
  if (message.size() < kSealOverhead ||
      readCounter(reinterpret_cast<const uint8_t*>(message.data())) != inCtr_) {
    message.clear();
    return ErrOrder;
  }
  auto* in = reinterpret_cast<uint8_t*>(message.data());
  uint8_t nonce[Aes256Gcm::kNonceSize];
  nonceFor(in, nonce);
  const size_t textSize = message.size() - kCounterSize - kTagBytes;
  uint8_t* text = in + kCounterSize;
  in_.begin(nonce, oneByte(inDir_));
  in_.update(text, textSize, text);
  if (!in_.finishOpen(text + textSize)) {
    // Unauthenticated bytes never reach the caller.
    message.clear();
    return ErrOrder;
  }
  ++inCtr_;
  kind = text[0];
  // Moving the payload down within the buffer costs far less than a fresh one of its own.
  message.erase(0, kCounterSize + 1);
  message.resize(textSize - 1);
  return success();
}

Status Channel::OpenTo(std::string_view sealed, Opened& opened) {
  opened.kind = 0;
  opened.payload.clear();
  if (sealed.size() < kSealOverhead) return ErrOrder;
  const auto* in = reinterpret_cast<const uint8_t*>(sealed.data());
  // Order first: a replayed or reordered message costs no cryptographic work.
  if (readCounter(in) != inCtr_) return ErrOrder;

  uint8_t nonce[Aes256Gcm::kNonceSize];
  nonceFor(in, nonce);
  const size_t textSize = sealed.size() - kCounterSize - kTagBytes;  // kind + payload, at least 1
  const uint8_t* text = in + kCounterSize;

  opened.payload.resize(textSize - 1);
  in_.begin(nonce, oneByte(inDir_));
  in_.update(text, 1, &opened.kind);
  in_.update(text + 1, textSize - 1, reinterpret_cast<uint8_t*>(opened.payload.data()));
  if (!in_.finishOpen(text + textSize)) {
    // Unauthenticated bytes never reach the caller.
    opened.kind = 0;
    opened.payload.clear();
    return ErrOrder;
  }
  // An empty plaintext cannot pass the length check above; the kind byte is always there.

  ++inCtr_;
  return success();
}

}  // namespace vn::secure
