#pragma once
// One accepted connection, handled start to end in blocking calls (a thread
// of the blocking pool): authentication, the data frames into "<name>.part"
// beside the destination, and the rename over the destination. Memory is
// bounded per connection: at most one first frame of kMaxAuthFrameBytes and
// the one kDataBufferBytes buffer of the data frames.

#include <netinet/in.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent_receiver/frames.hpp"
#include "agent_receiver/receiver_error.hpp"
#include "agent_receiver/token_registry.hpp"
#include "util/file_io.hpp"

namespace zyr::agent_receiver {

// The log target of everything the receiver logs but its end.
inline constexpr const char* kReceiverLogTarget = "zyr_agent::agent_receiver";

// The read timeout and the write timeout of each accepted connection.
inline constexpr std::chrono::seconds kConnectionTimeout{300};

// The ".part" files being written now, so that two pushes never share one.
// Copies share the set; any thread may use it.
class ActivePushes final {
 public:
  ActivePushes();

  // Holds one name while it lives.
  class Claim final {
   public:
    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&&) = delete;
    ~Claim();

   private:
    friend class ActivePushes;
    struct State;
    Claim(std::shared_ptr<State> state, std::string name);
    std::shared_ptr<State> state_;
    std::string name_;
  };

  // The claim on `part_path` (compared in its lexically normal form), or
  // nothing while another connection holds it.
  std::optional<Claim> try_claim(const std::filesystem::path& part_path) const;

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

// Serves the connection on `socket` to its end and closes it, whatever the
// outcome. `timeout` bounds every single read and write (kConnectionTimeout
// in the agent). Blocks; call it on the blocking pool.
[[nodiscard]] std::expected<void, ReceiverError> handle_connection(files::UniqueFd socket,
                                                                   TokenRegistry registry,
                                                                   ActivePushes pushes,
                                                                   std::chrono::milliseconds timeout);

}  // namespace zyr::agent_receiver
