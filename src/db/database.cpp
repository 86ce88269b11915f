#include "db/database.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/migrations.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/out_of_memory.hpp"
#include "util/text.hpp"

namespace zyr::db {
namespace {

constexpr std::string_view kTarget = "zyr_agent::db";

// The library runs in multi-thread mode: a connection belongs to one thread at
// a time, so it needs no mutex of its own.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

}  // namespace

std::expected<Connection, Error> connect(const std::string& filename) {
  auto connection = Connection::open(filename, kOpenFlags);
  if (!connection) return connection;
  if (auto set = connection->set_busy_timeout(kBusyTimeout); !set)
    return std::unexpected(std::move(set.error()));
  if (auto set = connection->enable_foreign_keys(); !set) return std::unexpected(std::move(set.error()));
  return connection;
}

std::expected<Connection, std::string> open_database(const std::filesystem::path& path) {
  return or_out_of_memory(
      [&]() -> std::expected<Connection, std::string> {
        if (const auto parent = path.parent_path(); !parent.empty()) {
          std::error_code ec;
          std::filesystem::create_directories(parent, ec);
          if (ec)
            return std::unexpected(fmt::format("Failed to create database directory: {}", os_error_text(ec)));
        }
        log::info(kTarget, "Opening database connection at {}", text::quote_debug(path.string()));
        auto connection = connect(path.string());
        if (!connection) {
          return std::unexpected(
              fmt::format("Failed to open database connection: {}", connection.error().display()));
        }
        // On failure the connection closes when it goes out of scope here.
        if (auto migrated = run_migrations(*connection); !migrated) {
          return std::unexpected(fmt::format("Failed to run migrations: {}", migrated.error().display()));
        }
        return std::move(*connection);
      },
      [] { return std::unexpected(out_of_memory_error().display()); });
}

}  // namespace zyr::db
