// Sealed access tokens: a 64-bit payload and an expiry time sealed into a 59-character,
// URL-safe text under one process key (AES-GCM), so that a holder can neither read nor forge
// the payload and checks need no storage.
//
// Text: URL-safe base64 without padding of nonce (12 random bytes) | ciphertext (16) | tag
// (16); the plain block is the expiry (signed 64-bit Unix seconds) and the payload (unsigned
// 64-bit), both big-endian.
//
// A Token is safe for concurrent use: New, Inspect and Verify read the key once (atomically)
// and build their own cipher; Init replaces the key as a whole, so a reader sees the old or
// the new key, never a mix. Errors of opening and keying are returned as values; only a
// failing random source or cipher library raises (gavel::Failure).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gavel/gavel.h"
#include "platform/channel/channel.h"
#include "platform/task/worker.h"

namespace token {

using Clock = std::chrono::system_clock;
// Expiry times travel in whole seconds.
using Time = std::chrono::sys_seconds;

// What opening a token gives. On error payload is 0 and expiry the zero Time{}, except that
// Verify of an expired token keeps the payload and expiry beside its error.
struct Opened {
  std::uint64_t payload = 0;
  Time expiry{};
  gavel::Error error;
};

class Token {
 public:
  // Keys the issuer with 16 random bytes (AES-128).
  Token();
  ~Token();
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  // Sets the key: an empty seed draws 16 random bytes, a seed of 16 or 32 bytes is the
  // AES-128 or AES-256 key. Any other length returns "length of seed must be 16 or 32 bytes"
  // and keeps the current key.
  gavel::Error Init(std::string_view seed);
  // Seals payload and expiry (its fraction of a second dropped) under the current key.
  std::string New(std::uint64_t payload, Clock::time_point expiry) const;
  // Opens text without judging its expiry. Errors: "corrupted token: <reason>", "token empty
  // or too short", "revoked token".
  Opened Inspect(std::string_view text) const;
  // Inspect, then "expired token" (payload kept) when now is later than the expiry: a token
  // is valid up to and including the instant of its expiry.
  Opened Verify(std::string_view text) const { return Verify(text, Clock::now()); }
  Opened Verify(std::string_view text, Clock::time_point now) const;

  // Makes an authentic token fail with "revoked token" from now on; returns the error of
  // opening it otherwise. Revoked texts are dropped once their expiry has passed.
  gavel::Error Revoke(std::string_view text);
  // Whether Init has succeeded at least once.
  bool Changed() const { return chg_.load(); }

  // The revocation janitor "token-revoked", built stopped: after each Revoke it drops the
  // revoked texts whose expiry has passed. The issuer owns it; whoever starts it stops it
  // (the service's task list), and the destructor does in any case. Without it revoked texts
  // are only kept longer.
  platform::Worker& Janitor() { return janitor_; }

  struct Key;

 private:
  Opened Open(std::string_view text, bool check_revoked) const;
  void Prune();

  std::shared_ptr<const Key> CurrentKey() const;

  std::atomic<std::shared_ptr<const Key>> key_;
  std::atomic<std::uint64_t> stamp_;           // changes with key_, after it
  mutable std::mutex rev_mu_;                  // guards rev_
  std::unordered_map<std::string, Time> rev_;  // revoked text -> its expiry
  std::atomic<std::size_t> revoked_{0};        // rev_.size(), read without the lock
  platform::Channel<int> cln_;                 // janitor signals, hand-over
  std::atomic<bool> chg_{false};
  platform::Worker janitor_;  // last: stopped and joined before the members it uses go
};

// The process-wide issuer, created with a random key at first use.
Token& Issuer();

// The operations of the process-wide issuer.
inline gavel::Error Init(std::string_view seed) { return Issuer().Init(seed); }
inline std::string New(std::uint64_t payload, Clock::time_point expiry) {
  return Issuer().New(payload, expiry);
}
inline Opened Verify(std::string_view text) { return Issuer().Verify(text); }

}  // namespace token
