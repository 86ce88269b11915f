#pragma once
// A valid but unusual SFTP server for tests: tests/peers/sftp_server.py
// (paramiko under /usr/bin/python3) on 127.0.0.1 at a port of its choosing,
// serving the files of its own temporary folder to one user who logs in by
// password or with a throw-away key. It may cap the bytes of each answer to a read, leave the size out
// of its attributes, answer every read with no bytes, send its end-of-file
// answers late, send answers to reads out of order, or keep its channel window
// small. It logs every read it answers (reads()). Stopped by its pid on
// destruction.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "peers/sftp_requests.hpp"
#include "support/temp_dir.hpp"

namespace zyr::testing {

struct PythonSftpServerOptions {
  std::size_t read_cap = 0;  // most bytes in one answer to a read; 0: as many as asked
  bool sizes = true;         // whether attributes carry the file's size
  bool empty_reads = false;  // every read answered with a data packet of no bytes
  // How late an answer that says end of file leaves. Requests are served one
  // after another, so every later answer waits behind it too, as with a
  // single-threaded server or one in front of slow storage; 0: at once.
  std::chrono::milliseconds eof_delay{0};
  // Answers to reads leave in another order than their requests came: each is
  // held until the next read's answer has gone, or sent alone when no read
  // follows within a short while.
  bool reordered = false;
  // The SSH channel's window and packet size at paramiko's minimum (32 KiB
  // and 4 KiB) in place of its 2 MiB and 32 KiB.
  bool small_window = false;
};

class PythonSftpServer final {
 public:
  // Starts the server and waits until it listens; the error quotes its output.
  static std::expected<std::unique_ptr<PythonSftpServer>, std::string> start(
      PythonSftpServerOptions options = {});

  class Key {
    friend class PythonSftpServer;
    Key() = default;
  };
  explicit PythonSftpServer(Key) {}
  ~PythonSftpServer();
  PythonSftpServer(const PythonSftpServer&) = delete;
  PythonSftpServer& operator=(const PythonSftpServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The user's private key (ECDSA, no passphrase).
  std::filesystem::path key_path() const { return folder_ / "user_key"; }
  // The known_hosts line of the server's host key.
  std::string known_hosts_line() const;
  // Writes root() / `name`, which the user reads as `name`.
  void put_file(std::string_view name, std::string_view content) const;
  std::filesystem::path root() const { return folder_ / "root"; }
  // The reads answered so far, on every connection, for the file the client
  // names `name` (its path under root(), whatever form the client gave), in
  // the order the requests came; a read is logged before its answer leaves.
  std::vector<SftpRead> reads(std::string_view name) const;

 private:
  std::expected<void, std::string> launch(const PythonSftpServerOptions& options);
  std::filesystem::path read_log() const { return folder_ / "reads.log"; }

  TempDir temp_;
  std::filesystem::path folder_ = temp_.path();
  std::string user_ = "zyr";
  std::string password_ = "zyr-sftp-password";
  std::string host_key_;  // "<type> <base64>"
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zyr::testing
