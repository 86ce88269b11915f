import unittest

from _tree import TreeCase

CLEAN = """
    #include "running_agent.hpp"
    void write_config() { write(kReceiverOff); }
    void test() {
      // write_config adds kReceiverOff.
      RunningAgent agent({"start"}, env, folder);
      RunningAgent other({"start"}, env, folder);  // receiver_port = 0 in its configuration
      int port = ::htons(0);
    }
    """


class FixedPorts(TreeCase):
    check = "fixed_ports.py"

    def setUp(self):
        super().setUp()
        self.write("tests/cli/a_test.cpp", CLEAN)
        self.write("tests/peers/server.py", "sock.bind((host, 0))\n")

    def test_the_clean_tree_passes(self):
        self.assert_passes()

    def test_the_receiver_waiver_covers_its_own_line_only(self):
        self.write("tests/cli/a_test.cpp", CLEAN + """
    void another() {
      RunningAgent agent({"start"}, env, folder);

      RunningAgent again({"start"}, env, folder);
      auto split = std::make_unique<RunningAgent>(
          std::vector<std::string>{"start"}, env, folder);
      // write_config adds kReceiverOff.
      auto said = std::make_unique<RunningAgent>(
          std::vector<std::string>{"start"}, env, folder);
    }
    """)
        self.assert_reports("tests/cli/a_test.cpp:11", "tests/cli/a_test.cpp:13", "tests/cli/a_test.cpp:14")

    def test_fixed_ports_are_reported_unless_a_line_says_why(self):
        self.write("tests/cli/b_test.cpp", """
    int a = ::htons(8080);
    int b = ::htons(9091);  // fixed port: proves the refusal without binding
    """)
        self.write("tests/peers/server.py", "sock.bind((host, 2121))\nport = 21\n")
        self.assert_reports("tests/cli/b_test.cpp:1", "tests/peers/server.py:1", "tests/peers/server.py:2")


if __name__ == "__main__":
    unittest.main()
