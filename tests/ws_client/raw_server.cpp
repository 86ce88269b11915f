/*
 * Runs the bare loopback test server. The constructor binds a listener on a kernel-chosen port and
 * starts serve() on its own thread. serve() polls a stop pipe, the listener and any connections
 * kept in Silent mode. It hands each new connection to handle(), which reads the request head,
 * records it under the mutex and, for the upgrade behaviours, answers 101 and waits for end_when.
 * The destructor writes to the stop pipe to wake the poll, joins the thread and closes the
 * descriptors.
 */
#include "ws_client/raw_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "support/conditions.hpp"

namespace zyr::ws_client::testing {
namespace {

// Caps how much of a head is read: 64 KiB.
constexpr std::size_t kHeadLimit = 64 * 1024;

// The value of the header `name` (exact spelling) in `head`, or "".
std::string header_value(const std::string& head, const std::string& name) {
  // The leading CRLF keeps the request line from matching, and the name must match exactly. If no
  // CRLF follows the value, find gives npos and substr takes the rest of the head.
  const std::string marker = "\r\n" + name + ": ";
  const std::size_t at = head.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t start = at + marker.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

void send_all(int fd, const std::string& bytes) {
  // send may write only part of the bytes, so it loops; EINTR is retried and any other failure
  // gives up. MSG_NOSIGNAL avoids SIGPIPE when the client has gone.
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string accept_value(const std::string& key) {
  // RFC 6455 accept value: the key plus the protocol's fixed GUID, hashed with SHA-1 (20 bytes)
  // and Base64 encoded into 28 characters, which fits the 64-byte buffer.
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr);
  std::array<unsigned char, 64> encoded{};
  const int written = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(written));
}

RawServer::RawServer(Behaviour behaviour, std::function<bool()> end_when)
    : behaviour_(behaviour), end_when_(std::move(end_when)) {
  // The address port stays zero, so the kernel picks a free port; getsockname below reads it back
  // into port_.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 16);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  const char byte = 0;
  // This byte is what wakes poll in serve() and ends its loop; the write result is discarded.
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], &byte, 1);
  thread_.join();
  for (const int fd : {listener_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<std::string> RawServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawServer::serve() {
  std::vector<int> clients;
  for (;;) {
    // Rebuilt on each pass because clients changes. Index 0 is the stop pipe, 1 the listener, and
    // 2 onward the kept clients.
    std::vector<pollfd> watched = {{stop_pipe_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const int client : clients) watched.push_back({client, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) break;
    // Any event on the stop pipe ends the loop before new connections are accepted.
    if (watched[0].revents != 0) break;
    if ((watched[1].revents & POLLIN) != 0) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // handle() runs on this serving thread, so connections are served one at a time, and an
        // upgraded one holds the server until end_when holds. Non-silent clients are closed right
        // after it; for UpgradeThenReset, SO_LINGER makes that close a reset.
        ++connections_;
        handle(client);
        if (behaviour_ == Behaviour::Silent) {
          clients.push_back(client);
        } else {
          ::close(client);
        }
      }
    }
    // A silent connection is dropped once its client has left.
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      char buffer[4096];
      // A zero return means the client closed; MSG_DONTWAIT keeps this from blocking, and any data
      // read is discarded.
      if (::recv(watched[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) {
        ::close(watched[i].fd);
        std::erase(clients, watched[i].fd);
      }
    }
  }
  for (const int client : clients) ::close(client);
}

void RawServer::handle(int client) {
  std::string head;
  // Reads until the blank line ending the head, or until the limit is reached.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kHeadLimit) {
    // Waits 200 ms for Silent and 10 s otherwise; a timeout, error or closed peer stops reading
    // with whatever has arrived.
    pollfd entry{client, POLLIN, 0};
    // A silent server takes what comes at once (a TLS client's hello is no
    // HTTP head) and then keeps the connection as it is.
    if (::poll(&entry, 1, behaviour_ == Behaviour::Silent ? 200 : 10000) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded even when incomplete, so a TLS hello also shows up in requests().
    requests_.push_back(head);
  }
  // Silent and Close stop here without answering.
  if (behaviour_ != Behaviour::UpgradeThenFin && behaviour_ != Behaviour::UpgradeThenReset) return;
  send_all(client,
           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
               accept_value(header_value(head, "Sec-WebSocket-Key")) + "\r\n\r\n");
  // wait_until's result is ignored, so the connection ends even if end_when never holds.
  if (end_when_) static_cast<void>(::zyr::testing::wait_until(end_when_));
  if (behaviour_ == Behaviour::UpgradeThenReset) {
    // Linger on with a zero timeout makes the later close send a reset instead of a FIN.
    const linger abort_on_close{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
}

}  // namespace zyr::ws_client::testing
