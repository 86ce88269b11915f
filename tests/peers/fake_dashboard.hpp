#pragma once
// A scriptable fake dashboard for tests: tests/peers/fake_dashboard.py
// (aiohttp under /usr/bin/python3) on 127.0.0.1, plain HTTP or TLS with a
// certificate from a test CA, stopped by its pid on destruction.
//
// A test scripts the answers (status, body, delays, a head then a stalled
// body, a closed connection, a WebSocket upgrade with frames, a refused
// upgrade) and reads back every request the server received, in order. The
// scripting goes over a second, plain control port, so it works the same with
// TLS on. Each FakeDashboard has its own temporary folder and ports; the calls
// block and may be made from any one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peers/ftp_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zyr::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FakeFrame {
  enum class Type { Text, Binary, Ping, Close };
  Type type = Type::Text;
  std::string data;                    // text or payload bytes
  std::chrono::milliseconds delay{0};  // before the frame is sent
  int close_code = 1000;               // Close only
};

struct FakeWebSocket {
  // After the frames: keep reading until the client leaves, send a Close
  // frame, or cut the TCP connection without one.
  enum class Then { Hold, Close, Drop };
  std::vector<FakeFrame> frames;
  Then then = Then::Hold;
};

// One scripted answer. The first answer that matches a request answers it;
// a request that none matches gets 404 with a JSON failure envelope.
struct FakeAnswer {
  std::string method = "*";         // or "GET", "POST", ...
  std::optional<std::string> path;  // raw path; with a '?' the query must match too; absent: any
  std::optional<unsigned> times;    // answers this many requests, then stops matching
  int status = 200;
  std::optional<std::string> reason;  // the reason phrase; absent: the standard one
  std::string body;
  HeaderList headers;  // added to the answer
  std::chrono::milliseconds delay_before_head{0};
  bool stall_body = false;                 // the head and all but the last byte of the body, then silence
  bool chunked = false;                    // chunked transfer coding instead of Content-Length
  bool close = false;                      // close the connection without any answer
  std::optional<FakeWebSocket> websocket;  // upgrade and send these frames
};

// A 200 (or `status`) answer with a JSON body, for `method` and `path`.
FakeAnswer json_answer(std::string method, std::string path, std::string json_body, int status = 200);

struct RecordedRequest {
  std::string method;
  std::string path;    // as on the request line, query included
  HeaderList headers;  // as received, in order
  std::string body;    // as text; invalid UTF-8 replaced by U+FFFD

  // The value of the first header named `name` (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // How many headers are named `name` (case-insensitive).
  std::size_t header_count(std::string_view name) const;
};

// How many of `requests` have this method and exactly this path.
std::size_t count_of(const std::vector<RecordedRequest>& requests, std::string_view method,
                     std::string_view path);

struct FakeDashboardOptions {
  bool tls = false;
  // subjectAltName of the server certificate (TLS only).
  std::string certificate_names = "DNS:localhost,IP:127.0.0.1";
};

class FakeDashboard final {
 public:
  // Makes the folder (and certificates), starts the server and waits until
  // both ports listen. The error says why not, with the server's output.
  static std::expected<std::unique_ptr<FakeDashboard>, std::string> start(FakeDashboardOptions options = {});

  class Key {
    friend class FakeDashboard;
    Key() = default;
  };
  explicit FakeDashboard(Key) {}
  ~FakeDashboard();
  FakeDashboard(const FakeDashboard&) = delete;
  FakeDashboard& operator=(const FakeDashboard&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", or with TLS "https://localhost:<port>".
  std::string url() const;
  // The same with another host name, e.g. to provoke a host-name mismatch.
  std::string url_with_host(std::string_view host) const;
  // The test CA that signed the server certificate (TLS only): trust it with
  // ScopedEnvironment("SSL_CERT_FILE", ca_file()).
  std::filesystem::path ca_file() const { return certificates_.ca; }
  const std::filesystem::path& folder() const { return temp_.path(); }

  // Replaces the script, or with `append` adds to its end.
  std::expected<void, std::string> script(std::vector<FakeAnswer> answers, bool append = false) const;
  // Forgets the script and the recorded requests.
  std::expected<void, std::string> reset() const;
  // Every request received so far, in order; waits up to `wait` until there
  // are at least `at_least` of them (returning what there is after that).
  std::expected<std::vector<RecordedRequest>, std::string> requests(
      std::size_t at_least = 0, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const;
  // What the server wrote to its standard output and error.
  std::string output() const;

 private:
  std::expected<void, std::string> launch(const FakeDashboardOptions& options);
  std::expected<std::string, std::string> control(std::string_view method, std::string_view target,
                                                  std::string_view body) const;

  TempDir temp_;
  TestCertificates certificates_;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zyr::testing
