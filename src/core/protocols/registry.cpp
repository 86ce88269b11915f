#include <fmt/format.h>

#include "core/protocols/handler.hpp"
#include "core/protocols/local.hpp"

namespace zyr::core::protocols {
namespace {

// Protocols that have no handler made by name: the text tells the caller which
// constructor would serve it.
struct NeedsConfiguration {
  std::string_view protocol;
  std::string_view message;
};

constexpr NeedsConfiguration kNeedsConfiguration[] = {
    {"s3", "S3 handler requires configuration. Use get_s3_handler() instead."},
    {"gcs", "GCS handler requires configuration. Use get_gcs_handler() instead."},
    {"azure", "Azure handler requires configuration. Use get_azure_handler() instead."},
    {"bridge", "Bridge handler requires configuration. Use get_bridge_handler() instead."},
    {"glacier", "Glacier handler requires configuration. Use get_glacier_handler() instead."},
};

}  // namespace

std::expected<std::unique_ptr<ProtocolHandler>, TransferError> get_handler(std::string_view protocol) {
  if (protocol == "file" || protocol == "local") return std::make_unique<LocalHandler>();
  for (const auto& entry : kNeedsConfiguration) {
    if (protocol == entry.protocol)
      return std::unexpected(TransferError::transfer_failed(std::string(entry.message)));
  }
  return std::unexpected(TransferError::transfer_failed(fmt::format("Unsupported protocol: {}", protocol)));
}

}  // namespace zyr::core::protocols
