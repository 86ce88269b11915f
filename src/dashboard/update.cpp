/*
 * Runs the agent's update checks. check_for_update sends one GET with the given timeout, reads the
 * body and parses the release information. It then parses the local and published versions and
 * logs whether the published one is newer; each failure logs one warning and ends the check early.
 * The start-up body awaits a single check. The periodic body waits on an interval and runs a check
 * after each tick but the first.
 */
#include "dashboard/update.hpp"

#include <utility>

#include "dashboard/release_info.hpp"
#include "util/log.hpp"
#include "util/semver.hpp"

namespace zyr::dashboard {
namespace {

constexpr std::string_view kLogTarget = "zyr_agent_cli";

}  // namespace

runtime::Task<void> check_for_update(std::string current_version, net::HttpClient client, std::string url,
                                     std::chrono::milliseconds timeout) {
  net::HttpRequest request;
  request.method = net::HttpMethod::Get;
  request.url = std::move(url);
  request.timeout = timeout;

  // Only a transport failure lands here; an HTTP error status still arrives as a response and is
  // judged next.
  auto response = co_await client.send(std::move(request));
  if (!response) {
    log::warn(kLogTarget, "Update check failed (network error): {}", response.error().display());
    co_return;
  }
  if (!response->is_success()) {
    log::warn(kLogTarget, "Update check failed: server returned {}", net::status_text(response->status()));
    co_return;
  }
  auto body = co_await response->read_body();
  if (!body) {
    log::warn(kLogTarget, "Update check failed (invalid response): {}", body.error().display());
    co_return;
  }
  auto info = release_info_from_json(*body);
  if (!info) {
    log::warn(kLogTarget, "Update check failed (invalid response): {}", info.error().display());
    co_return;
  }

  // The local version is parsed only after a successful fetch, so a malformed local version is
  // reported only when the server answered.
  auto current = semver::parse(current_version);
  if (!current) {
    log::warn(kLogTarget, "Failed to parse local version '{}': {}", current_version, current.error());
    co_return;
  }
  auto published = semver::parse(info->version);
  if (!published) {
    log::warn(kLogTarget, "Failed to parse remote version '{}': {}", info->version, published.error());
    co_return;
  }

  // Strictly greater only: published 1.2.0 against current 1.3.0, or an equal version, logs
  // up-to-date.
  if (semver::compare(*published, *current) > 0) {
    log::info(kLogTarget, "Update available: v{} (current: v{})", semver::to_string(*published),
              semver::to_string(*current));
  } else {
    log::info(kLogTarget, "Agent is up-to-date (v{})", semver::to_string(*current));
  }
}

runtime::Task<void> run_startup_update_check(std::string current_version, net::HttpClient client,
                                             std::string url) {
  co_await check_for_update(std::move(current_version), std::move(client), std::move(url));
}

runtime::Task<void> run_periodic_update_check(net::HttpClient client, std::string current_version,
                                              std::chrono::nanoseconds period, std::string url,
                                              std::shared_ptr<const Clock> clock) {
  // The grid starts now; its first point is now too and is only consumed:
  // the start-up check has already run by the time this task would repeat it.
  runtime::Interval interval(period, runtime::Interval::FirstTick::Now, std::move(clock));
  co_await interval.tick();
  for (;;) {
    co_await interval.tick();
    // Passed as copies, because the loop reuses the version, client and url at every tick.
    co_await check_for_update(current_version, client, url);
  }
}

}  // namespace zyr::dashboard
