#pragma once
// The typed command line: one variant per subcommand, one field per option,
// each field named by the argument id of its option and standing in the order of
// the options in the definition (definition.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace zyr::cli {

// The subcommands of `jobs`.
namespace job_command {

struct Create {
  std::optional<std::string> name;
  std::string source;
  std::string destination;
  std::string protocol;  // "local" unless given
  std::string schedule;
  bool enabled = false;
  std::int32_t max_retries = 3;
  std::int64_t retry_backoff_ms = 1000;
  std::optional<std::string> encryption;
  std::string compression;  // "none" unless given
  std::optional<std::filesystem::path> config;
  bool operator==(const Create&) const = default;
};

struct List {
  std::optional<std::filesystem::path> config;
  bool enabled = false;
  bool operator==(const List&) const = default;
};

// delete, enable, disable and run-now share one shape.
struct ById {
  std::string id;
  std::optional<std::filesystem::path> config;
  bool operator==(const ById&) const = default;
};
struct Delete : ById {};
struct Enable : ById {};
struct Disable : ById {};
struct RunNow : ById {};

}  // namespace job_command

using JobCommands = std::variant<job_command::Create, job_command::List, job_command::Delete,
                                 job_command::Enable, job_command::Disable, job_command::RunNow>;

// The subcommands of `service`.
namespace service_command {

struct Install {
  bool user = false;
  std::optional<std::filesystem::path> binary_path;
  std::optional<std::filesystem::path> config_path;
  std::optional<std::string> description;
  bool operator==(const Install&) const = default;
};

struct Uninstall {
  bool user = false;
  bool operator==(const Uninstall&) const = default;
};

struct Status {
  bool user = false;
  bool operator==(const Status&) const = default;
};

}  // namespace service_command

using ServiceCommands =
    std::variant<service_command::Install, service_command::Uninstall, service_command::Status>;

// The top-level subcommands, in the order of the top-level help.
namespace command {

struct Start {
  std::optional<std::filesystem::path> config;
  std::optional<std::string> dashboard_url;
  bool daemon = false;
  bool operator==(const Start&) const = default;
};

struct Stop {
  std::optional<std::filesystem::path> pid_file;
  bool operator==(const Stop&) const = default;
};

struct Status {
  std::optional<std::filesystem::path> config;
  bool operator==(const Status&) const = default;
};

struct ListTransfers {
  std::optional<std::filesystem::path> config;
  std::uint64_t limit = 20;
  bool operator==(const ListTransfers&) const = default;
};

struct Configure {
  std::optional<std::string> dashboard_url;
  std::optional<std::string> api_key;
  std::optional<bool> enable_telemetry;
  std::optional<std::filesystem::path> config;
  bool operator==(const Configure&) const = default;
};

struct Jobs {
  JobCommands command;
  bool operator==(const Jobs&) const = default;
};

struct DeadLetters {
  std::optional<std::filesystem::path> config;
  bool operator==(const DeadLetters&) const = default;
};

struct Retry {
  std::string transfer_id;
  std::optional<std::filesystem::path> config;
  bool operator==(const Retry&) const = default;
};

struct Service {
  ServiceCommands command;
  bool operator==(const Service&) const = default;
};

}  // namespace command

using Commands =
    std::variant<command::Start, command::Stop, command::Status, command::ListTransfers, command::Configure,
                 command::Jobs, command::DeadLetters, command::Retry, command::Service>;

// The whole parsed command line; a run without a subcommand never produces one.
struct Cli {
  Commands command;
  bool operator==(const Cli&) const = default;
};

}  // namespace zyr::cli
