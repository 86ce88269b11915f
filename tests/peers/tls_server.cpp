/*
 * Builds a throw-away certificate authority with the openssl command line and runs `openssl
 * s_server` as a TLS peer for tests. issue() makes a P-256 key and request and then signs it,
 * either with that same key or with an issuer's key and certificate found in the same folder by
 * name, so make_certificate_chain issues each CA before anything it signs. Every openssl call
 * appends its output to openssl.log in that folder. TlsServer::start spawns s_server on a
 * system-chosen port and learns the port from the server's own output. The destructor stops the
 * process by the pid recorded at start.
 */
#include "peers/tls_server.hpp"

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "peers/peer_process.hpp"

namespace zyr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr auto kStartTimeout = 15s;
constexpr auto kStopTimeout = 10s;

// A key and a certificate for `subject`, signed by `issuer` (self-signed when
// empty) with the extensions `extensions` and serial `serial`.
std::expected<void, std::string> issue(const fs::path& folder, const std::string& name,
                                       const std::string& subject, const std::string& issuer,
                                       const std::string& extensions, const std::string& serial) {
  // All four files share the name as stem; an issuer is found by the same rule, e.g. issuer
  // "intermediate" means intermediate.pem and intermediate.key in this folder.
  const fs::path key = folder / (name + ".key");
  const fs::path request = folder / (name + ".csr");
  const fs::path certificate = folder / (name + ".pem");
  const fs::path extension_file = folder / (name + ".ext");
  // -nodes leaves the key unencrypted and -subj supplies the subject, so openssl asks for no
  // passphrase or fields and can run unattended.
  if (auto done = run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-keyout", key.string(), "-out", request.string(), "-subj", subject},
                              folder);
      !done)
    return done;
  // x509 -req reads extensions only from a file, so the CA, key-usage and subjectAltName lines are
  // written out first; the request itself carries none of them.
  if (auto written = write_text(extension_file, extensions); !written) return written;
  // Three days of validity; the serial goes to -set_serial as given, so "0x0ABCDEF0123" is read as
  // hex and plain digits as decimal.
  std::vector<std::string> sign = {
      "x509",  "-req", "-in",         request.string(), "-out",     certificate.string(),
      "-days", "3",    "-set_serial", serial,           "-extfile", extension_file.string()};
  // An empty issuer means self-signed: the request is signed with the key just generated for it.
  if (issuer.empty()) {
    sign.insert(sign.end(), {"-signkey", key.string()});
  } else {
    sign.insert(sign.end(), {"-CA", (folder / (issuer + ".pem")).string(), "-CAkey",
                             (folder / (issuer + ".key")).string()});
  }
  return run_openssl(sign, folder);
}

constexpr const char* kCaExtensions =
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
constexpr const char* kServerExtensions =
    "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
    "extendedKeyUsage=serverAuth\n";
constexpr const char* kClientExtensions =
    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n";

}  // namespace

// An error from run_command itself is passed on unchanged; otherwise the output is logged whether
// or not openssl succeeded.
std::expected<void, std::string> run_openssl(const std::vector<std::string>& arguments,
                                             const fs::path& folder) {
  std::vector<std::string> argv = {kOpenssl};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto outcome = run_command(argv, environment_without_python());
  if (!outcome) return std::unexpected(outcome.error());
  // Append mode keeps the output of every earlier call, so openssl.log holds the whole history of
  // the folder's commands, failures included.
  std::ofstream(folder / "openssl.log", std::ios::binary | std::ios::app) << outcome->output;
  // The message names only the subcommand, so `arguments` must not be empty.
  if (outcome->status != 0)
    return std::unexpected(fmt::format("openssl {} failed: {}", arguments.front(), outcome->output));
  return {};
}

std::expected<CertificateChain, std::string> make_certificate_chain(const fs::path& folder) {
  // Each row is name, subject, issuer name, extensions, serial. The order matters: root before
  // intermediate, intermediate before server and client, stranger-root before stranger. The
  // stranger pair hangs off a separate root that the server's -CAfile never sees.
  const std::vector<std::vector<std::string>> steps = {
      {"root", "/CN=zyr test root", "", kCaExtensions, "1"},
      {"intermediate", "/CN=zyr test intermediate", "root", kCaExtensions, "2"},
      {"server", "/CN=zyr test server", "intermediate", kServerExtensions, "3"},
      {"client", "/CN=zyr test client", "intermediate", kClientExtensions, "0x0ABCDEF0123"},
      {"stranger-root", "/CN=zyr stranger root", "", kCaExtensions, "4"},
      {"stranger", "/CN=zyr stranger client", "stranger-root", kClientExtensions, "5"},
  };
  // Stops at the first failing step, leaving any files already made in the folder.
  for (const auto& step : steps) {
    if (auto done = issue(folder, step[0], step[1], step[2], step[3], step[4]); !done)
      return std::unexpected(done.error());
  }
  // Two bare keys, made after the chain, that match no certificate in it.
  const fs::path other_key = folder / "other.key";
  const fs::path rsa_key = folder / "rsa.key";
  if (auto done = run_openssl(
          {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", other_key.string()},
          folder);
      !done)
    return std::unexpected(done.error());
  if (auto done = run_openssl(
          {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", rsa_key.string()},
          folder);
      !done)
    return std::unexpected(done.error());
  return CertificateChain{folder / "root.pem",
                          folder / "intermediate.pem",
                          folder / "server.pem",
                          folder / "server.key",
                          folder / "client.pem",
                          folder / "client.key",
                          folder / "stranger.pem",
                          folder / "stranger.key",
                          other_key,
                          rsa_key};
}

std::expected<std::unique_ptr<TlsServer>, std::string> TlsServer::start(const CertificateChain& chain) {
  auto server = std::make_unique<TlsServer>(Key{});
  const fs::path output = server->temp_ / "s_server.out";
  // Port 0 lets the system choose a free port. -Verify 3 demands a client certificate,
  // -verify_return_error makes a failed verification end the handshake, and -www answers each GET
  // with a status page.
  const std::vector<std::string> argv = {kOpenssl,
                                         "s_server",
                                         "-accept",
                                         "127.0.0.1:0",
                                         "-cert",
                                         chain.server.string(),
                                         "-key",
                                         chain.server_key.string(),
                                         "-cert_chain",
                                         chain.intermediate.string(),
                                         "-CAfile",
                                         chain.root.string(),
                                         "-Verify",
                                         "3",
                                         "-verify_return_error",
                                         "-www"};
  auto pid = spawn_peer({argv, environment_without_python(), output});
  if (!pid) return std::unexpected(pid.error());
  // Recorded before waiting so that, if startup times out, the destructor still stops the process.
  server->pid_ = *pid;
  std::string listening;
  const Readiness started = wait_until_ready(*pid, kStartTimeout, [&] {
    const std::string text = read_text(output);
    const std::size_t at = text.find("ACCEPT 127.0.0.1:");
    if (at == std::string::npos) return false;
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    listening = text.substr(at + 17, end - at - 17);
    return true;
  });
  if (started != Readiness::Ready) {
    // A process that has already exited has nothing left to stop, so the pid is cleared; after a
    // timeout it stays set for the destructor.
    if (started == Readiness::Exited) server->pid_ = -1;
    return std::unexpected(fmt::format("openssl s_server did not start: {}", read_text(output)));
  }
  // std::stoi reads the leading digits of the captured text, which then fit in the 16-bit port.
  server->port_ = static_cast<std::uint16_t>(std::stoi(listening));
  return server;
}

TlsServer::~TlsServer() {
  // Waits up to kStopTimeout for the process to stop.
  stop_process_group(pid_, kStopTimeout);
}

std::string TlsServer::url() const {
  return fmt::format("https://127.0.0.1:{}", port_);
}

// Reads the file afresh on each call, so it includes whatever s_server has written since start.
std::string TlsServer::output() const {
  return read_text(temp_ / "s_server.out");
}

}  // namespace zyr::testing
