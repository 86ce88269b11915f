#include "core/protocols/sftp_file_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/protocols/sftp_errors.hpp"

namespace zyr::core::protocols::sftp {
namespace {

// SFTP version 3 packet types (draft-ietf-secsh-filexfer-02).
constexpr unsigned char kOpen = 3;
constexpr unsigned char kClose = 4;
constexpr unsigned char kRead = 5;
constexpr unsigned char kFstat = 8;
constexpr unsigned char kStatus = 101;
constexpr unsigned char kHandle = 102;
constexpr unsigned char kData = 103;
constexpr unsigned char kAttrs = 105;

// The first read requests ask for as much as libssh2's (MAX_SFTP_READ_SIZE);
// a server that gives less makes them shrink to what it gives, down to this
// floor, OpenSSH's.
constexpr std::uint32_t kRequestBytes = 30000;
constexpr std::uint32_t kLeastRequestBytes = 512;
// Requests awaiting answers, at most: bounds the bookkeeping when a server
// gives little per answer. The reader starts with one and adds one for each
// data answer, so the count doubles with each round trip up to the limits.
constexpr std::size_t kMostRequests = 1024;
// What the channel reads at once, and the largest packet taken: a data answer
// is at most kRequestBytes and its header.
constexpr std::size_t kInboxBytes = 256 * 1024;
// Our request ids start here, far from libssh2's (counted up from 0), so that
// no answer of ours can be taken for one of its own.
constexpr std::uint32_t kFirstId = 0x80000000U;

std::unexpected<std::string> badness(std::string_view what) {
  return std::unexpected(fmt::format("[{}] SFTP Protocol badness: {}", LIBSSH2_ERROR_SFTP_PROTOCOL, what));
}

std::uint32_t get_u32(const unsigned char* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
}

std::uint64_t get_u64(const unsigned char* at) {
  return (std::uint64_t{get_u32(at)} << 32) | get_u32(at + 4);
}

void put_u32(std::vector<unsigned char>& out, std::uint32_t value) {
  out.insert(out.end(), {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                         static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)});
}

void put_u64(std::vector<unsigned char>& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
  put_u32(out, static_cast<std::uint32_t>(value));
}

void put_string(std::vector<unsigned char>& out, std::span<const unsigned char> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The string at the start of `body` (an SFTP string: length, then bytes).
std::optional<std::span<const unsigned char>> get_string(std::span<const unsigned char> body) {
  if (body.size() < 4) return std::nullopt;
  const std::uint32_t length = get_u32(body.data());
  if (length > body.size() - 4) return std::nullopt;
  return body.subspan(4, length);
}

// A status answer's code, or nullopt when the packet is no status.
std::optional<std::uint32_t> status_of(unsigned char type, std::span<const unsigned char> body) {
  if (type != kStatus || body.size() < 4) return std::nullopt;
  return get_u32(body.data());
}

}  // namespace

RemoteReader::RemoteReader(SftpConnection& connection, std::size_t in_flight_bytes)
    : connection_(&connection),
      channel_(connection.lend_channel()),
      in_flight_limit_(std::max<std::size_t>(in_flight_bytes, kLeastRequestBytes)),
      request_bytes_(static_cast<std::uint32_t>(std::min<std::size_t>(kRequestBytes, in_flight_limit_))),
      next_id_(kFirstId),
      inbox_(kInboxBytes) {}

std::expected<RemoteReader, RemoteReader::OpenError> RemoteReader::open(SftpConnection& connection,
                                                                        const std::string& path,
                                                                        std::size_t in_flight_bytes) {
  RemoteReader reader(connection, in_flight_bytes);
  std::vector<unsigned char> fields;
  put_string(fields, std::span(reinterpret_cast<const unsigned char*>(path.data()), path.size()));
  put_u32(fields, LIBSSH2_FXF_READ);
  put_u32(fields, 0);  // no attributes
  auto opened = reader.exchange(kOpen, fields);
  if (!opened) return std::unexpected(OpenError{std::move(opened.error())});
  if (const auto status = status_of(opened->type, opened->body)) {
    return std::unexpected(OpenError{sftp_status_error("Failed opening remote file", *status)});
  }
  const auto handle = opened->type == kHandle ? get_string(opened->body) : std::nullopt;
  if (!handle) return std::unexpected(OpenError{badness("no handle in the answer to an open").error()});
  reader.handle_.assign(handle->begin(), handle->end());

  fields.clear();
  put_string(fields, reader.handle_);
  auto attributes = reader.exchange(kFstat, fields);
  if (!attributes) return std::unexpected(OpenError{std::move(attributes.error()), true});
  if (const auto status = status_of(attributes->type, attributes->body)) {
    return std::unexpected(OpenError{sftp_status_error("SFTP Protocol Error", *status), true});
  }
  const auto body = attributes->body;
  if (attributes->type != kAttrs || body.size() < 4) {
    return std::unexpected(OpenError{badness("no attributes in the answer to a stat").error(), true});
  }
  if ((get_u32(body.data()) & LIBSSH2_SFTP_ATTR_SIZE) != 0) {
    if (body.size() < 12) {
      return std::unexpected(OpenError{badness("attributes too short").error(), true});
    }
    reader.size_ = get_u64(body.data() + 4);
  }
  return reader;
}

void RemoteReader::close() {
  std::vector<unsigned char> fields;
  put_string(fields, handle_);
  (void)exchange(kClose, fields);
}

void RemoteReader::start_packet(unsigned char type, std::uint32_t id) {
  put_u32(outbox_, 0);  // the length, set by finish_packet
  outbox_.push_back(type);
  put_u32(outbox_, id);
}

void RemoteReader::finish_packet(std::size_t start) {
  const auto length = static_cast<std::uint32_t>(outbox_.size() - start - 4);
  for (int i = 0; i < 4; ++i) outbox_[start + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
}

std::expected<void, std::string> RemoteReader::send(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t sent =
        libssh2_channel_write_ex(channel_, 0, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (sent < 0) return std::unexpected(connection_->take_error());
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return {};
}

std::expected<RemoteReader::Packet, std::string> RemoteReader::receive() {
  for (;;) {
    const std::size_t available = inbox_end_ - inbox_start_;
    if (available >= 4) {
      const std::uint32_t length = get_u32(inbox_.data() + inbox_start_);
      if (length < 5 || length > inbox_.size() - 4) {
        return badness(fmt::format("a packet of {} bytes", length));
      }
      if (available >= length + 4U) {
        const unsigned char* packet = inbox_.data() + inbox_start_ + 4;
        inbox_start_ += length + 4U;
        return Packet{packet[0], get_u32(packet + 1), std::span(packet + 5, length - 5)};
      }
    }
    // Room for at least the rest of the packet begun, with the bytes given
    // last no longer needed.
    if (inbox_start_ > 0) {
      std::memmove(inbox_.data(), inbox_.data() + inbox_start_, available);
      inbox_start_ = 0;
      inbox_end_ = available;
    }
    const ssize_t got = libssh2_channel_read_ex(
        channel_, 0, reinterpret_cast<char*>(inbox_.data()) + inbox_end_, inbox_.size() - inbox_end_);
    if (got < 0) return std::unexpected(connection_->take_error());
    if (got == 0) {
      return std::unexpected(
          fmt::format("[{}] The server closed the SFTP channel", LIBSSH2_ERROR_CHANNEL_CLOSED));
    }
    inbox_end_ += static_cast<std::size_t>(got);
  }
}

std::expected<RemoteReader::Packet, std::string> RemoteReader::exchange(
    unsigned char type, std::span<const unsigned char> fields) {
  const std::uint32_t id = next_id_++;
  outbox_.clear();
  start_packet(type, id);
  outbox_.insert(outbox_.end(), fields.begin(), fields.end());
  finish_packet(0);
  if (auto sent = send(outbox_); !sent) return std::unexpected(std::move(sent.error()));
  auto answer = receive();
  if (answer && answer->id != id) return badness(fmt::format("an answer to no request (id {})", answer->id));
  return answer;
}

void RemoteReader::queue_read(std::uint64_t offset, std::uint32_t length) {
  const std::uint32_t id = next_id_++;
  const std::size_t start = outbox_.size();
  start_packet(kRead, id);
  put_string(outbox_, handle_);
  put_u64(outbox_, offset);
  put_u32(outbox_, length);
  finish_packet(start);
  requests_.push_back({id, offset, length});
  in_flight_ += length;
  if (past_size(offset)) ++past_size_;
}

std::uint32_t RemoteReader::forward_length() const {
  if (end_) return 0;
  if (!size_) return request_bytes_;
  if (next_offset_ < *size_) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(request_bytes_, *size_ - next_offset_));
  }
  return past_size_ == 0 ? request_bytes_ : 0;
}

std::expected<void, std::string> RemoteReader::request_more() {
  // New requests go out together once a quarter of the room is free, in
  // bytes and in requests, in one write rather than one packet for each: a
  // server pays for every packet, and one that caps its answers fills the
  // room with requests before bytes.
  const std::size_t batch_bytes = std::max<std::size_t>(in_flight_limit_ / 4, request_bytes_);
  const std::size_t batch_requests = std::max<std::size_t>(most_requests_ / 4, 1);
  if (!requests_.empty() &&
      (in_flight_ + batch_bytes > in_flight_limit_ || requests_.size() + batch_requests > most_requests_)) {
    return {};
  }
  outbox_.clear();
  const auto room = [this](std::uint32_t length) {
    return requests_.size() < most_requests_ &&
           (requests_.empty() || in_flight_ + length <= in_flight_limit_);
  };
  // The rests first: the bytes after them wait for them.
  while (!rests_.empty() && room(std::min(rests_.front().second, request_bytes_))) {
    auto& [offset, length] = rests_.front();
    const std::uint32_t piece = std::min(length, request_bytes_);
    queue_read(offset, piece);
    offset += piece;
    length -= piece;
    if (length == 0) rests_.pop_front();
  }
  for (std::uint32_t length = forward_length(); length > 0 && room(length); length = forward_length()) {
    queue_read(next_offset_, length);
    next_offset_ += length;
  }
  if (outbox_.empty()) return {};
  // The server may send all that was asked for without waiting for us.
  const unsigned long window = libssh2_channel_window_read_ex(channel_, nullptr, nullptr);
  const std::size_t wanted = 2 * in_flight_limit_ + kInboxBytes;
  if (window < in_flight_limit_ + kInboxBytes) {
    unsigned int adjusted = 0;
    if (libssh2_channel_receive_window_adjust2(channel_, static_cast<unsigned long>(wanted - window), 0,
                                               &adjusted) < 0) {
      return std::unexpected(connection_->take_error());
    }
  }
  return send(outbox_);
}

std::expected<std::span<const char>, std::string> RemoteReader::next() {
  for (;;) {
    if (const auto held = held_.find(position_); held != held_.end()) {
      given_ = std::move(held->second);
      held_.erase(held);
      position_ += given_.size();
      return std::span<const char>(given_);
    }
    if (finished()) {
      // Every request was answered, so the bytes read end where the file
      // does, unless something came apart.
      if (position_ != *end_ || !held_.empty()) {
        return badness(fmt::format("the file ends at {} but was read to {}", *end_, position_));
      }
      return std::span<const char>();
    }
    if (auto sent = request_more(); !sent) return std::unexpected(std::move(sent.error()));
    auto packet = receive();
    if (!packet) return std::unexpected(std::move(packet.error()));
    auto answer = take_answer(*packet);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (*answer) return **answer;
  }
}

std::expected<std::optional<std::span<const char>>, std::string> RemoteReader::take_answer(
    const Packet& packet) {
  const auto found = std::find_if(requests_.begin(), requests_.end(),
                                  [&](const Request& request) { return request.id == packet.id; });
  if (found == requests_.end()) return badness(fmt::format("an answer to no request (id {})", packet.id));
  const Request request = *found;
  requests_.erase(found);
  in_flight_ -= request.length;
  if (past_size(request.offset)) --past_size_;

  std::optional<std::span<const char>> ready;
  if (packet.type == kData) {
    const auto data = get_string(packet.body);
    if (!data) return badness("a data answer shorter than its length");
    if (auto taken = take_data(request, *data, ready); !taken)
      return std::unexpected(std::move(taken.error()));
    return ready;
  }
  if (const auto status = status_of(packet.type, packet.body)) {
    if (*status != LIBSSH2_FX_EOF) return std::unexpected(sftp_status_error("SFTP READ error", *status));
    if (auto ended = take_end(request.offset); !ended) return std::unexpected(std::move(ended.error()));
    return ready;
  }
  return badness(fmt::format("an answer of type {} to a read", packet.type));
}

std::expected<void, std::string> RemoteReader::take_data(const Request& request,
                                                         std::span<const unsigned char> data,
                                                         std::optional<std::span<const char>>& ready) {
  // An answer without bytes says neither where the file ends nor what it
  // holds: taking it as the end would cut the file, asking again could go on
  // for ever.
  if (data.empty())
    return badness(fmt::format("a read at offset {} was answered with no data", request.offset));
  if (data.size() > request.length) {
    return badness(fmt::format("a read of {} bytes was answered with {}", request.length, data.size()));
  }
  most_requests_ = std::min(most_requests_ + 1, kMostRequests);
  const std::uint64_t data_end = request.offset + data.size();
  const auto given = static_cast<std::uint32_t>(data.size());
  if (unproved_short_ && data_end > unproved_short_->end) {
    shrink_requests(unproved_short_->bytes);
    unproved_short_.reset();
  }
  highest_ = std::max(highest_, data_end);
  if (end_ && highest_ > *end_) {
    return badness(fmt::format("data up to {} after the end of the file at {}", highest_, *end_));
  }
  if (given < request.length && (!end_ || data_end < *end_)) {
    // A short answer where the file may end says nothing of the server's
    // reads until data past it comes: shrinking at once would ask for the
    // rest, which may be only the end, in many small requests.
    const bool may_end_here = (!size_ || data_end >= *size_) && highest_ == data_end;
    if (may_end_here) {
      unproved_short_ = ShortAnswer{data_end, given};
    } else {
      shrink_requests(given);
    }
    rests_.emplace_back(data_end, request.length - given);
  }
  const auto bytes = std::span(reinterpret_cast<const char*>(data.data()), data.size());
  if (request.offset == position_) {
    position_ = data_end;
    ready = bytes;
  } else if (request.offset > position_) {
    held_.emplace(request.offset, std::vector<char>(bytes.begin(), bytes.end()));
  } else {
    return badness(fmt::format("data at offset {} was given already", request.offset));
  }
  return {};
}

void RemoteReader::shrink_requests(std::uint32_t given) {
  request_bytes_ = std::max(kLeastRequestBytes, std::min(request_bytes_, given));
}

std::expected<void, std::string> RemoteReader::take_end(std::uint64_t offset) {
  end_ = std::min(end_.value_or(offset), offset);
  if (highest_ > *end_) {
    return badness(fmt::format("data up to {} after the end of the file at {}", highest_, *end_));
  }
  // Rests from the end on would only be answered with the end again.
  std::erase_if(rests_, [&](const auto& rest) { return rest.first >= *end_; });
  return {};
}

}  // namespace zyr::core::protocols::sftp
