/*
 * Encrypts or decrypts a series of messages with AES-256-GCM through OpenSSL's EVP interface. The
 * constructor loads cipher and key into a context that the object owns, and begin restarts that
 * context for each message with a new nonce. A message is one begin, the update calls over its
 * text, then the finish call that matches the mode. A failed final check in finishOpen is returned
 * as false; the other failures checked here end the process through cipherFailure.
 */
#include "internal/secure/aes_gcm.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "internal/base/log.h"

namespace vn::secure {
namespace {

// OpenSSL fails these calls only on allocation failure or a broken installation; a channel
// without its cipher must never carry data, so this is treated like running out of memory.
[[noreturn]] void cipherFailure(const char* what) {
  vn::log::printf("secure: AES-256-GCM %s failed", what);
  std::abort();
}

const EVP_CIPHER* aes256gcm() {
  // Fetched once: an explicit fetch spares OpenSSL 3 a provider look-up on every key set-up.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) cipherFailure("fetch");
  return cipher;
}

// EVP takes int lengths; anything larger goes through in pieces.
constexpr size_t kMaxPiece = size_t{1} << 30;

}  // namespace

struct Aes256Gcm::Context {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

Aes256Gcm::Aes256Gcm(const Key& key, Mode mode) : context_(std::make_unique<Context>()), mode_(mode) {
  context_->ctx = EVP_CIPHER_CTX_new();
  if (context_->ctx == nullptr) cipherFailure("context");
  // The null IV leaves the nonce to begin, so begin has to run before the first update.
  const int ok = mode == Mode::seal
                     ? EVP_EncryptInit_ex2(context_->ctx, aes256gcm(), key.data(), nullptr, nullptr)
                     : EVP_DecryptInit_ex2(context_->ctx, aes256gcm(), key.data(), nullptr, nullptr);
  if (ok != 1) cipherFailure("key set-up");
}

// Defined here because unique_ptr needs the complete Context to delete it. A moved-from object has
// a null context_ and may only be destroyed or assigned to.
Aes256Gcm::Aes256Gcm(Aes256Gcm&&) noexcept = default;
Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&&) noexcept = default;
Aes256Gcm::~Aes256Gcm() = default;

void Aes256Gcm::begin(const uint8_t* nonce, std::string_view aad) {
  EVP_CIPHER_CTX* ctx = context_->ctx;
  int written = 0;
  const auto* aadBytes = reinterpret_cast<const uint8_t*>(aad.data());
  // Null cipher and key keep what the constructor set. A null output pointer marks the bytes as
  // additional data, which is authenticated but not encrypted. When sealing, a nonce must not
  // repeat under the same key, or GCM loses its protection.
  const bool ok = mode_ == Mode::seal
                      ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
                            (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &written, aadBytes,
                                                              static_cast<int>(aad.size())) == 1)
                      : EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
                            (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &written, aadBytes,
                                                              static_cast<int>(aad.size())) == 1);
  if (!ok || aad.size() > INT_MAX) cipherFailure("nonce set-up");
}

void Aes256Gcm::update(const uint8_t* in, size_t size, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = context_->ctx;
  for (size_t done = 0; done < size;) {
    const int piece = static_cast<int>(std::min(size - done, kMaxPiece));
    int written = 0;
    const int ok = mode_ == Mode::seal ? EVP_EncryptUpdate(ctx, out + done, &written, in + done, piece)
                                       : EVP_DecryptUpdate(ctx, out + done, &written, in + done, piece);
    // GCM holds no bytes back, so each piece comes out at its full length: 2.5 GiB passes as 2^30,
    // 2^30 and 2^29 bytes.
    if (ok != 1 || written != piece) cipherFailure("update");
    done += static_cast<size_t>(piece);
  }
}

void Aes256Gcm::finishSeal(uint8_t* tag) {
  int written = 0;
  uint8_t none[kTagSize];
  if (mode_ != Mode::seal || EVP_EncryptFinal_ex(context_->ctx, none, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context_->ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    cipherFailure("seal");
  }
}

bool Aes256Gcm::finishOpen(const uint8_t* tag) {
  // The expected tag has to be set before the final call, which compares it with the computed one.
  if (mode_ != Mode::open ||
      EVP_CIPHER_CTX_ctrl(context_->ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<uint8_t*>(tag)) != 1) {
    cipherFailure("open");
  }
  int written = 0;
  uint8_t none[kTagSize];
  return EVP_DecryptFinal_ex(context_->ctx, none, &written) == 1;
}

}  // namespace vn::secure
