// The unit file's text: the two templates, the escaping of the values that
// go into them and the error texts of the service command.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/service_error.hpp"
#include "cli/service_unit.hpp"

namespace zyr::cli {
namespace {

// A single input for a value function: either the text it must give, or the error text of a
// refusal.
struct ValueCase {
  std::string name;
  std::string input;
  std::optional<std::string> value;  // absent: refused with `error`
  std::string error;                 // the display text
};

// Each case through `make_value`: the value, or a refusal of kind `refusal`
// with the case's text.
template <typename MakeValue>
void expect_values(const std::vector<ValueCase>& cases, MakeValue make_value, ServiceError::Kind refusal) {
  // The same loop serves exec_start_value and description_value; on refusal both the error kind
  // and its display text are checked.
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = make_value(c.input);
    if (c.value) {
      ASSERT_TRUE(value.has_value()) << value.error().display();
      EXPECT_EQ(*value, *c.value);
    } else {
      // gtest evaluates the streamed `*value` only when the assertion fails, that is, only when a
      // value is present.
      ASSERT_FALSE(value.has_value()) << *value;
      EXPECT_EQ(value.error().kind, refusal);
      EXPECT_EQ(value.error().display(), c.error);
    }
  }
}

TEST(ServiceUnit, ExecStartValues) {
  const std::vector<ValueCase> cases = {
      {"ordinary path", "/usr/local/bin/zyr-agent-cli", "/usr/local/bin/zyr-agent-cli start --daemon", ""},
      {"space quotes the path", "/opt/zyr agent/bin/agent", "\"/opt/zyr agent/bin/agent\" start --daemon",
       ""},
      {"percent doubled", "/opt/100%/agent", "/opt/100%%/agent start --daemon", ""},
      {"specifier-like text doubled", "/opt/%n%h/agent", "/opt/%%n%%h/agent start --daemon", ""},
      {"space and percent", "/opt/my 50% agent", "\"/opt/my 50%% agent\" start --daemon", ""},
      {"dollar kept", "/opt/$HOME/agent", "/opt/$HOME/agent start --daemon", ""},
      {"braced dollar in quotes", "/opt/${X} y/agent", "\"/opt/${X} y/agent\" start --daemon", ""},
      {"semicolon inside a word", "/opt/a;b/agent", "/opt/a;b/agent start --daemon", ""},
      {"non-ASCII letters", "/opt/\xc3\xa9t\xc3\xa9/agent", "/opt/\xc3\xa9t\xc3\xa9/agent start --daemon",
       ""},
      {"no-break space is no separator",
       "/opt/a\xc2\xa0"
       "b",
       "/opt/a\xc2\xa0"
       "b start --daemon",
       ""},
      {"double quote", "/opt/a\"b/agent", std::nullopt,
       "Invalid path: \"/opt/a\\\"b/agent\" contains a quote or a backslash, which systemd refuses in the "
       "path "
       "of an executable"},
      {"single quote", "/opt/a'b/agent", std::nullopt,
       "Invalid path: \"/opt/a'b/agent\" contains a quote or a backslash, which systemd refuses in the path "
       "of "
       "an executable"},
      {"backslash", "/opt/a\\b/agent", std::nullopt,
       "Invalid path: \"/opt/a\\\\b/agent\" contains a quote or a backslash, which systemd refuses in the "
       "path "
       "of an executable"},
      {"line feed", "/opt/a\nExecStartPre=/bin/evil", std::nullopt,
       "Invalid path: \"/opt/a\\nExecStartPre=/bin/evil\" contains a control character"},
      {"carriage return", "/opt/a\rb", std::nullopt,
       "Invalid path: \"/opt/a\\rb\" contains a control character"},
      {"tab", "/opt/a\tb", std::nullopt, "Invalid path: \"/opt/a\\tb\" contains a control character"},
      {"delete", "/opt/a\x7f", std::nullopt, "Invalid path: \"/opt/a\\u{7f}\" contains a control character"},
      {"C1 control", "/opt/a\xc2\x85", std::nullopt,
       "Invalid path: \"/opt/a\\u{85}\" contains a control character"},
      {"not UTF-8", "/opt/\xff/agent", std::nullopt,
       "Invalid path: \"/opt/\xef\xbf\xbd/agent\" is not valid UTF-8"},
  };
  expect_values(cases, exec_start_value, ServiceError::Kind::InvalidPath);
}

// Every % is doubled, so "%n on %H%%" becomes "%%n on %%H%%%%"; quotes, $ and an inner backslash
// are kept, and an empty description is accepted. Control characters are refused, and so is a
// trailing backslash, because systemd would join the next unit line to it. The NUL case builds its
// string with an explicit length of 3, since a plain literal would end at the NUL.
TEST(ServiceUnit, DescriptionValues) {
  const std::vector<ValueCase> cases = {
      {"default", std::string(kDefaultServiceDescription), "ZYR Agent - Managed File Transfer Service", ""},
      {"empty", "", "", ""},
      {"percent doubled", "100% sure", "100%% sure", ""},
      {"specifiers doubled", "%n on %H%%", "%%n on %%H%%%%", ""},
      {"quotes, dollar and inner backslash kept", "Agent \"x\" $HOME a\\b 'y'", "Agent \"x\" $HOME a\\b 'y'",
       ""},
      {"line feed", "Agent\nExecStartPre=/bin/evil", std::nullopt,
       "Invalid description: \"Agent\\nExecStartPre=/bin/evil\" contains a control character"},
      {"carriage return", "a\rb", std::nullopt,
       "Invalid description: \"a\\rb\" contains a control character"},
      {"tab", "a\tb", std::nullopt, "Invalid description: \"a\\tb\" contains a control character"},
      {"NUL", std::string("a\0b", 3), std::nullopt,
       "Invalid description: \"a\\0b\" contains a control character"},
      {"escape", "a\x1b[31m", std::nullopt,
       "Invalid description: \"a\\u{1b}[31m\" contains a control character"},
      {"trailing backslash", "Agent \\", std::nullopt,
       "Invalid description: \"Agent \\\\\" ends with a backslash, which would join the next line of the "
       "unit "
       "file to it"},
  };
  // Every refusal here must be of kind InvalidDescription.
  expect_values(cases, description_value, ServiceError::Kind::InvalidDescription);
}

// The values are inserted verbatim and were already escaped: "D %%" stays "D %%". The system
// template adds network ordering, a dedicated user and group, a working directory, filesystem
// protection and multi-user.target.
TEST(ServiceUnit, SystemTemplate) {
  EXPECT_EQ(unit_file_text(false, "D %%", "/bin/agent start --daemon"),
            "[Unit]\n"
            "Description=D %%\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/bin/agent start --daemon\n"
            "Restart=on-failure\n"
            "RestartSec=10s\n"
            "StandardOutput=journal\n"
            "StandardError=journal\n"
            "SyslogIdentifier=zyr-agent\n"
            "\n"
            "# Run as non-root user (create zyr-agent user if needed)\n"
            "User=zyr-agent\n"
            "Group=zyr-agent\n"
            "\n"
            "# Working directory\n"
            "WorkingDirectory=/var/lib/zyr-agent\n"
            "\n"
            "# Graceful shutdown timeout (allow in-progress transfers to complete)\n"
            "TimeoutStopSec=300\n"
            "KillMode=mixed\n"
            "KillSignal=SIGTERM\n"
            "\n"
            "# Security hardening\n"
            "NoNewPrivileges=true\n"
            "PrivateTmp=true\n"
            "ProtectSystem=strict\n"
            "ProtectHome=read-only\n"
            "ReadWritePaths=/var/lib/zyr-agent\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// The user template has no After=, User/Group, WorkingDirectory or
// ProtectSystem/ProtectHome/ReadWritePaths lines and is wanted by default.target; an empty
// description still gives a "Description=" line, and a quoted ExecStart passes through unchanged.
TEST(ServiceUnit, UserTemplate) {
  EXPECT_EQ(unit_file_text(true, "", "\"/a b/agent\" start --daemon"),
            "[Unit]\n"
            "Description=\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/a b/agent\" start --daemon\n"
            "Restart=on-failure\n"
            "RestartSec=10s\n"
            "StandardOutput=journal\n"
            "StandardError=journal\n"
            "SyslogIdentifier=zyr-agent\n"
            "\n"
            "# Graceful shutdown timeout (allow in-progress transfers to complete)\n"
            "TimeoutStopSec=300\n"
            "KillMode=mixed\n"
            "KillSignal=SIGTERM\n"
            "\n"
            "# Security hardening\n"
            "NoNewPrivileges=true\n"
            "PrivateTmp=true\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

// The display form is the kind's label, a colon and the text as is. The debug form is the kind's
// name with the text in quotes, and quotes, backslashes and newlines inside it are escaped. For
// example, the invalid_description text "\"a\\\\\" ends…" doubles its backslashes once more in the
// debug form.
TEST(ServiceError, DisplayAndDebugForms) {
  struct Case {
    ServiceError error;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {ServiceError::io("Permission denied (os error 13)"), "IO error: Permission denied (os error 13)",
       "Io(\"Permission denied (os error 13)\")"},
      {ServiceError::command_failed(
           "systemctl status zyr-agent failed: Unit zyr-agent.service could not be found.\n"),
       "Command failed: systemctl status zyr-agent failed: Unit zyr-agent.service could not be found.\n",
       "CommandFailed(\"systemctl status zyr-agent failed: Unit zyr-agent.service could not be found.\\n\")"},
      {ServiceError::invalid_path("Binary not found: /opt/\"x\""),
       "Invalid path: Binary not found: /opt/\"x\"", "InvalidPath(\"Binary not found: /opt/\\\"x\\\"\")"},
      {ServiceError::permission_denied("System-level installation requires root privileges."),
       "Permission denied: System-level installation requires root privileges.",
       "PermissionDenied(\"System-level installation requires root privileges.\")"},
      {ServiceError::invalid_description("\"a\\\\\" ends with a backslash"),
       "Invalid description: \"a\\\\\" ends with a backslash",
       "InvalidDescription(\"\\\"a\\\\\\\\\\\" ends with a backslash\")"},
  };
  // The trace carries the display text, so a failing case can be told apart from the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace zyr::cli
