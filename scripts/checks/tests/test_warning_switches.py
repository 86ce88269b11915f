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

    def test_a_pragma_that_leaves_a_warning_no_error_or_silences_the_file_needs_its_reason(self):
        # Warnings are errors: `diagnostic warning` takes that back for one
        # warning, as -Wno-error=NAME does, and a system header reports none.
        self.write("src/c.hpp", """
    #pragma once
    #pragma GCC system_header
    // -w: a copy of a C library's header, kept as it comes.
    #pragma GCC system_header
    // A system header: nothing to see.
    #pragma clang system_header
    _Pragma("GCC system_header")
    #pragma GCC diagnostic warning "-Wshadow"
    // -Wshadow is only reported here: the generated names repeat.
    #pragma clang diagnostic warning "-Wshadow"
    _Pragma("GCC diagnostic warning \\"-Wconversion\\"")
    #pragma GCC diagnostic error "-Wconversion"
    #pragma GCC diagnostic push
    #pragma GCC diagnostic pop
    """)
        self.assert_reports("src/c.hpp:2", "src/c.hpp:6", "src/c.hpp:7", "src/c.hpp:8", "src/c.hpp:11")

    def test_a_blank_line_parts_the_reason_from_its_switch(self):
        self.write("cmake/Other.cmake", """
    # -Wno-unused-parameter: callbacks of a C library.

    set(C -Wno-unused-parameter)
    """)
        self.assert_reports("cmake/Other.cmake:3")


if __name__ == "__main__":
    unittest.main()
