#pragma once
// TokenRegistry: the single-use tokens that let a peer push one file each,
// by execution id. Copies of a registry share one map behind one mutex; every
// member may be called from any thread, and none does I/O under the lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "agent_receiver/receiver_error.hpp"
#include "util/clock.hpp"

namespace zyr::agent_receiver {

struct TokenEntry {
  std::string token;                  // what the peer must present, byte for byte
  std::filesystem::path destination;  // where the pushed file ends up
  SteadyTime created_at;              // on the registry clock's monotonic time
  // Lifetime: the entry is expired once more than this many seconds have
  // passed since created_at (exactly ttl_secs is still valid).
  std::uint64_t ttl_secs = 0;
};

class TokenRegistry final {
 public:
  // An empty registry on the real clock.
  TokenRegistry();
  // An empty registry whose entries are timed by `clock` (tests pass a fake).
  explicit TokenRegistry(std::shared_ptr<const Clock> clock);

  // Stores an entry under `execution_id`, created now, replacing any entry
  // stored there before. The agent itself calls it nowhere yet: it is the
  // registering side's way in.
  void insert(std::string execution_id, std::string token, std::filesystem::path destination,
              std::uint64_t ttl_secs) const;

  // Takes the entry out of the map first, so every attempt uses it up, then
  // checks it: TokenNotFound (no entry), TokenExpired, InvalidToken ("token
  // mismatch"; the comparison takes the same time wherever the bytes differ).
  // Success is the entry's destination.
  [[nodiscard]] std::expected<std::filesystem::path, ReceiverError> validate(std::string_view execution_id,
                                                                             std::string_view token) const;

  // Removes every expired entry, keeps the others.
  void cleanup_expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zyr::agent_receiver
