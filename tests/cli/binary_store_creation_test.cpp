// A fresh store whose unnamed file cannot be made for a cause other than the
// folder's file system: the command fails with the cause instead of making
// the store in another form.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands_test_support.hpp"
#include "fault_injection.hpp"
#include "process_runner.hpp"

namespace zyr::cli::testing {
namespace {

namespace fs = std::filesystem;

TEST(BinaryStoreCreation, AnUnnamedFileThatFailsForAnotherCauseFailsTheCommand) {
  struct Case {
    const char* error;
    const char* text;
  };
  for (const Case& c : {Case{"ENOSPC", "No space left on device (os error 28)"},
                        Case{"EIO", "Input/output error (os error 5)"}}) {
    SCOPED_TRACE(c.error);
    AgentBinary agent;
    write_agent_config(agent);
    const fs::path store = agent_database(agent);
    std::vector<std::string> argv = {ZYR_AGENT_CLI_BINARY, "jobs", "list"};
    const auto listed =
        run_process(argv, with_entries(agent.env(), fault_environment({store.parent_path().string()},
                                                                      std::string("tmpfile:*:") + c.error,
                                                                      agent.temp() / "trace")));
    EXPECT_EQ(listed.exit_status, 1) << listed.out << listed.err;
    EXPECT_NE(listed.err.find("Failed to open database connection: " + store.string() + ": " + c.text),
              std::string::npos)
        << listed.err;
    EXPECT_FALSE(fs::exists(store));
  }
}

}  // namespace
}  // namespace zyr::cli::testing
