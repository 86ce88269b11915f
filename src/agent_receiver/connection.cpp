/*
 * Serves one accepted connection. serve() reads the peer's address and sets per-call timeouts,
 * then reads the first frame through a SocketStream under the authentication deadline, telling the
 * ticket when bytes first arrive and when the frame is in. It then takes a transfer place, checks
 * the token, claims the destination and its ".part" name in ActivePushes, and answers with eight
 * zero bytes. Finally it copies the data frames into the part file and commits that over the
 * destination. Failures of the peer count against its address through the ticket; the slot and the
 * claim live as locals of serve until it returns.
 */
#include "agent_receiver/connection.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/out_of_memory.hpp"
#include "util/replace_file.hpp"
#include "util/text.hpp"

namespace zyr::agent_receiver {

namespace {

namespace fs = std::filesystem;

// Falls back step by step. An empty folder means ".". If absolute() fails, the given path is only
// normalised lexically. weakly_canonical resolves links in the existing part and the rest
// lexically.
fs::path resolved_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return folder.lexically_normal();
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  // A folder that cannot be looked into cannot be written either: its
  // lexical form is as good a name as any.
  return ec ? absolute.lexically_normal() : resolved;
}

// The name under which `path` is claimed (see ActivePushes).
std::string resolved_name(const fs::path& path) {
  // Trailing slashes are dropped but one character stays, so "/" is kept and "a/b//" becomes
  // "a/b".
  std::string_view trimmed = path.native();
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const fs::path untrailed(trimmed);
  const fs::path name = untrailed.filename();
  // A path ending in "." or "..", or the root, has no last name to keep, so it is resolved whole
  // as a folder.
  if (name.empty() || name == "." || name == "..") return resolved_folder(untrailed).string();
  // Only the folder is resolved; the last name stays as given, so a link there is claimed under
  // its own name. For example, "/data/./x/" gives "/data/x" when /data is not a link.
  return (resolved_folder(untrailed.parent_path()) / name).lexically_normal().string();
}

}  // namespace

struct ActivePushes::Claim::State {
  std::mutex mutex;
  std::set<std::string> names;
};

ActivePushes::Claim::Claim(std::shared_ptr<State> state, std::array<std::string, 2> names)
    : state_(std::move(state)), names_(std::move(names)) {}

// A moved-from claim holds no state. Otherwise both names leave the set, and another push may take
// them.
ActivePushes::Claim::~Claim() {
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  for (const std::string& name : names_) state_->names.erase(name);
}

ActivePushes::ActivePushes() : state_(std::make_shared<Claim::State>()) {}

std::string ActivePushes::Busy::display() const {
  return fmt::format("{} is being received by another connection", name.string());
}

std::expected<ActivePushes::Claim, ActivePushes::Busy> ActivePushes::try_claim(
    const fs::path& destination, const fs::path& part_path) const {
  // Resolved outside the lock: it reads the file system.
  std::array<std::string, 2> names = {resolved_name(destination), resolved_name(part_path)};
  const std::lock_guard lock(state_->mutex);
  // Busy carries the path as given, not its resolved form; the destination is checked first.
  if (state_->names.contains(names[0])) return std::unexpected(Busy{destination});
  if (state_->names.contains(names[1])) return std::unexpected(Busy{part_path});
  // Both names go in under the same lock as the checks, so two pushes of one name cannot both
  // pass.
  state_->names.insert(names.begin(), names.end());
  return Claim(state_, std::move(names));
}

namespace {

constexpr const char* kTarget = kReceiverLogTarget;

// The socket as a ByteStream; SO_RCVTIMEO and SO_SNDTIMEO bound each call,
// and a read deadline, while one is set, all reads together.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  // Reads fail with ConnectionTimeout once `deadline` has passed; absent:
  // only the per-read timeout bounds them.
  void set_read_deadline(std::optional<SteadyTime> deadline) { read_deadline_ = deadline; }
  // Told once, at the first bytes read.
  void tell_first_bytes(Admission::Ticket* ticket) { first_bytes_ = ticket; }

  // With a deadline set, each read first waits until the socket is readable or the deadline
  // passes; SO_RCVTIMEO still bounds the recv itself.
  std::expected<std::size_t, ReceiverError> read_some(std::span<char> buffer) override {
    if (read_deadline_) {
      if (auto readable = wait_readable(*read_deadline_); !readable) return std::unexpected(readable.error());
    }
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      // std::exchange clears the pointer before the call, so spoke() runs at most once per
      // tell_first_bytes, at the first read that returns bytes.
      if (got > 0 && first_bytes_ != nullptr) std::exchange(first_bytes_, nullptr)->spoke();
      // Zero is the peer's end and is passed up as a read of no bytes; EINTR retries the recv.
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return std::unexpected(ReceiverError::io(errno));
    }
  }

  // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE.
  std::expected<void, ReceiverError> write_all(std::span<const char> data) override {
    while (!data.empty()) {
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        data = data.subspan(static_cast<std::size_t>(sent));
      } else if (sent == 0) {
        // A zero return for a non-empty span makes no progress, so it is reported as EIO instead
        // of looping.
        return std::unexpected(ReceiverError::io(EIO));
      } else if (errno != EINTR) {
        return std::unexpected(ReceiverError::io(errno));
      }
    }
    return {};
  }

 private:
  // Returns once a read will not block (data, the peer's end or an error),
  // or fails when `deadline` comes first.
  std::expected<void, ReceiverError> wait_readable(SteadyTime deadline) const {
    for (;;) {
      // This is recomputed on every pass, so a poll cut short by EINTR, or one that timed out,
      // waits only for what is left.
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= SteadyTime::duration::zero())
        return std::unexpected(ReceiverError{ReceiverError::ConnectionTimeout{}});
      // Rounded up, so that the wait never ends before the deadline.
      const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd entry{fd_, POLLIN, 0};
      // poll takes an int of milliseconds, so a longer wait is clamped to INT_MAX and the loop
      // comes back for the rest.
      const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(wait_ms, INT_MAX)));
      if (ready > 0) return {};
      if (ready < 0 && errno != EINTR) return std::unexpected(ReceiverError::io(errno));
    }
  }

  int fd_;
  std::optional<SteadyTime> read_deadline_;
  Admission::Ticket* first_bytes_ = nullptr;
};

std::expected<void, ReceiverError> set_timeouts(int fd, std::chrono::milliseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  // The timeval is split into whole seconds and the remainder: 1500 ms gives 1 s and 500000 µs,
  // and 300 s gives 300 s and 0.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
  const timeval value{static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micros.count())};
  for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0)
      return std::unexpected(ReceiverError::io(errno));
  }
  return {};
}

std::expected<std::string, ReceiverError> peer_address(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return std::unexpected(ReceiverError::io(errno));
  return ipv4_address_text(address);
}

std::unexpected<ReceiverError> file_failure(const files::ReplaceError& error) {
  // An OS failure keeps its errno; any other kind keeps only its display text.
  if (error.kind == files::ReplaceError::Kind::Os) return std::unexpected(ReceiverError::io(error.os_errno));
  return std::unexpected(ReceiverError::io_message(error.display()));
}

// Steps after a successful authentication: the ".part" file, the data frames,
// the rename.
std::expected<std::uint64_t, ReceiverError> receive_file(ByteStream& stream, const std::string& execution_id,
                                                         const std::filesystem::path& destination,
                                                         const std::filesystem::path& part_path) {
  // Folders are created only when the part path names a parent folder.
  if (const std::string folder = files::parent_folder(part_path.string()); !folder.empty()) {
    if (auto created = files::create_folders(folder); !created)
      return std::unexpected(ReceiverError::io(created.error().os_errno));
  }
  auto part = files::PartFile::open(part_path.string());
  if (!part) return file_failure(part.error());

  std::vector<char> buffer(kDataBufferBytes);
  const int fd = part->fd();
  // The disk writes while the frames come: the flush before the rename waits
  // for the last stretch only.
  files::Writeback writeback(fd);
  const PieceSink to_file = [fd,
                             &writeback](std::span<const char> piece) -> std::expected<void, ReceiverError> {
    if (auto written = files::write_all(fd, piece); !written)
      return std::unexpected(ReceiverError::io(written.error().os_errno));
    writeback.wrote(piece.size());
    return {};
  };
  // The single buffer carries every frame; the total is logged and returned only when the copy
  // succeeds.
  auto total = copy_data_frames(stream, buffer, to_file);
  if (!total) return std::unexpected(std::move(total.error()));
  log::info(kTarget, "EOF received for {}, total bytes: {}", execution_id, *total);

  // The part file is placed over the destination only after the last data frame is in.
  if (auto placed = part->commit_over(destination.string()); !placed) return file_failure(placed.error());
  return *total;
}

void log_penalty(const std::optional<Penalty>& penalty) {
  if (penalty) log_penalty_started(*penalty);
}

// The first frame, read by the deadline. Every way it fails but the peer's
// own end (or a read error) counts against the peer's address.
std::expected<AuthPayload, ReceiverError> authenticate(SocketStream& stream, const std::string& peer,
                                                       Admission::Ticket& ticket,
                                                       SteadyTime authentication_deadline) {
  // The deadline and the ticket apply to the first frame only and are cleared right after it. The
  // data frames are then bounded by the per-call timeout alone, and the ticket pointer is not
  // kept.
  stream.set_read_deadline(authentication_deadline);
  stream.tell_first_bytes(&ticket);
  auto auth = read_auth_frame(stream);
  stream.set_read_deadline(std::nullopt);
  stream.tell_first_bytes(nullptr);
  // Closed to make room (and logged so) before its frame was in.
  if (!ticket.first_frame_read()) return std::unexpected(ReceiverError::io(ECONNABORTED));
  if (auth) return auth;
  const ReceiverError::Kind kind = auth.error().kind();
  if (kind == ReceiverError::Kind::ConnectionTimeout)
    log::warn(kTarget, "Connection from {} closed: no authentication frame in time", peer);
  // Io errors count nothing; every other kind, the timeout among them, counts a failure and logs
  // any penalty it starts.
  if (kind != ReceiverError::Kind::Io) log_penalty(ticket.failed());
  return auth;
}

std::expected<void, ReceiverError> serve(int fd, const ConnectionSettings& settings,
                                         Admission::Ticket& ticket) {
  auto peer = peer_address(fd);
  if (!peer) return std::unexpected(std::move(peer.error()));
  log::info(kTarget, "Receiver connection from {}", *peer);
  // The timeouts are set before the first read, so each recv and send, including the first
  // frame's, is bounded.
  if (auto set = set_timeouts(fd, settings.timeout); !set) return set;

  SocketStream stream(fd);
  auto auth = authenticate(stream, *peer, ticket, settings.authentication_deadline);
  if (!auth) return std::unexpected(std::move(auth.error()));
  const std::string& id = auth->execution_id;
  log::info(kTarget, "Auth received: execution_id={}", id);

  // Before the token is looked at: a push refused for want of room keeps it.
  const auto slot = ticket.transfer_slot();
  // The slot stays held as a local through the whole transfer until serve returns. A refusal here
  // counts no failure of the address.
  if (!slot) {
    log::warn(kTarget, "Connection from {} closed: {} transfers are running", *peer, settings.max_transfers);
    return std::unexpected(ReceiverError::io(EBUSY));
  }
  auto destination = settings.registry.validate(id, auth->token);
  // The peer is told AUTH_FAILED with the reason before the failure is counted against its
  // address.
  if (!destination) {
    const std::string reason = destination.error().display();
    log::warn(kTarget, "Auth failed for {}: {}", id, reason);
    send_error_frame(stream, "AUTH_FAILED: " + reason);
    log_penalty(ticket.failed());
    return std::unexpected(std::move(destination.error()));
  }
  // The address is forgotten only after a valid token; a penalty running on it ends too.
  ticket.succeeded();

  // Refused before the peer is told to send: the other push keeps its files.
  const std::filesystem::path part_path = temp_part_path(*destination);
  // The claim is held as a local until serve returns, past the rename. Its refusal sends no error
  // frame: the connection just ends.
  const auto claim = settings.pushes.try_claim(*destination, part_path);
  if (!claim) {
    log::warn(kTarget, "Push refused for {}: {}", id, claim.error().display());
    return std::unexpected(ReceiverError::io(EBUSY));
  }

  // Eight zero bytes tell the peer to start sending the data frames.
  constexpr std::array<char, 8> kAccepted{};
  if (auto written = stream.write_all(kAccepted); !written) return written;
  log::info(kTarget, "Auth OK for {}, destination: {}", id, destination->string());

  auto total = receive_file(stream, id, *destination, part_path);
  if (!total) return std::unexpected(std::move(total.error()));
  log::info(kTarget, "Transfer complete: {} -> {} ({} bytes)", id, destination->string(), *total);
  return {};
}

}  // namespace

std::string ipv4_address_text(const sockaddr_in& address) {
  std::array<char, INET_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size());
  // The port is converted from network byte order before it is printed.
  return fmt::format("{}:{}", text.data(), ntohs(address.sin_port));
}

std::filesystem::path temp_part_path(const std::filesystem::path& destination) {
  std::string_view trimmed = destination.native();
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string name = std::filesystem::path(trimmed).filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/") name = "unknown";
  // For example, a destination named "out.bin" gives "out.bin.part".
  const std::filesystem::path file = text::decode_utf8_lossy(name) + ".part";
  const std::string folder = files::parent_folder(destination.string());
  // An empty folder leaves the bare name, relative to the current folder.
  return folder.empty() ? file : std::filesystem::path(folder) / file;
}

void send_error_frame(ByteStream& stream, std::string_view payload) {
  if (auto sent = write_frame(stream, payload); !sent) {
    log::warn(kTarget, "Failed to send error response: {}", sent.error().display());
  }
}

void log_penalty_started(const Penalty& penalty) {
  log::warn(kTarget, "Connections from {} refused for {} s: {} failed authentications", penalty.address,
            penalty.duration.count(), penalty.failures);
}

std::expected<void, ReceiverError> handle_connection(AcceptedConnection connection,
                                                     ConnectionSettings settings) {
  // The connection and the settings are taken by value and end when this returns, the ticket
  // before the socket. By then serve's slot and claim have already ended. or_out_of_memory's
  // fallback here is an ENOMEM I/O error.
  return or_out_of_memory([&] { return serve(connection.socket.get(), settings, connection.ticket); },
                          [] { return std::unexpected(ReceiverError::io(ENOMEM)); });
}

}  // namespace zyr::agent_receiver
