/*
 * Turns a protocol name into an owned ProtocolHandler. get_handler builds only the local handler
 * by name and refuses every other name with a TransferFailed text. make_handler first builds a
 * config record from a HandlerRequest for "bridge", "sftp", "ftp" and "ftps". Every other name,
 * and SFTP or FTP without a host or user name, falls back to get_handler. Its refusal is then
 * wrapped into a text for people. The typed get_*_handler constructors just move the record into
 * the new handler.
 */
#include "core/protocols/registry.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/protocols/bridge.hpp"
#include "core/protocols/ftp.hpp"
#include "core/protocols/local.hpp"
#include "core/protocols/sftp.hpp"
#include "core/protocols/sftp_known_hosts.hpp"

namespace zyr::core::protocols {
namespace {

// Protocols that have no handler made by name: the text tells the caller which
// constructor would serve it.
struct NeedsConfiguration {
  std::string_view protocol;
  std::string_view message;
};

// Searched in order by exact comparison only after "file" and "local" failed to match; an entry
// only chooses the refusal text and never builds a handler.
constexpr NeedsConfiguration kNeedsConfiguration[] = {
    {"s3", "S3 handler requires configuration. Use get_s3_handler() instead."},
    {"gcs", "GCS handler requires configuration. Use get_gcs_handler() instead."},
    {"azure", "Azure handler requires configuration. Use get_azure_handler() instead."},
    {"bridge", "Bridge handler requires configuration. Use get_bridge_handler() instead."},
    {"glacier", "Glacier handler requires configuration. Use get_glacier_handler() instead."},
};

// The request's host names the source endpoint's protocol, not a machine, and defaults to "local";
// for example host "sftp" and source "/a" give a source endpoint of protocol "sftp" at path "/a".
// The port is not used, and the destination is always local.
BridgeConfig bridge_config(const HandlerRequest& request) {
  BridgeConfig config;
  config.buffer_size = kDefaultBridgeBufferBytes;
  config.verify = true;
  config.source.protocol = request.host.value_or("local");
  config.source.path = request.source;
  config.source.username = request.username;
  config.source.password = request.password;
  config.source.private_key_path = request.private_key_path;
  config.destination.protocol = "local";
  config.destination.path = request.destination;
  return config;
}

// Dereferences host and username unchecked: callers must first make sure both are present, as
// make_handler does before it calls this.
SftpConfig sftp_config(const HandlerRequest& request) {
  SftpConfig config;
  config.host = *request.host;
  config.username = *request.username;
  config.password = request.password;
  config.private_key_path = request.private_key_path;
  config.port = request.port.value_or(22);
  config.known_hosts_path = sftp::known_hosts_path();
  return config;
}

// Same precondition as sftp_config; private_key_path is not carried, and use_tls comes from the
// caller's choice of name.
FtpConfig ftp_config(const HandlerRequest& request, bool use_tls) {
  FtpConfig config;
  config.host = *request.host;
  config.username = *request.username;
  config.password = request.password;
  config.port = request.port.value_or(21);
  config.use_tls = use_tls;
  return config;
}

}  // namespace

std::expected<std::unique_ptr<ProtocolHandler>, TransferError> get_handler(std::string_view protocol) {
  // Exact comparison: "File" or " local" falls through and ends as "Unsupported protocol: …".
  if (protocol == "file" || protocol == "local") return std::make_unique<LocalHandler>();
  for (const auto& entry : kNeedsConfiguration) {
    if (protocol == entry.protocol)
      return std::unexpected(TransferError::transfer_failed(std::string(entry.message)));
  }
  return std::unexpected(TransferError::transfer_failed(fmt::format("Unsupported protocol: {}", protocol)));
}

std::unique_ptr<ProtocolHandler> get_ftp_handler(FtpConfig config) {
  return std::make_unique<FtpHandler>(std::move(config));
}

std::unique_ptr<ProtocolHandler> get_sftp_handler(SftpConfig config) {
  return std::make_unique<SftpHandler>(std::move(config));
}

std::unique_ptr<ProtocolHandler> get_bridge_handler(BridgeConfig config) {
  return std::make_unique<BridgeHandler>(std::move(config));
}

std::expected<std::unique_ptr<ProtocolHandler>, std::string> make_handler(std::string_view protocol,
                                                                          const HandlerRequest& request) {
  if (protocol == "bridge") return get_bridge_handler(bridge_config(request));

  const bool sftp = protocol == "sftp";
  const bool ftp = protocol == "ftp" || protocol == "ftps";
  // With the get_handler shown, this path yields a refusal, e.g. "sftp" without a user gives "SFTP
  // protocol requires host and username credentials: " followed by the display of "Unsupported
  // protocol: sftp".
  if ((sftp || ftp) && (!request.host || !request.username)) {
    // Without credentials the name goes to get_handler, which refuses it.
    auto by_name = get_handler(protocol);
    if (by_name) return std::move(*by_name);
    const std::string cause = by_name.error().display();
    if (sftp)
      return std::unexpected(fmt::format("SFTP protocol requires host and username credentials: {}", cause));
    return std::unexpected(fmt::format("FTP protocol requires host and username credentials: {}", cause));
  }
  // Reached only with host and username present, so the dereferences in both config builders hold.
  if (sftp) return get_sftp_handler(sftp_config(request));
  if (ftp) return get_ftp_handler(ftp_config(request, protocol == "ftps"));

  // Every remaining name, e.g. "local" gives a LocalHandler, while "s3" gives "Failed to get
  // protocol handler: " around the configuration text.
  auto by_name = get_handler(protocol);
  if (!by_name)
    return std::unexpected(fmt::format("Failed to get protocol handler: {}", by_name.error().display()));
  return std::move(*by_name);
}

}  // namespace zyr::core::protocols
