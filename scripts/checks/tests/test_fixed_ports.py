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

    def test_a_start_built_apart_from_its_launch_says_where_its_receiver_is(self):
        self.write("tests/cli/c_test.cpp", """
    #include "running_agent.hpp"
    void test() {
      const std::vector<std::string> args{"start"};
      RunningAgent agent(args, env, folder);
      // write_config adds kReceiverOff.
      const std::vector<std::string> said{"start", "--daemon"};
      const std::vector<Case> cases = {{"a start", {"start"}}};
    }
    """)
        # A file that starts no agent binary (a parser's test) names `start` freely.
        self.write("tests/cli/parse_test.cpp", 'auto parsed = parse(argv_of({"start"}));\n')
        self.assert_reports("tests/cli/c_test.cpp:3", "tests/cli/c_test.cpp:7")

    def test_a_fixed_port_in_any_literal_form_or_address_is_reported(self):
        self.write("tests/cli/d_test.cpp", """
    const std::string config = "receiver_port = 0x1F90\\n";
    const std::string off = "receiver_port = 0x0\\n";
    settings.receiver_port = 8'080U;
    addr.sin_port = ::htons(0b1);
    tcp::acceptor acceptor(context, tcp::endpoint(loopback, 8080));
    const tcp::endpoint at{boost::asio::ip::address_v4::loopback(), 8080};
    boost::asio::ip::tcp::endpoint named(loopback, 2222);
    tcp::endpoint any(loopback, 0);
    const auto port = at.port();
    """)
        self.write("tests/peers/server.py", """
    sock.bind((host, 0))
    server = socket.create_server(("127.0.0.1", 2222))
    other = socket.create_server(("127.0.0.1", 0), backlog=8)
    ftp = FTPServer(("127.0.0.1", 0x8AE), handler)
    site = web.TCPSite(runner, "127.0.0.1", 8_080)
    free = web.TCPSite(runner, "127.0.0.1", 0)
    listener = await asyncio.start_server(serve, host, 2222, reuse_address=True)
    transport.start_server(server=Login(options))
    answer = divmod(total, 2222)
    """)
        self.assert_reports("tests/cli/d_test.cpp:1", "tests/cli/d_test.cpp:3", "tests/cli/d_test.cpp:4",
                            "tests/cli/d_test.cpp:5", "tests/cli/d_test.cpp:6", "tests/cli/d_test.cpp:7",
                            "tests/peers/server.py:2", "tests/peers/server.py:4", "tests/peers/server.py:5",
                            "tests/peers/server.py:7")


if __name__ == "__main__":
    unittest.main()
