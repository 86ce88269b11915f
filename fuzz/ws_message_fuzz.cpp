// libFuzzer entry for the job channel's message reader, which reads what the
// dashboard sends over the WebSocket. Any input must fail with an error or
// give a message; a text that is read as a message is also valid JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/reader.hpp"
#include "ws_client/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = zyr::ws_client::ws_server_message_from_text(text);
  if (message && !zyr::json::parse(text)) __builtin_trap();
  if (!message && !message.error().position()) __builtin_trap();
  return 0;
}
