// Driver for bench/run.sh and bench/small_files_bench.sh: runs one local copy
// through LocalHandler, one verified bridge copy through BridgeHandler, one
// file_sha256_hex, or COUNT replacements of one file by 4 KiB through the file
// layer (files::replace_file), so that the script can time it and read its
// peak memory beside cp, sha256sum and openssl.
//
// Usage: zyr_local_copy_bench copy <source> <destination>
//        zyr_local_copy_bench bridge <source> <destination>
//        zyr_local_copy_bench sha256 <path>
//        zyr_local_copy_bench replace <destination> <count>

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/protocols/bridge.hpp"
#include "core/protocols/handler.hpp"
#include "core/protocols/local.hpp"
#include "util/replace_file.hpp"
#include "util/runtime/runtime.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: zyr_local_copy_bench copy|bridge <source> <destination> | sha256 <path>\n"
      "       zyr_local_copy_bench replace <destination> <count>\n",
      stderr);
  return 2;
}

int copy(const zyr::core::protocols::ProtocolHandler& handler, const std::string& source,
         const std::string& destination) {
  zyr::runtime::Runtime runtime(1);
  const auto result = runtime.block_on(handler.transfer(source, destination, {}, nullptr));
  if (!result) {
    fmt::print(stderr, "{}\n", result.error().display());
    return 1;
  }
  return 0;
}

int sha256(const std::string& path) {
  const auto digest = zyr::core::protocols::file_sha256_hex(path);
  if (!digest) {
    fmt::print(stderr, "{}\n", digest.error().display());
    return 1;
  }
  fmt::print("{}  {}\n", *digest, path);
  return 0;
}

int replace(const std::string& destination, unsigned long count) {
  const std::string content(4096, 'x');
  for (unsigned long i = 0; i < count; ++i) {
    if (const auto replaced = zyr::files::replace_file(destination, content, {}); !replaced) {
      fmt::print(stderr, "{}\n", replaced.error().display());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  if (mode == "copy" && argc == 4) return copy(zyr::core::protocols::LocalHandler(), argv[2], argv[3]);
  if (mode == "bridge" && argc == 4) {
    // The defaults of a bridge job: 64 KiB reads, verification on.
    zyr::core::protocols::BridgeConfig config;
    config.source.protocol = "local";
    config.destination.protocol = "local";
    return copy(zyr::core::protocols::BridgeHandler(config), argv[2], argv[3]);
  }
  if (mode == "sha256" && argc == 3) return sha256(argv[2]);
  if (mode == "replace" && argc == 4) return replace(argv[2], std::stoul(argv[3]));
  return usage();
}
