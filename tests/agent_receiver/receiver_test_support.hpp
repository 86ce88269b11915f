#pragma once
// A running receiver on a free port of its own, and a peer that speaks its
// frames over a real socket on 127.0.0.1. Every wait is bounded (kBound), so
// a broken receiver fails the test instead of hanging it; no outcome depends
// on the bound.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_receiver/frames.hpp"
#include "agent_receiver/receiver.hpp"
#include "support/captured_log.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::agent_receiver::testing {

inline constexpr std::chrono::seconds kBound{20};

// Polls `done` until it holds or kBound passed.
inline bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::string frame(std::string_view payload) {
  const auto length = encode_frame_length(payload.size());
  return std::string(length.data(), length.size()) + std::string(payload);
}

inline std::string length_only(std::uint64_t length) {
  const auto bytes = encode_frame_length(length);
  return std::string(bytes.data(), bytes.size());
}

inline std::string auth_json(std::string_view id, std::string_view token) {
  return "{\"execution_id\":\"" + std::string(id) + "\",\"token\":\"" + std::string(token) + "\"}";
}

// 127.0.0.`last`: another host on loopback, in network order.
inline in_addr_t loopback_host(int last) {
  return htonl((127u << 24) | static_cast<std::uint32_t>(last));
}

// One peer connection from `source` (another host when it is not
// 127.0.0.1); closed on destruction.
class Peer final {
 public:
  explicit Peer(std::uint16_t port, in_addr_t source = loopback_host(1)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = source;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // "127.0.0.x:port", as the receiver logs this peer.
  std::string address() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    return ipv4_address_text(local);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sends all of `bytes`; false when the receiver is gone.
  bool send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  bool send_frame(std::string_view payload) const { return send(frame(payload)); }
  // Ends the peer's side of the stream; the receiver's side stays open.
  void finish_sending() const { ::shutdown(fd_, SHUT_WR); }
  bool authenticate(std::string_view id, std::string_view token) const {
    return send_frame(auth_json(id, token));
  }

  // Exactly `size` bytes, or fewer when the receiver closed the connection.
  std::string receive(std::size_t size) const {
    std::string got;
    while (got.size() < size) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - got.size()), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // One whole reply frame's payload, or absent when the connection ended first.
  std::optional<std::string> receive_frame() const {
    const std::string length = receive(8);
    if (length.size() != 8) return std::nullopt;
    std::uint64_t value = 0;
    for (const char byte : length) value = (value << 8) | static_cast<unsigned char>(byte);
    std::string payload = receive(static_cast<std::size_t>(value));
    if (payload.size() != value) return std::nullopt;
    return payload;
  }
  // True when the receiver ended the connection (its end of the stream, or a
  // reset when it closed with bytes unread) within kBound, without sending
  // anything more.
  bool closed_without_reply() const {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1) return false;
    char byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // True when the receiver has ended the connection by now; does not wait.
  bool ended_already() const {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 0) != 1) return false;
    char byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Peers that hold `per_source` connections open from each of `sources`,
// never sending a byte, and reopen each one the receiver closes, until they
// are destroyed.
class SilentHolders final {
 public:
  SilentHolders(std::uint16_t port, std::vector<in_addr_t> sources, std::size_t per_source)
      : thread_([this, port, sources = std::move(sources), per_source](const std::stop_token& stop) {
          std::vector<std::unique_ptr<Peer>> held(sources.size() * per_source);
          while (!stop.stop_requested()) {
            std::vector<pollfd> watched;
            for (std::size_t i = 0; i < held.size(); ++i) {
              if (!held[i] || held[i]->ended_already()) {
                held[i] = std::make_unique<Peer>(port, sources[i / per_source]);
                opened_.fetch_add(1);
              }
            }
            // Wakes at a close, or now and then to see the stop.
            for (const auto& peer : held) watched.push_back(pollfd{peer->fd(), POLLIN, 0});
            ::poll(watched.data(), watched.size(), 20);
          }
        }) {}

  // Connections opened so far.
  std::size_t opened() const { return opened_.load(); }

 private:
  std::atomic<std::size_t> opened_ = 0;
  std::jthread thread_;
};

// A Runtime running one receiver on a port of its own. The log is captured
// from before the start.
class RunningReceiver final {
 public:
  // Port 0: the kernel picks a free port, and the receiver says which.
  explicit RunningReceiver(TokenRegistry registry, ReceiverOptions options = {})
      : registry_(std::move(registry)), runtime_(std::make_unique<runtime::Runtime>(2)) {
    auto bound = std::make_shared<std::atomic<std::uint16_t>>(0);
    options.listening_for_testing = [bound](std::uint16_t port) { bound->store(port); };
    task_ = runtime::spawn(runtime_->executor(), run_agent_receiver(registry_, 0, true, options));
    EXPECT_TRUE(eventually([&] { return bound->load() != 0 || task_.is_finished(); }));
    port_ = bound->load();
    EXPECT_NE(port_, 0) << "the receiver did not start";
  }
  ~RunningReceiver() {
    task_.abort();
    // The handle refers to the runtime's executor: it goes first.
    task_ = {};
    runtime_.reset();
  }

  std::uint16_t port() const { return port_; }
  const TokenRegistry& registry() const { return registry_; }
  const zyr::testing::CapturedLog& log() const { return log_; }
  runtime::Runtime& runtime() { return *runtime_; }
  bool finished() const { return task_.is_finished(); }

  // The receiver's lines as "LEVEL message".
  std::vector<std::string> lines() const { return log_.lines_of(kReceiverLogTarget); }
  bool logged(const std::string& line) const {
    return eventually([&] {
      for (const auto& seen : lines())
        if (seen == line) return true;
      return false;
    });
  }

 private:
  zyr::testing::CapturedLog log_;
  TokenRegistry registry_;
  std::unique_ptr<runtime::Runtime> runtime_;
  runtime::TaskHandle task_;
  std::uint16_t port_ = 0;
};

}  // namespace zyr::agent_receiver::testing
