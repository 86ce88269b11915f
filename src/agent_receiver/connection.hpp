#pragma once
// One accepted connection, handled start to end in blocking calls (a thread
// of the blocking pool): authentication, the data frames into "<name>.part"
// beside the destination, and the rename over the destination. Memory is
// bounded per connection: at most one first frame of kMaxAuthFrameBytes and
// the one kDataBufferBytes buffer of the data frames.

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "agent_receiver/admission.hpp"
#include "agent_receiver/frames.hpp"
#include "agent_receiver/receiver_error.hpp"
#include "agent_receiver/token_registry.hpp"
#include "util/clock.hpp"
#include "util/file_io.hpp"

namespace zyr::agent_receiver {

// The log target of everything the receiver logs but its end.
inline constexpr const char* kReceiverLogTarget = "zyr_agent::agent_receiver";

// The read timeout and the write timeout of each accepted connection.
inline constexpr std::chrono::seconds kConnectionTimeout{300};
// The first frame must have arrived whole this long after the accept: the
// per-read timeout alone lets a peer hold its place for ever with a byte now
// and then.
inline constexpr std::chrono::seconds kAuthenticationTimeout{10};

// The names being written now: each running push holds its destination and
// its ".part" file, so that no push writes, renames or delivers a file of
// another. Names are compared resolved: the folder absolute, with every
// symbolic link, "." and ".." in it resolved (its missing part lexically),
// the last name as it is (the file layer replaces a link there instead of
// following it). Copies share the set; any thread may use it.
class ActivePushes final {
 public:
  ActivePushes();

  // Holds the names of one push while it lives.
  class Claim final {
   public:
    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&&) = delete;
    ~Claim();

   private:
    friend class ActivePushes;
    struct State;
    Claim(std::shared_ptr<State> state, std::array<std::string, 2> names);
    std::shared_ptr<State> state_;
    std::array<std::string, 2> names_;
  };

  // Why a claim was refused: the name (as given) that another push holds as
  // its destination or its ".part" file.
  struct Busy {
    std::filesystem::path name;
    // "{name} is being received by another connection".
    std::string display() const;
  };

  // The claim on both names, or the first of them that another push holds.
  std::expected<Claim, Busy> try_claim(const std::filesystem::path& destination,
                                       const std::filesystem::path& part_path) const;

 private:
  std::shared_ptr<Claim::State> state_;
};

// "a.b.c.d:port".
std::string ipv4_address_text(const sockaddr_in& address);

// The destination's file name (trailing slashes aside; "unknown" when it has
// none, as for "/", "." or ".."), bytes that are not UTF-8 replaced by U+FFFD,
// followed by ".part", in the destination's folder.
std::filesystem::path temp_part_path(const std::filesystem::path& destination);

// Writes the frame carrying `payload` completely; a failure is only logged
// (WARN "Failed to send error response: {}").
void send_error_frame(ByteStream& stream, std::string_view payload);

// What every connection shares, and its bounds.
struct ConnectionSettings {
  TokenRegistry registry;
  ActivePushes pushes;
  // Bounds every single read and write (kConnectionTimeout in the agent).
  std::chrono::milliseconds timeout = kConnectionTimeout;
  // The first frame must be in whole by then (on std::chrono::steady_clock).
  SteadyTime authentication_deadline;
  // The admission's cap of running transfers, for the line that names it.
  std::size_t max_transfers = 0;
};

// An accepted connection and its admission. Members end in reverse order:
// the ticket is given back while the socket is still open.
struct AcceptedConnection {
  files::UniqueFd socket;
  Admission::Ticket ticket;
};

// WARN "Connections from {} refused for {} s: {} failed authentications".
void log_penalty_started(const Penalty& penalty);

// Serves the connection to its end and closes it, whatever the
// outcome. A first frame not in by the deadline ends it with
// ConnectionTimeout and WARN "Connection from {} closed: no authentication
// frame in time"; one that comes while every transfer place is taken with
// WARN "Connection from {} closed: {} transfers are running" (the token
// untouched). Failed authentications count against the peer's address
// through `ticket`, and a penalty they start is logged. Blocks; call it on
// the blocking pool.
[[nodiscard]] std::expected<void, ReceiverError> handle_connection(AcceptedConnection connection,
                                                                   ConnectionSettings settings);

}  // namespace zyr::agent_receiver
