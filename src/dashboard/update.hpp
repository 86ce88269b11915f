#pragma once
// Update checks: the agent tells its operator through the log when a newer
// version has been published. One check is a GET of the release-information
// document (no API key, no body, a 10-second limit for the whole exchange),
// whose `version` is compared with the agent's own by Semantic Versioning
// precedence, build metadata breaking a tie. Nothing is downloaded or
// installed, and no outcome changes what the agent does: every outcome is one
// log line with target zyr_agent_cli.

#include <chrono>
#include <memory>
#include <string>

#include "net/http.hpp"
#include "util/clock.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::dashboard {

// The limit of one release-information request, from name resolution to the
// last byte of the body.
inline constexpr std::chrono::seconds kUpdateCheckTimeout{10};

// Runs one check against `url` and logs its outcome:
// INFO "Update available: v{} (current: v{})" or INFO "Agent is up-to-date
// (v{})", both with canonical versions; WARN "Update check failed (network
// error): {}" (no answer), "Update check failed: server returned {}" (a status
// outside 200-299, as code and reason phrase), "Update check failed (invalid
// response): {}" (the body cannot be read or is no ReleaseInfo), "Failed to
// parse local version '{}': {}" or "Failed to parse remote version '{}': {}".
// Suspends; an abort drops the request. `timeout` is kUpdateCheckTimeout
// outside tests.
runtime::Task<void> check_for_update(std::string current_version, net::HttpClient client, std::string url,
                                     std::chrono::milliseconds timeout = kUpdateCheckTimeout);

// The start-up task body: one check at once, then the task ends.
runtime::Task<void> run_startup_update_check(std::string current_version, net::HttpClient client,
                                             std::string url);

// The periodic task body: a timer on the fixed grid start + k × period whose
// first tick (at once) checks nothing; one check at every later tick. The
// time a check takes does not push the next tick back. Never returns: it ends
// when aborted. The timer reads and sleeps on `clock`.
runtime::Task<void> run_periodic_update_check(net::HttpClient client, std::string current_version,
                                              std::chrono::nanoseconds period, std::string url,
                                              std::shared_ptr<const Clock> clock = runtime::system_clock());

}  // namespace zyr::dashboard
