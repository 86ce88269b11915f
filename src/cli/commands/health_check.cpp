#include "cli/commands/health_check.hpp"

#include <chrono>
#include <utility>

#include "net/http.hpp"

namespace zyr::cli {

runtime::Task<std::expected<void, std::string>> check_dashboard_health(std::string url) {
  net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(5);
  auto client = net::HttpClient::create(std::move(options));
  if (!client) co_return std::unexpected("Failed to create HTTP client: " + client.error().display());

  // Only the health check trims the configured URL; the URL is saved as typed.
  while (url.ends_with('/')) url.pop_back();
  net::HttpRequest request;
  request.method = net::HttpMethod::Get;
  request.url = url + "/api/health";
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected("Failed to connect to dashboard: " + response.error().display());

  // The body is never read: only the status counts, and dropping the response
  // closes the connection. A 3xx is not followed and counts as reachable.
  const unsigned status = response->status();
  if (status >= 200 && status <= 399) co_return std::expected<void, std::string>{};
  co_return std::unexpected("Dashboard returned unexpected status: " + net::status_text(status));
}

}  // namespace zyr::cli
