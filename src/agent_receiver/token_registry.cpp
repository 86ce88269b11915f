/*
 * Keeps token entries in one map reached through a shared_ptr<State>, so every copy of a
 * TokenRegistry sees the same entries under one mutex. insert stamps each entry with the clock's
 * steady time. validate removes the entry under the lock, then checks expiry and the token outside
 * it. cleanup_expired erases expired entries under the same lock. Expiry is decided by is_expired,
 * comparing whole elapsed seconds with ttl_secs.
 */
#include "agent_receiver/token_registry.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include <openssl/crypto.h>

#include "util/runtime/runtime.hpp"

namespace zyr::agent_receiver {

struct TokenRegistry::State {
  explicit State(std::shared_ptr<const Clock> c) : clock(std::move(c)) {}
  const std::shared_ptr<const Clock> clock;
  mutable std::mutex mutex;
  // std::less<> lets find take the string_view id without building a std::string.
  std::map<std::string, TokenEntry, std::less<>> entries;
};

namespace {

// Whether more than `ttl_secs` seconds lie between `created_at` and `now`,
// without converting the lifetime to a finer unit (it may be near 2^64 s).
bool is_expired(const TokenEntry& entry, SteadyTime now) {
  const auto elapsed = now - entry.created_at;
  // An elapsed time of zero or less never counts as expired.
  if (elapsed <= SteadyTime::duration::zero()) return false;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto seconds = static_cast<std::uint64_t>(whole.count());
  // Comparing in seconds avoids converting ttl_secs to the clock's unit, which could overflow.
  // With ttl 10: exactly 10.0 s gives seconds == 10 and elapsed == whole, still valid; 10.5 s
  // gives elapsed > whole, expired; 11 s gives seconds > 10, expired.
  return seconds > entry.ttl_secs || (seconds == entry.ttl_secs && elapsed > whole);
}

// Only the lengths may tell apart: the bytes are compared in a time that does
// not depend on where they first differ.
bool tokens_match(std::string_view expected, std::string_view presented) {
  // The size check comes first because CRYPTO_memcmp compares a single length. Its running time
  // does not depend on where the bytes differ.
  return expected.size() == presented.size() &&
         CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

}  // namespace

TokenRegistry::TokenRegistry() : TokenRegistry(runtime::system_clock()) {}

TokenRegistry::TokenRegistry(std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>(std::move(clock))) {}

void TokenRegistry::insert(std::string execution_id, std::string token, std::filesystem::path destination,
                           std::uint64_t ttl_secs) const {
  // The clock is read before the lock is taken, so the lock never covers a clock call.
  TokenEntry entry{std::move(token), std::move(destination), state_->clock->steady(), ttl_secs};
  const std::lock_guard lock(state_->mutex);
  state_->entries.insert_or_assign(std::move(execution_id), std::move(entry));
}

std::expected<std::filesystem::path, ReceiverError> TokenRegistry::validate(std::string_view execution_id,
                                                                            std::string_view token) const {
  // The time is taken before waiting for the lock, so lock contention cannot push an entry past
  // its lifetime.
  const SteadyTime now = state_->clock->steady();
  TokenEntry entry;
  {
    const std::lock_guard lock(state_->mutex);
    const auto found = state_->entries.find(execution_id);
    if (found == state_->entries.end())
      return std::unexpected(ReceiverError{ReceiverError::TokenNotFound{std::string(execution_id)}});
    // The entry is found and erased under one lock, so of two concurrent attempts on the same id
    // only one gets the entry.
    entry = std::move(found->second);
    state_->entries.erase(found);
  }
  // Expiry is checked before the token, so an expired entry reports TokenExpired whatever token
  // was presented; either way the entry is already gone.
  if (is_expired(entry, now)) return std::unexpected(ReceiverError{ReceiverError::TokenExpired{}});
  if (!tokens_match(entry.token, token))
    return std::unexpected(ReceiverError{ReceiverError::InvalidToken{"token mismatch"}});
  return std::move(entry.destination);
}

void TokenRegistry::cleanup_expired() const {
  const SteadyTime now = state_->clock->steady();
  const std::lock_guard lock(state_->mutex);
  // The predicate gets each key-value pair and judges only the entry against the one time read
  // above.
  std::erase_if(state_->entries, [now](const auto& item) { return is_expired(item.second, now); });
}

}  // namespace zyr::agent_receiver
