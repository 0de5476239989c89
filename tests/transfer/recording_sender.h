#pragma once
// A stand-in for the agent's sealed send: records every message, can hold file pieces back at a
// gate, and can fail them.

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/secure/channel.h"
#include "internal/wire/message.h"

namespace vn::agent::transfer::testing {

struct Sent {
  uint8_t kind = 0;
  std::string payload;
};

class RecordingSender {
 public:
  std::function<Status(uint8_t, std::string_view)> sendSealed() {
    return [this](uint8_t kind, std::string_view payload) { return record(kind, payload); };
  }

  // The in-place form: records the payload behind the headroom and hands back another buffer, as
  // the connection hands back its kept ones: by turns nothing and a longer one of stale bytes.
  std::function<Status(uint8_t, std::string&)> sendSealedInPlace() {
    return [this](uint8_t kind, std::string& message) {
      EXPECT_GE(message.size(), secure::kSealHeadroom);
      if (message.size() < secure::kSealHeadroom) return Status(Error{"sem espaço para o cabeçalho"});
      Status sent = record(kind, std::string_view(message).substr(secure::kSealHeadroom));
      const bool empty = handedBack_++ % 2 == 0;
      message = empty ? std::string() : std::string(message.size() + 100, '\xee');
      return sent;
    };
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  // Waits (at most 5 s) until `n` messages have been sent.
  bool waitForCount(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return sent_.size() >= n; });
  }
  // Control messages decoded as records, in order.
  std::vector<wire::Message> controls() const {
    std::vector<wire::Message> out;
    for (const auto& s : sent()) {
      if (s.kind != secure::kKindControl) continue;
      auto m = wire::decode(s.payload);
      if (m) out.push_back(*m);
    }
    return out;
  }
  std::vector<std::string> pieces() const {
    std::vector<std::string> out;
    for (const auto& s : sent()) {
      if (s.kind == secure::kKindFile) out.push_back(s.payload);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

  // While closed, file pieces wait at the gate (at most 5 s) before they count as sent.
  void closeGate() {
    std::lock_guard lock(mu_);
    gateOpen_ = false;
  }
  void openGate() {
    std::lock_guard lock(mu_);
    gateOpen_ = true;
    cv_.notify_all();
  }
  bool waitForGateWaiter() const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return atGate_ > 0; });
  }
  void failPieces() {
    std::lock_guard lock(mu_);
    failPieces_ = true;
  }

 private:
  Status record(uint8_t kind, std::string_view payload) {
    std::unique_lock lock(mu_);
    if (kind == secure::kKindFile) {
      if (failPieces_) return Error{"sem sessão"};
      ++atGate_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return gateOpen_; });
      --atGate_;
    }
    sent_.push_back({kind, std::string(payload)});
    cv_.notify_all();
    return success();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Sent> sent_;
  bool gateOpen_ = true;
  bool failPieces_ = false;
  int atGate_ = 0;
  std::atomic<int> handedBack_ = 0;
};

}  // namespace vn::agent::transfer::testing
