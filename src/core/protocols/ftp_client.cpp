/*
 * Implements the blocking FTP client: parsers for "host:port" addresses, PASV replies and SIZE
 * answers, plus the command exchange on the control connection. Bytes read from the control stream
 * collect in inbox_. read_line cuts them into lines, and read_reply feeds those lines to a fresh
 * FtpReplyParser. command and expect are built on send_line and read_reply, and the public steps
 * are built on those. STOR and APPE share store, which guards re-entry with data_open_ and opens
 * the passive data connection before sending the verb. Once upgrade_to_tls has filled tls_, store
 * secures that data connection as well.
 */
#include "core/protocols/ftp_client.hpp"

#include <charconv>
#include <optional>
#include <utility>

namespace zyr::core::protocols {
namespace {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Only decimal digits filling the whole text, with a value of 1 to 65535, are accepted: "21" gives
// 21, while "21x", "0", "" and "70000" give nothing.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, failure] = std::from_chars(text.data(), end, value);
  if (text.empty() || failure != std::errc() || stop != end || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A host in brackets is an IPv6 address written for use beside a port.
std::string_view without_brackets(std::string_view host) {
  // Only a matching pair is stripped: "[::1]" gives "::1", but "[::1" stays as it is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// "host:port", split at the last colon so that an unbracketed IPv6 host works.
std::optional<HostPort> split_address(std::string_view address) {
  // "[::1]:2121" gives "::1" and 2121; a text with no colon, an empty host or a bad port gives
  // nothing.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = without_brackets(address.substr(0, colon));
  const auto port = parse_port(address.substr(colon + 1));
  if (host.empty() || !port) return std::nullopt;
  return HostPort{std::string(host), *port};
}

// The port of a 227 reply. RFC 959 fixes no form for its text; servers write
// h1,h2,h3,h4,p1,p2, mostly in parentheses. The address part is only checked
// for form: the data connection goes to the control connection's peer.
std::optional<std::uint16_t> passive_port(std::string_view text) {
  // For "Entering Passive Mode (192,168,1,2,19,137)" parsing starts after the parenthesis; without
  // one, it starts at the first digit.
  auto start = text.find('(');
  start = start == std::string_view::npos ? text.find_first_of("0123456789") : start + 1;
  if (start == std::string_view::npos) return std::nullopt;
  const char* at = text.data() + start;
  const char* end = text.data() + text.size();
  unsigned numbers[6] = {};
  // Six numbers of 0 to 255, separated by single commas; whatever follows the sixth, such as ")",
  // is ignored.
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (at == end || *at != ',') return std::nullopt;
      ++at;
    }
    const auto [stop, failure] = std::from_chars(at, end, numbers[i]);
    if (failure != std::errc() || numbers[i] > 255) return std::nullopt;
    at = stop;
  }
  // The last two numbers are the high and low byte, so 19,137 gives 19 * 256 + 137 = 5001. The
  // maximum, 65535, fits the cast; 0,0 is refused.
  const unsigned port = numbers[4] * 256 + numbers[5];
  if (port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Only trailing blanks are trimmed, and from_chars skips no leading ones: "1024 " gives 1024, but
// " 1024" gives nothing.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, failure] = std::from_chars(text.data(), end, value);
  if (text.empty() || failure != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

bool ftp_argument_is_safe(std::string_view argument) {
  // The explicit length 3 matters: a view built from the literal alone would end at the NUL and
  // never search for it.
  return argument.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::expected<FtpClient, FtpError> FtpClient::connect(std::string_view address, FtpTimeouts timeouts) {
  const auto target = split_address(address);
  if (!target) return std::unexpected(FtpError::invalid_address(std::string(address)));
  auto stream = FtpStream::connect(target->host, target->port, timeouts.connect);
  if (!stream) return std::unexpected(std::move(stream.error()));
  FtpClient client(std::move(*stream), timeouts);
  // RFC 959 section 5.4: 120 announces a delay, then 220 follows.
  for (;;) {
    // Each greeting gets its own deadline, so 120 replies are bounded one by one, not in total.
    // Any other code, such as 421, fails with the reply.
    auto greeting = client.read_reply(client.io_deadline());
    if (!greeting) return std::unexpected(std::move(greeting.error()));
    if (greeting->code == 220) return client;
    if (greeting->code != 120) return std::unexpected(FtpError::invalid_response(std::move(*greeting)));
  }
}

std::expected<void, FtpError> FtpClient::upgrade_to_tls(const FtpTlsConnector& connector,
                                                        std::string_view host) {
  if (data_open_) return std::unexpected(FtpError::data_connection_open());
  if (auto accepted = expect("AUTH", "TLS", 234); !accepted)
    return std::unexpected(std::move(accepted.error()));
  // Bytes after the 234 arrived in the clear but would be read as if they came
  // over TLS (RFC 4217 section 12.2 warns of such injection).
  if (!inbox_.empty())
    return std::unexpected(FtpError::secure("the server sent data before the TLS handshake"));
  // This bracket-free name is checked against the certificate and reused for data connections, so
  // "[::1]" is verified as "::1".
  const std::string_view name = without_brackets(host);
  if (auto secured = control_.start_tls(connector, name, {}, true, io_deadline()); !secured) {
    return std::unexpected(std::move(secured.error()));
  }
  // RFC 4217 section 9: PBSZ 0 must come before PROT; P protects the data.
  if (auto buffer = expect("PBSZ", "0", 200); !buffer) return std::unexpected(std::move(buffer.error()));
  if (auto prot = expect("PROT", "P", 200); !prot) return std::unexpected(std::move(prot.error()));
  // Stored only after AUTH, the handshake, PBSZ and PROT have all succeeded; after an earlier
  // failure, store leaves data connections plain.
  tls_ = connector;
  tls_host_ = name;
  return {};
}

std::expected<void, FtpError> FtpClient::login(std::string_view user, std::string_view password) {
  if (data_open_) return std::unexpected(FtpError::data_connection_open());
  // Both are checked before USER goes out, so an unsafe password fails without sending the user
  // name.
  if (!ftp_argument_is_safe(user) || !ftp_argument_is_safe(password)) {
    return std::unexpected(FtpError::invalid_argument());
  }
  auto reply = command("USER", user);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A 230 right after USER means no password is needed. Any reply other than 331 (a 332, for
  // example) is refused.
  if (reply->code == 230) return {};
  if (reply->code != 331) return std::unexpected(FtpError::invalid_response(std::move(*reply)));
  reply = command("PASS", password);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->code == 230 || reply->code == 202) return {};
  return std::unexpected(FtpError::invalid_response(std::move(*reply)));
}

std::expected<void, FtpError> FtpClient::set_binary_type() {
  if (data_open_) return std::unexpected(FtpError::data_connection_open());
  if (auto reply = expect("TYPE", "I", 200); !reply) return std::unexpected(std::move(reply.error()));
  return {};
}

std::expected<void, FtpError> FtpClient::put(std::string_view name, const FtpByteReader& reader) {
  return store("STOR", name, reader);
}

std::expected<void, FtpError> FtpClient::append(std::string_view name, const FtpByteReader& reader) {
  return store("APPE", name, reader);
}

std::expected<std::uint64_t, FtpError> FtpClient::size(std::string_view name) {
  if (data_open_) return std::unexpected(FtpError::data_connection_open());
  // "213 1024" leaves the text "1024", which gives 1024.
  auto reply = expect("SIZE", name, 213);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const auto size = parse_size(reply->text);
  if (!size) return std::unexpected(FtpError::invalid_response(std::move(*reply)));
  return *size;
}

std::expected<void, FtpError> FtpClient::quit() {
  if (data_open_) return std::unexpected(FtpError::data_connection_open());
  auto reply = command("QUIT");
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->kind() != 2) return std::unexpected(FtpError::invalid_response(std::move(*reply)));
  // The session is over: the close_notify is a courtesy, and the server may
  // have closed already.
  (void)control_.finish_sending(io_deadline());
  return {};
}

FtpDeadline FtpClient::io_deadline() const {
  // Computed fresh at each call, so every wait gets the full io period from its own start.
  return std::chrono::steady_clock::now() + timeouts_.io;
}

std::expected<std::string, FtpError> FtpClient::read_line(FtpDeadline deadline) {
  for (;;) {
    // A bare LF also ends a line, and only one CR before it is dropped. Bytes past the line stay
    // in inbox_; upgrade_to_tls relies on this to detect data sent before the handshake.
    if (const auto end = inbox_.find('\n'); end != std::string::npos) {
      std::string line = inbox_.substr(0, end);
      inbox_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Checked before each read, so a line with no LF can grow up to one 4096-byte chunk past
    // kMaxFtpReplyBytes before it fails.
    if (inbox_.size() > kMaxFtpReplyBytes) return std::unexpected(FtpError::invalid_syntax());
    char chunk[4096];
    auto got = control_.read_some(chunk, deadline);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return std::unexpected(FtpError::connection("the server closed the connection"));
    inbox_.append(chunk, *got);
  }
}

std::expected<FtpReply, FtpError> FtpClient::read_reply(FtpDeadline deadline) {
  // A new parser and a single deadline cover all lines of one reply.
  FtpReplyParser parser;
  for (;;) {
    auto line = read_line(deadline);
    if (!line) return std::unexpected(std::move(line.error()));
    auto fed = parser.feed(*line);
    if (!fed) return std::unexpected(FtpError::invalid_syntax());
    if (*fed) return std::move(**fed);
  }
}

std::expected<void, FtpError> FtpClient::send_line(std::string_view verb, std::string_view argument,
                                                   bool has_argument) {
  if (!ftp_argument_is_safe(argument)) return std::unexpected(FtpError::invalid_argument());
  std::string line(verb);
  // An empty argument is kept distinct from none: an empty password sends "PASS " plus CRLF, while
  // QUIT sends only "QUIT".
  if (has_argument) {
    line += ' ';
    line += argument;
  }
  line += "\r\n";
  return control_.write_all(line, io_deadline());
}

std::expected<FtpReply, FtpError> FtpClient::command(std::string_view verb) {
  if (auto sent = send_line(verb, {}, false); !sent) return std::unexpected(std::move(sent.error()));
  return read_reply(io_deadline());
}

std::expected<FtpReply, FtpError> FtpClient::command(std::string_view verb, std::string_view argument) {
  if (auto sent = send_line(verb, argument, true); !sent) return std::unexpected(std::move(sent.error()));
  return read_reply(io_deadline());
}

std::expected<FtpReply, FtpError> FtpClient::expect(std::string_view verb, std::string_view argument,
                                                    int expected) {
  auto reply = command(verb, argument);
  if (!reply) return reply;
  // The exact code must match, not just its class, so a 202 to PROT fails just as a 500 does.
  if (reply->code != expected) return std::unexpected(FtpError::invalid_response(std::move(*reply)));
  return reply;
}

std::expected<FtpStream, FtpError> FtpClient::open_passive() {
  auto reply = command("PASV");
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A 227 whose text does not hold six valid numbers fails as InvalidAddress, carrying that text.
  if (reply->code != 227) return std::unexpected(FtpError::invalid_response(std::move(*reply)));
  const auto port = passive_port(reply->text);
  if (!port) return std::unexpected(FtpError::invalid_address(std::move(reply->text)));
  // Not the address of the reply: a server could otherwise point our upload
  // at any host (the "FTP bounce" family of problems), and one behind NAT
  // names an address we cannot reach.
  return FtpStream::connect_to(control_.peer(), *port, timeouts_.connect);
}

std::expected<void, FtpError> FtpClient::store(std::string_view verb, std::string_view name,
                                               const FtpByteReader& reader) {
  if (data_open_) return std::unexpected(FtpError::data_connection_open());
  if (!ftp_argument_is_safe(name)) return std::unexpected(FtpError::invalid_argument());
  // Closed clears the flag on every return below, success or error, so after a failed upload
  // another data command can run.
  data_open_ = true;
  struct Closed {
    bool& open;
    ~Closed() { open = false; }
  } closed{data_open_};

  // Opened before the verb is sent. Any error return from here on destroys `data` as it leaves
  // scope.
  auto data = open_passive();
  if (!data) return std::unexpected(std::move(data.error()));
  auto started = command(verb, name);
  if (!started) return std::unexpected(std::move(started.error()));
  // Only a preliminary 1xx reply (150, 125) starts the upload; a refusal such as 550, or a 2xx,
  // fails with that reply.
  if (started->kind() != 1) return std::unexpected(FtpError::invalid_response(std::move(*started)));
  // The server starts its side of the handshake after its 1xx reply
  // (RFC 4217 section 7); the session of the control connection is offered,
  // which servers may require to prove the data connection is ours.
  if (tls_) {
    if (auto secured = data->start_tls(*tls_, tls_host_, control_.session(), false, io_deadline());
        !secured) {
      return std::unexpected(std::move(secured.error()));
    }
  }
  // Each chunk is written before the next one is pulled, while its span is still valid. An empty
  // span ends the data; for an empty file the first call returns one, so nothing is written.
  for (;;) {
    auto chunk = reader();
    if (!chunk) return std::unexpected(FtpError::source_read(chunk.error().os_errno));
    if (chunk->empty()) break;
    if (auto sent = data->write_all(*chunk, io_deadline()); !sent)
      return std::unexpected(std::move(sent.error()));
  }
  // Ending the send side tells the server the data is complete; only then is the completion reply
  // read.
  if (auto ended = data->finish_sending(io_deadline()); !ended)
    return std::unexpected(std::move(ended.error()));
  auto done = read_reply(io_deadline());
  if (!done) return std::unexpected(std::move(done.error()));
  // A reply other than 2xx (451 or 552, for example) fails the upload even though every byte was
  // written.
  if (done->kind() != 2) return std::unexpected(FtpError::invalid_response(std::move(*done)));
  return {};
}

}  // namespace zyr::core::protocols
