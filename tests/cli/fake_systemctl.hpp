#pragma once
// A stand-in for systemctl: a shell script that the tests put first and alone
// on the agent's PATH. It appends each call's arguments as one line to its log
// and answers each verb (the first argument after an optional "--user") as the
// test told it to. It uses only shell built-ins, so PATH needs nothing else.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zyr::cli::testing {

class FakeSystemctl {
 public:
  struct Answer {
    std::string out;
    std::string err;
    int status = 0;
  };

  FakeSystemctl() {
    std::filesystem::create_directories(bin_dir());
    // Reachable, and its log writable, for a test that runs the agent as
    // another user.
    ::chmod(folder_.path().c_str(), 0755);
    zyr::testing::write_file(log_path(), "");
    ::chmod(log_path().c_str(), 0666);
    answers_["is-active"] = {"inactive\n", "", 3};
    write_script();
  }

  // The folder to put on PATH.
  std::filesystem::path bin_dir() const { return folder_ / "bin"; }
  std::string path_entry() const { return "PATH=" + bin_dir().string(); }

  // What `verb` prints and its exit status from now on; any verb not told
  // prints nothing and succeeds, is-active prints "inactive" and exits 3.
  void answer(const std::string& verb, Answer answer) {
    answers_[verb] = std::move(answer);
    write_script();
  }
  void fail(const std::string& verb, const std::string& err) { answer(verb, {"", err, 1}); }

  // One line per call: its arguments joined by spaces.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::string line;
    for (const char c : zyr::testing::read_file(log_path())) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }

 private:
  std::filesystem::path log_path() const { return folder_ / "calls.log"; }

  static std::string sh_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted += c;
      }
    }
    return quoted + "'";
  }

  void write_script() const {
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + sh_quote(log_path().string()) + "\n" +
                         // systemctl must get no input: anything it could read is logged.
                         "if read -r line; then printf 'stdin: %s\\n' \"$line\" >> " +
                         sh_quote(log_path().string()) +
                         "; fi\nverb=$1\nif [ \"$verb\" = --user ]; then verb=$2; fi\ncase \"$verb\" in\n";
    for (const auto& [verb, answer] : answers_) {
      script += "  " + sh_quote(verb) + ") printf '%s' " + sh_quote(answer.out) + "; printf '%s' " +
                sh_quote(answer.err) + " >&2; exit " + std::to_string(answer.status) + " ;;\n";
    }
    script += "esac\nexit 0\n";
    const auto path = bin_dir() / "systemctl";
    zyr::testing::write_file(path, script);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  zyr::testing::TempDir folder_;
  std::map<std::string, Answer> answers_;
};

}  // namespace zyr::cli::testing
