import unittest

from _tree import TreeCase


class ModuleLayers(TreeCase):
    check = "module_layers.py"

    def setUp(self):
        super().setUp()
        self.write("src/CMakeLists.txt", """
    zyr_add_module(util DIRS util)
    zyr_add_module(runtime DIRS util/runtime DEPS zyr_util)
    zyr_add_module(jobs DIRS jobs DEPS zyr_runtime)
    """)
        self.write("src/util/text.hpp", "#pragma once\n")
        self.write("src/util/runtime/runtime.hpp", '#pragma once\n#include "util/text.hpp"\n')
        self.write("src/jobs/executor.hpp", "#pragma once\n")
        self.write("src/jobs/executor.cpp", """
    #include "jobs/executor.hpp"
    #include <util/text.hpp>
    #include "util/runtime/runtime.hpp"
    #include <vector>
    #include <boost/asio.hpp>
    """)

    def test_the_clean_tree_passes(self):
        self.assert_passes()

    def test_an_include_upwards_is_reported_in_both_forms(self):
        self.write("src/util/text.cpp", """
    #include "util/text.hpp"
    #include <jobs/executor.hpp>
    #  include "jobs/executor.hpp"
    #include <util/runtime/runtime.hpp>
    """)
        self.assert_reports("src/util/text.cpp:2", "src/util/text.cpp:3", "src/util/text.cpp:4")

    def test_a_relative_include_is_resolved_before_the_order_applies(self):
        # Beside the including file first, then below src/, as the compiler looks.
        self.write("src/util/text.cpp", """
    #include "text.hpp"
    #include "./text.hpp"
    #include "../util/text.hpp"
    #include "../jobs/executor.hpp"
    #include "util/../jobs/executor.hpp"
    #include <util/../jobs/executor.hpp>
    #include "runtime/runtime.hpp"
    #include "util/./runtime/../../jobs/executor.hpp"
    """)
        self.write("src/jobs/executor.cpp", """
    #include "executor.hpp"
    #include "../util/runtime/runtime.hpp"
    #include "../util/../util/text.hpp"
    """)
        self.assert_reports("src/util/text.cpp:4", "src/util/text.cpp:5", "src/util/text.cpp:6",
                            "src/util/text.cpp:7", "src/util/text.cpp:8")

    def test_an_angle_include_of_no_file_of_ours_is_a_library_header(self):
        self.write("src/util/clock.cpp", "#include <jobs/missing.hpp>\n#include <json/json.h>\n")
        self.assert_passes()


if __name__ == "__main__":
    unittest.main()
