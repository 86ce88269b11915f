import unittest

from _tree import TreeCase

PAGE = """
    # Architecture

    <!-- catch-all edges: begin -->
    - `src/cli/run.cpp`: the process entry.
    <!-- catch-all edges: end -->
    """


class CatchAllEdges(TreeCase):
    check = "catch_all_edges.py"

    def setUp(self):
        super().setUp()
        self.write("docs/ARCHITECTURE.md", PAGE)
        self.write("src/cli/run.cpp", "void f() {\n  try { g(); } catch (...) { h(); }\n}\n")

    def test_the_clean_tree_passes(self):
        self.assert_passes()

    def test_a_catch_all_outside_the_listed_files_is_reported(self):
        self.write("src/core/queue.cpp", "void f() {\n  try {\n  } catch ( ... ) {\n  }\n}\n")
        self.assert_reports("src/core/queue.cpp:3")

    def test_a_catch_all_written_over_lines_or_around_a_comment_is_reported_at_its_catch(self):
        self.write("src/core/queue.cpp", """
    void f() {
      try {
      } catch (
          ...) {
      }
      try {
      } catch /* anything */ (... /* at all */) {
      }
      try {
      } catch (const std::exception&) {  // not (...)
      }
    }
    """)
        self.write("src/cli/run.cpp", "void f() {\n  try { g(); } catch (\n      ...) { h(); }\n}\n")
        self.assert_reports("src/core/queue.cpp:3", "src/core/queue.cpp:7")

    def test_a_listed_file_without_one_is_reported(self):
        self.write("src/cli/run.cpp", """
    void f() {
      // catch (...) only in a comment
      /* catch (...)
       */
    }
    """)
        self.assert_reports("docs/ARCHITECTURE.md:4")


if __name__ == "__main__":
    unittest.main()
