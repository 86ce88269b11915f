#pragma once
// A bare TCP server on 127.0.0.1 for the channel's tests, where the fake
// dashboard cannot show or do what a test needs: it keeps the raw bytes of
// each request head, and per connection it stays silent, closes, or completes
// the WebSocket upgrade (RFC 6455 section 4.2.2) and then ends the connection
// with a FIN or a reset. Runs on a thread of its own until destroyed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zyr::ws_client::testing {

class RawServer final {
 public:
  enum class Behaviour {
    Silent,           // read the request, then say nothing until the client leaves
    Close,            // read the request, then close
    UpgradeThenFin,   // answer 101, then close normally (no Close frame)
    UpgradeThenReset  // answer 101, then reset the connection
  };

  // An upgraded connection is ended (FIN or reset) once `end_when` holds
  // (polled, with a bound against a hung client), at once without it.
  explicit RawServer(Behaviour behaviour, std::function<bool()> end_when = {});
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The request heads received so far (up to and including the empty line).
  std::vector<std::string> requests() const;
  // How many connections were accepted.
  std::size_t connections() const { return connections_.load(); }

 private:
  void serve();
  void handle(int client);

  Behaviour behaviour_;
  std::function<bool()> end_when_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The Sec-WebSocket-Accept value for `key`.
std::string accept_value(const std::string& key);

}  // namespace zyr::ws_client::testing
