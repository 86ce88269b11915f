import unittest

from _tree import TreeCase

CLEAN_MODULE = """
    # g++ 12 reports -Wmismatched-new-delete for Asio's coroutine frames, wrongly.
    set(WARNINGS -Wall -Wno-mismatched-new-delete)
    # -Wno-error=deprecated-declarations: a library's own header uses what it deprecates.
    set(OLD -Wno-error=deprecated-declarations)
    """

CLEAN_SOURCE = """
    #include <vector>
    // GCC bug 105705: -Wmaybe-uninitialized on a moved std::optional.
    #pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    int f();
    """


class WarningSwitches(TreeCase):
    check = "warning_switches.py"

    def setUp(self):
        super().setUp()
        self.write("CMakeLists.txt", "project(p)\n")
        self.write("cmake/Module.cmake", CLEAN_MODULE)
        self.write("src/a.cpp", CLEAN_SOURCE)

    def test_the_clean_tree_passes(self):
        self.assert_passes()

    def test_a_switch_whose_name_the_comment_has_only_as_a_plain_word_is_reported(self):
        self.write("cmake/Module.cmake", CLEAN_MODULE + """
    # A switch turned off here needs all its errors explained (an allocator's).
    set(MORE -Wno-switch -Wno-all -Wno-error -Wno-mismatched-new-delete)
    """)
        self.assert_reports("cmake/Module.cmake:7", "cmake/Module.cmake:7", "cmake/Module.cmake:7",
                            "cmake/Module.cmake:7")

    def test_a_name_inside_a_longer_switch_is_no_reason(self):
        self.write("tests/CMakeLists.txt", """
    # -Wswitch-enum stays on.
    add_compile_options(-Wno-switch)
    """)
        self.assert_reports("tests/CMakeLists.txt:2")

    def test_every_warning_off_needs_its_reason_too(self):
        self.write("fuzz/CMakeLists.txt", """
    set_source_files_properties(x.c PROPERTIES COMPILE_OPTIONS -w)
    # -w: generated code that nobody here edits.
    set_source_files_properties(y.c PROPERTIES COMPILE_OPTIONS -w)
    """)
        self.assert_reports("fuzz/CMakeLists.txt:1")

    def test_a_pragma_without_its_reason_is_reported_in_each_form(self):
        self.write("src/b.hpp", """
    #pragma once
    #pragma GCC diagnostic ignored "-Wshadow"
    // Shadowing is fine here.
    #pragma clang diagnostic ignored "-Wshadow"
    _Pragma("GCC diagnostic ignored \\"-Wconversion\\"")
    // -Wconversion: the narrowing is checked above.
    _Pragma("GCC diagnostic ignored \\"-Wconversion\\"")
    """)
        self.assert_reports("src/b.hpp:2", "src/b.hpp:4", "src/b.hpp:5")

    def test_a_blank_line_parts_the_reason_from_its_switch(self):
        self.write("cmake/Other.cmake", """
    # -Wno-unused-parameter: callbacks of a C library.

    set(C -Wno-unused-parameter)
    """)
        self.assert_reports("cmake/Other.cmake:3")


if __name__ == "__main__":
    unittest.main()
