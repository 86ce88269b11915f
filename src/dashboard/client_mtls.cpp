// DashboardClient's client-certificate branch: the HTTP client's TLS context
// presents the certificate of the configuration folder, trusts its CA chain
// and, when the host has a pinning file, enforces the pins.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crypto/client_certificates.hpp"
#include "crypto/client_identity.hpp"
#include "crypto/pinning.hpp"
#include "dashboard/client.hpp"
#include "util/log.hpp"

namespace zyr::dashboard {
namespace {

// The host that names the pinning file: the base URL without its scheme, up
// to the first "/"; a port stays part of it.
std::string pinning_host(std::string_view base_url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (base_url.starts_with(scheme)) {
      base_url.remove_prefix(scheme.size());
      break;
    }
  }
  return std::string(base_url.substr(0, base_url.find('/')));
}

// What the TLS context hook learnt, read once the HTTP client is built. The
// hook is kept by the client, so it holds this by shared ownership.
struct ContextSetup {
  crypto::ClientIdentity identity;
  std::vector<std::string> ca_certs;
  std::optional<std::string> pinning_host;  // absent: pinning off
  bool ran = false;
  std::optional<std::string> failure;
};

std::expected<void, std::string> set_up_context(ContextSetup& setup, ssl_ctx_st& context) {
  setup.ran = true;
  if (auto applied = setup.identity.apply(context, setup.ca_certs); !applied) return applied;
  if (!setup.pinning_host) return {};
  const std::string& host = *setup.pinning_host;
  auto pins = crypto::load_pinning_config(host);
  if (!pins) {
    log::info(kClientLogTarget, "No pinning config found for {}, skipping certificate pinning", host);
    return {};
  }
  if (auto installed = crypto::install_pinning(context, {host, std::move(*pins)}); !installed)
    return installed;
  log::info(kClientLogTarget, "Certificate pinning enabled for mTLS connection to {}", host);
  return {};
}

}  // namespace

std::expected<DashboardClient, std::string> DashboardClient::create_with_mtls(DashboardClientConfig config,
                                                                              DashboardClientSeams seams) {
  std::string host = pinning_host(config.base_url);
  auto files = crypto::load_client_certificates();
  if (!files)
    return std::unexpected(fmt::format("mTLS requested but failed to load certificate: {}", files.error()));
  log::info(kClientLogTarget, "Creating HTTP client with mTLS support");
  auto identity = crypto::ClientIdentity::parse(*files);
  if (!identity) return std::unexpected(std::move(identity.error()));

  auto setup = std::make_shared<ContextSetup>(
      ContextSetup{std::move(*identity), std::move(files->ca_certs), std::nullopt, false, std::nullopt});
  if (config.use_pinning) setup->pinning_host = std::move(host);
  net::HttpClientOptions options;
  options.timeout = seams.request_timeout;
  options.tls_context_hook = [setup](ssl_ctx_st& context) -> std::expected<void, std::string> {
    auto done = set_up_context(*setup, context);
    if (!done) setup->failure = done.error();
    return done;
  };
  auto http = net::HttpClient::create(std::move(options));
  if (!http) {
    if (setup->failure) return std::unexpected(std::move(*setup->failure));
    if (!setup->ran)
      return std::unexpected(fmt::format("Failed to create SSL connector: {}", http.error().display()));
    return std::unexpected(fmt::format("Failed to build HTTP client with mTLS: {}", http.error().display()));
  }
  return DashboardClient(std::move(config), std::move(seams), std::move(*http));
}

}  // namespace zyr::dashboard
