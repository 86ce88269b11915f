// DashboardClient: construction, the gate and the shared send-and-retry step.

#include "dashboard/client.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace zyr::dashboard {
namespace {

using namespace std::chrono_literals;

// Counts the first send too. With kFirstDelay doubling, the pauses are 1 s and then 2 s, so the
// third failure is returned about 3 s after the first.
constexpr unsigned kMaxAttempts = 3;
constexpr std::chrono::milliseconds kFirstDelay = 1s;

// The short form of a pause: "1s", "2s"; "1500ms" when not whole seconds.
std::string short_duration(std::chrono::milliseconds delay) {
  // Example: 2000 ms gives "2s" and 1500 ms gives "1500ms".
  if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
  return fmt::format("{}ms", delay.count());
}

}  // namespace

std::expected<DashboardClient, std::string> DashboardClient::create(DashboardClientConfig config,
                                                                    DashboardClientSeams seams) {
  // The mTLS branch returns here, so the INFO line and the HTTP client below belong only to the
  // plain branch.
  if (config.use_mtls) return create_with_mtls(std::move(config), std::move(seams));
  log::info(kClientLogTarget, "Creating HTTP client without mTLS");
  net::HttpClientOptions options;
  // The attempt timeout comes from the seams, never from config.request_timeout_secs.
  options.timeout = seams.request_timeout;
  auto http = net::HttpClient::create(std::move(options));
  if (!http) return std::unexpected(fmt::format("Failed to build HTTP client: {}", http.error().display()));
  return DashboardClient(std::move(config), std::move(seams), std::move(*http));
}

// Qualified for rvalues: the client is moved out, so call this on a temporary or after std::move.
DashboardClient DashboardClient::with_agent_id(std::string agent_id) && {
  agent_id_ = std::move(agent_id);
  return std::move(*this);
}

bool DashboardClient::has_api_key() const {
  return config_.api_key && !config_.api_key->empty();
}

bool DashboardClient::gate_open() const {
  return has_api_key() && config_.client_enabled;
}

net::HttpRequest DashboardClient::api_request(net::HttpMethod method, std::string_view path) const {
  net::HttpRequest request;
  request.method = method;
  request.url = config_.base_url + std::string(path);
  // value_or keeps the header present even without a key. The API methods test the gate first, so
  // they never send a request without a key.
  request.headers.push_back({"X-API-Key", config_.api_key.value_or("")});
  return request;
}

runtime::Task<std::expected<net::HttpResponse, net::HttpError>> DashboardClient::send_with_retry(
    net::HttpRequest request) const {
  std::chrono::milliseconds delay = kFirstDelay;
  // attempt starts at 1 so the log shows "1/3" and "2/3". The loop ends only through co_return.
  for (unsigned attempt = 1;; ++attempt) {
    auto response = co_await http_.send(request);
    // Any response whose head arrives ends the retries, 4xx and 5xx included. Only transport
    // errors are retried.
    if (response || attempt == kMaxAttempts) co_return std::move(response);
    log::warn(kClientLogTarget, "Request failed (attempt {}/{}), retrying in {}: {}", attempt, kMaxAttempts,
              short_duration(delay), response.error().display());
    co_await seams_.clock->sleep_for(delay);
    // Doubling gives 1 s before attempt 2 and 2 s before attempt 3. The value after that is never
    // used.
    delay *= 2;
  }
}

}  // namespace zyr::dashboard
