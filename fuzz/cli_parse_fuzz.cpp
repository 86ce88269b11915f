// libFuzzer entry for the command-line parser: the input, cut at NUL bytes,
// is the argument vector after the program path (arguments are bytes, as the
// kernel passes them). Any vector must give a command or an exit with a text
// and status 0 (help) or 2 (help on error, or an error).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parse_cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"zyr-agent-cli"};
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  const auto cli = zyr::cli::parse_cli(std::move(args));
  if (!cli) {
    if (cli.error().text.empty() || (cli.error().status != 0 && cli.error().status != 2)) __builtin_trap();
  }
  return 0;
}
