/*
 * Turns the matcher's ArgMatches into the typed Cli. The chosen subcommand names are walked by
 * fill_commands and, for jobs and service, by a nested fill on the remaining names, while one
 * FieldReader pulls each field's value by argument id. A missing required value does not stop the
 * fill; it is recorded and reported by fill_cli only after the subcommand names have been
 * resolved. parse_cli runs matching, then filling, passing matcher exits through and rendering
 * fill errors as exit code 2 on stderr.
 */
#include "cli/parse_cli.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "cli/definition.hpp"
#include "cli/help.hpp"

namespace zyr::cli {
namespace {

using Path = std::filesystem::path;

// Reads fields by argument id; the first required field without a value is
// remembered and fails the fill.
class FieldReader {
 public:
  explicit FieldReader(const ArgMatches& matches) : matches_(matches) {}

  // A value that is absent, or held as an alternative other than T, reads as nullopt; optional
  // never records anything.
  template <typename T>
  std::optional<T> optional(std::string_view id) const {
    const auto found = matches_.values.find(id);
    if (found == matches_.values.end()) return std::nullopt;
    const T* value = std::get_if<T>(&found->second);
    if (value == nullptr) return std::nullopt;
    return *value;
  }

  // Only the first missing id is kept, and T{} is returned so the caller can keep filling; the
  // result is discarded once missing() is set.
  template <typename T>
  T required(std::string_view id) {
    std::optional<T> value = optional<T>(id);
    if (value) return std::move(*value);
    if (!missing_) missing_ = std::string(id);
    return T{};
  }

  const std::optional<std::string>& missing() const { return missing_; }

 private:
  const ArgMatches& matches_;
  std::optional<std::string> missing_;
};

using Names = std::span<const std::string>;

std::unexpected<std::string> no_subcommand() {
  return std::unexpected(std::string("a subcommand is required but one was not provided"));
}

std::unexpected<std::string> unknown_subcommand(std::string_view name) {
  return std::unexpected(fmt::format("the subcommand '{}' wasn't recognized", name));
}

job_command::ById by_id(FieldReader& f) {
  job_command::ById fields;
  fields.id = f.required<std::string>("id");
  fields.config = f.optional<Path>("config");
  return fields;
}

// `names` starts with the name after "jobs"; the strings compared here must match the names in
// build_job_subcommands, or the command is reported as not recognized.
std::expected<JobCommands, std::string> fill_jobs(Names names, FieldReader& f) {
  if (names.empty()) return no_subcommand();
  const std::string& name = names.front();
  if (name == "create") {
    job_command::Create create;
    create.name = f.optional<std::string>("name");
    create.source = f.required<std::string>("source");
    create.destination = f.required<std::string>("destination");
    // Read as required because the definition gives protocol a default, which must reach the
    // matches as a value.
    create.protocol = f.required<std::string>("protocol");
    create.schedule = f.required<std::string>("schedule");
    // A flag is read as a bool that must be present; with no bool under its id the fill fails as a
    // missing argument.
    create.enabled = f.required<bool>("enabled");
    create.max_retries = f.required<std::int32_t>("max_retries");
    create.retry_backoff_ms = f.required<std::int64_t>("retry_backoff_ms");
    create.encryption = f.optional<std::string>("encryption");
    create.compression = f.required<std::string>("compression");
    create.config = f.optional<Path>("config");
    return create;
  }
  if (name == "list") {
    job_command::List list;
    list.config = f.optional<Path>("config");
    list.enabled = f.required<bool>("enabled");
    return list;
  }
  // The four by-id commands share one reader and differ only in the variant alternative they
  // produce.
  if (name == "delete") return job_command::Delete{by_id(f)};
  if (name == "enable") return job_command::Enable{by_id(f)};
  if (name == "disable") return job_command::Disable{by_id(f)};
  if (name == "run-now") return job_command::RunNow{by_id(f)};
  return unknown_subcommand(name);
}

std::expected<ServiceCommands, std::string> fill_service(Names names, FieldReader& f) {
  if (names.empty()) return no_subcommand();
  const std::string& name = names.front();
  if (name == "install") {
    service_command::Install install;
    install.user = f.required<bool>("user");
    install.binary_path = f.optional<Path>("binary_path");
    install.config_path = f.optional<Path>("config_path");
    install.description = f.optional<std::string>("description");
    return install;
  }
  if (name == "uninstall") return service_command::Uninstall{f.required<bool>("user")};
  if (name == "status") return service_command::Status{f.required<bool>("user")};
  return unknown_subcommand(name);
}

std::expected<Commands, std::string> fill_commands(Names names, FieldReader& f) {
  if (names.empty()) return no_subcommand();
  const std::string& name = names.front();
  if (name == "start") {
    command::Start start;
    start.config = f.optional<Path>("config");
    start.dashboard_url = f.optional<std::string>("dashboard_url");
    start.daemon = f.required<bool>("daemon");
    return start;
  }
  if (name == "stop") return command::Stop{f.optional<Path>("pid_file")};
  if (name == "status") return command::Status{f.optional<Path>("config")};
  if (name == "list-transfers") {
    command::ListTransfers list;
    list.config = f.optional<Path>("config");
    list.limit = f.required<std::uint64_t>("limit");
    return list;
  }
  if (name == "configure") {
    command::Configure configure;
    configure.dashboard_url = f.optional<std::string>("dashboard_url");
    configure.api_key = f.optional<std::string>("api_key");
    configure.enable_telemetry = f.optional<bool>("enable_telemetry");
    configure.config = f.optional<Path>("config");
    return configure;
  }
  if (name == "jobs") {
    // The nested fill sees only the names after "jobs"; its error text is passed on unchanged.
    auto jobs = fill_jobs(names.subspan(1), f);
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    return command::Jobs{std::move(*jobs)};
  }
  if (name == "dead-letters") return command::DeadLetters{f.optional<Path>("config")};
  if (name == "retry") {
    command::Retry retry;
    retry.transfer_id = f.required<std::string>("transfer_id");
    retry.config = f.optional<Path>("config");
    return retry;
  }
  if (name == "service") {
    auto service = fill_service(names.subspan(1), f);
    if (!service) return std::unexpected(std::move(service.error()));
    return command::Service{std::move(*service)};
  }
  return unknown_subcommand(name);
}

}  // namespace

std::expected<Cli, std::string> fill_cli(const ArgMatches& matches) {
  FieldReader fields(matches);
  auto command = fill_commands(matches.subcommands, fields);
  // An absent or unknown subcommand is reported before any missing value.
  if (!command) return std::unexpected(std::move(command.error()));
  if (fields.missing()) {
    // The id is printed as it stands, e.g. "...was not provided: transfer_id" for retry without
    // its option.
    return std::unexpected("the following required argument was not provided: " + *fields.missing());
  }
  return Cli{std::move(*command)};
}

std::expected<Cli, ParseExit> parse_cli(std::vector<std::string> args) {
  auto matched = match_arguments(build_cli_command(), args);
  if (!matched) return std::unexpected(std::move(matched.error()));
  auto filled = fill_cli(*matched);
  if (filled) return std::move(*filled);
  // The definition used for the match is gone; a fresh one renders the message.
  const CommandDef top = build_cli_command();
  // The usage is the top command's, so it reads as the program path followed by " <COMMAND>"
  // whichever subcommand failed; no tip is given.
  return std::unexpected(ParseExit{
      render_error(filled.error(), {}, render_usage(top, program_name(top, args))), Stream::Stderr, 2});
}

}  // namespace zyr::cli
