import unittest

from _tree import TreeCase

PAGE = """
    # Architecture

    <!-- library headers: begin -->
    - `boost/asio` (Asio): `src/util/runtime/`, `src/net/`, `src/core/broadcast.cpp`
    - `boost/asio/this_coro.hpp` (Asio's this_coro): `src/core/broadcast_impl.hpp`
    - `boost/beast` (Beast): `src/net/`
    - `boost/url` (Boost.URL): `src/net/`
    - `libssh2` (libssh2): `src/core/protocols/sftp*`
    - `sqlite3` (SQLite): `src/db/`
    <!-- library headers: end -->
    """


class LibraryHeaders(TreeCase):
    check = "library_headers.py"

    def setUp(self):
        super().setUp()
        self.write("docs/ARCHITECTURE.md", PAGE)
        self.write("src/util/runtime/timers.cpp", "#include <boost/asio/steady_timer.hpp>\n")
        self.write("src/core/broadcast.cpp", "#include <boost/asio/experimental/concurrent_channel.hpp>\n")
        self.write("src/core/broadcast_impl.hpp", "#pragma once\n#include <boost/asio/this_coro.hpp>\n")
        self.write("src/core/protocols/sftp_session.hpp", "#pragma once\n#include <libssh2_sftp.h>\n")
        self.write("src/db/sqlite.cpp", '#include <vector>\n#include "sqlite3.h"\n')
        self.write("src/net/http.cpp", "#include <boost/beast/http.hpp>\n#include <boost/url/parse.hpp>\n")

    def test_the_clean_tree_passes(self):
        self.assert_passes()

    def test_a_header_outside_its_places_is_reported(self):
        self.write("src/jobs/cron.cpp", """
    #include "jobs/cron.hpp"
    #include <boost/asio/steady_timer.hpp>
    #include <sqlite3.h>
    #include <libssh2.h>
    """)
        self.write("src/core/queue.hpp", "#pragma once\n#include <boost/asio/this_coro.hpp>\n")
        self.assert_reports("src/jobs/cron.cpp:2", "src/jobs/cron.cpp:3", "src/jobs/cron.cpp:4",
                            "src/core/queue.hpp:2")

    def test_a_place_that_no_longer_includes_its_library_is_reported(self):
        self.write("src/core/broadcast.cpp", '#include "core/broadcast.hpp"\n')
        self.assert_reports("docs/ARCHITECTURE.md:4")

    def test_an_include_of_a_beast_header_outside_net_is_reported(self):
        self.write("src/ws_client/channel.cpp", "#include <boost/beast/websocket.hpp>\n")
        self.assert_reports("src/ws_client/channel.cpp:1")

    def test_a_boost_header_that_brings_asio_stays_in_asios_places(self):
        # Boost.Process and Beast include Asio's headers themselves.
        self.write("src/util/runtime/child.cpp", "#include <boost/process/async.hpp>\n")
        self.write("src/jobs/hooks.cpp", """
    #include <boost/process/async.hpp>
    #include <boost/process.hpp>
    #include "boost/process/child.hpp"
    """)
        self.assert_reports("src/jobs/hooks.cpp:1", "src/jobs/hooks.cpp:2", "src/jobs/hooks.cpp:3")

    def test_a_place_given_to_beast_outside_asios_places_does_not_free_beast_there(self):
        beast_in_jobs = PAGE.replace("(Beast): `src/net/`", "(Beast): `src/net/`, `src/jobs/`")
        self.write("docs/ARCHITECTURE.md", beast_in_jobs)
        self.write("src/jobs/stream.cpp", "#include <boost/beast/core.hpp>\n")
        self.assert_reports("src/jobs/stream.cpp:1")

    def test_an_entry_out_of_form_is_reported(self):
        self.write("docs/ARCHITECTURE.md", PAGE.replace("- `sqlite3` (SQLite): `src/db/`", "- sqlite3 in db"))
        # Out of the list, SQLite's header is no freer: the list must give it.
        self.assert_reports("docs/ARCHITECTURE.md:9", "docs/ARCHITECTURE.md:3")


if __name__ == "__main__":
    unittest.main()
