#pragma once
// The agent receiver: a TCP listener on 0.0.0.0:<port> that accepts one
// pushed file per authenticated connection (the wire format is in frames.hpp,
// one connection's work in connection.hpp). Accepting is asynchronous; each
// connection runs on the blocking pool. Admission (admission.hpp) decides
// which accepted connections are served.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "agent_receiver/admission.hpp"
#include "agent_receiver/connection.hpp"
#include "agent_receiver/receiver_error.hpp"
#include "agent_receiver/token_registry.hpp"
#include "util/clock.hpp"
#include "util/receiver_port.hpp"
#include "util/runtime/runtime.hpp"

namespace zyr::agent_receiver {

// The log target of the three lines that say how the receiver ended.
inline constexpr const char* kReceiverEndLogTarget = "zyr_agent_cli";

struct ReceiverOptions {
  // Bound of every single read and write of a connection.
  std::chrono::milliseconds connection_timeout = kConnectionTimeout;
  // Bound of the whole first frame, from the accept on.
  std::chrono::milliseconds authentication_timeout = kAuthenticationTimeout;
  // The budgets of connections and the penalties of failing addresses.
  AdmissionOptions admission;
  // Period of the token clean-up; the first pass is one period after the start.
  std::chrono::nanoseconds cleanup_period = std::chrono::seconds(300);
  // Pause after an accept failure.
  std::chrono::nanoseconds accept_error_pause = std::chrono::seconds(1);
  // Its sleeps time the clean-up and the pause; its steady time the penalties.
  std::shared_ptr<const Clock> clock = runtime::system_clock();
  // Called with the port bound once the listener listens (a test binds port 0
  // and learns its port here).
  std::function<void(std::uint16_t port)> listening_for_testing;
};

struct AgentReceiver {
  TokenRegistry registry;
  std::uint16_t port = kDefaultReceiverPort;
  bool enabled = true;
  ReceiverOptions options;

  // Disabled (enabled is false), BindFailed (the listener cannot be set up)
  // or Io (it cannot be made non-blocking); while it listens it never
  // completes. An abort closes the listener and ends the clean-up task.
  runtime::Task<ReceiverError> start() const;
};

// The task of `start`: runs the receiver and logs how it ended: INFO "Agent
// receiver not started (disabled)", WARN "Agent receiver failed to bind on
// port {}: {}" or ERROR "Agent receiver error: {}".
runtime::Task<void> run_agent_receiver(TokenRegistry registry, std::uint16_t port, bool enabled,
                                       ReceiverOptions options = {});

// Every `period` on `clock`, for ever: removes the expired tokens.
runtime::Task<void> token_cleanup_task(TokenRegistry registry, std::chrono::nanoseconds period,
                                       std::shared_ptr<const Clock> clock);

}  // namespace zyr::agent_receiver
