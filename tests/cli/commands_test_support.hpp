#pragma once
// Shared by the tests of the jobs, transfer and stop commands: an agent home
// with a configuration, its database opened by the test, and line helpers.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_binary.hpp"
#include "db/database.hpp"
#include "support/store_folder.hpp"
#include "support/temp_dir.hpp"

namespace zyr::cli::testing {

inline constexpr const char* kApiKey = "zyrpk_abcdefghijklmnop";

struct DashboardSettings {
  std::string url;
  std::optional<std::string> api_key = std::string(kApiKey);
  std::optional<std::string> agent_id;
};

// An agent home whose default configuration has a usable key and, when given,
// the dashboard settings. Log lines are off so standard output holds only the
// command's own lines.
inline void write_agent_config(AgentBinary& agent, const std::optional<DashboardSettings>& dashboard = {}) {
  std::string toml = "app_version = \"0.6.1\"\n";
  if (dashboard) {
    toml += "dashboard_url = \"" + dashboard->url + "\"\n";
    if (dashboard->api_key) toml += "api_key = \"" + *dashboard->api_key + "\"\n";
    if (dashboard->agent_id) toml += "agent_id = \"" + *dashboard->agent_id + "\"\n";
  } else {
    toml += std::string("api_key = \"") + kApiKey + "\"\n";
  }
  std::filesystem::create_directories(agent.default_config().parent_path());
  zyr::testing::write_file(agent.default_config(), toml);
  agent.set_env("ZYR_LOG=off");
}

inline std::filesystem::path agent_database(const AgentBinary& agent) {
  return agent.home() / ".local" / "share" / "zyr-agent" / "agent.db";
}

// The agent's database, created and migrated when missing.
inline db::Connection open_agent_db(const AgentBinary& agent) {
  auto connection = zyr::testing::open_database_at(agent_database(agent));
  EXPECT_TRUE(connection.has_value()) << connection.error();
  if (!connection) throw std::runtime_error("database");
  return std::move(*connection);
}

inline void exec_sql(db::Connection& connection, const std::string& sql) {
  auto done = connection.exec(sql);
  ASSERT_TRUE(done.has_value()) << done.error().message << "\n" << sql;
}

// The rows of a query, each column read as text ("NULL" for a null).
inline std::vector<std::vector<std::string>> query_rows(db::Connection& connection, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  if (!statement) return rows;
  while (true) {
    auto step = statement->step();
    EXPECT_TRUE(step.has_value()) << sql;
    if (!step || *step == db::StepResult::Done) break;
    std::vector<std::string> row;
    for (int i = 0; i < statement->column_count(); ++i) {
      switch (statement->column_type(i)) {
        case db::ValueType::Null:
          row.emplace_back("NULL");
          break;
        case db::ValueType::Integer:
          row.push_back(std::to_string(*statement->read_i64(i)));
          break;
        default:
          row.push_back(statement->read_text(i).value_or("?"));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Creates a oneshot job without retries from `source` to `destination` and
// returns its id ("" when it was not created).
inline std::string create_job(AgentBinary& agent, const std::filesystem::path& source,
                              const std::filesystem::path& destination,
                              const std::string& protocol = "local") {
  auto run = agent.run({"jobs", "create", "-s", source.string(), "-d", destination.string(), "-p", protocol,
                        "--schedule", "oneshot", "--max-retries", "0", "--retry-backoff-ms", "0"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  auto db = open_agent_db(agent);
  const auto ids = query_rows(db, "SELECT id FROM jobs ORDER BY rowid DESC LIMIT 1");
  return ids.size() == 1 ? ids[0][0] : std::string();
}

// The lines of `text`, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace zyr::cli::testing
