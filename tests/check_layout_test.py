"""scripts/check-layout.py: function bounds in tricky C++, and each check on a small tree."""

import contextlib
import importlib.util
import io
import os
import tempfile
import textwrap
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "check-layout.py")
spec_ = importlib.util.spec_from_file_location("check_layout", SCRIPT)
cl = importlib.util.module_from_spec(spec_)
spec_.loader.exec_module(cl)


def body(lines):
    """A function body of that many lines, braces included."""
    return "{\n" + "    x();\n" * (lines - 2) + "}\n"


class FunctionsTest(unittest.TestCase):
    # (what, code, [(name, line of the opening brace, line of the closing brace)])
    CASES = [
        (
            "plain and qualified functions, a signature over two lines",
            "int f(int a) {\n    return a;\n}\n\nResult<int> Foo::bar(int a,\n"
            "                        int b) const {\n    return a;\n}\n",
            [("f", 1, 3), ("Foo::bar", 6, 8)],
        ),
        (
            "a constructor whose initializers hold braces and a lambda",
            "Foo::Foo(int x)\n    : a_(x), b_{x}, t_([this] {\n          run();\n      }) {\n"
            "    go();\n}\n",
            [("Foo::Foo", 4, 6)],
        ),
        (
            "members defined in a class in an anonymous namespace",
            "namespace {\nclass D {\n  public:\n    D() : r_(0) {}\n    int v() {\n"
            "        return r_;\n    }\n\n  private:\n    int r_;\n};\n}  // namespace\n",
            [("D", 4, 4), ("v", 5, 7)],
        ),
        (
            "braces in literals and comments, a digit separator",
            'void g() {\n    auto s = R"x(}{ // )x";\n    char c = \'{\';\n'
            "    int n = 1'000;  // }\n    /* { */\n}\n",
            [("g", 1, 6)],
        ),
        (
            "a lambda and a table at namespace scope are no functions; a lambda inside one counts",
            "const auto kF = [](int a) {\n    return a;\n};\nconst Entry kT[] = {\n"
            "    {1, 2},\n};\nint h() {\n    auto l = [] {\n        return 1;\n    };\n"
            "    return l();\n}\n",
            [("h", 7, 12)],
        ),
        (
            "operators, a trailing return type, a template and noexcept",
            "bool operator==(const A& a, const A& b) {\n    return true;\n}\n"
            "void C::operator()(int) noexcept(true) {\n}\nauto k() -> decltype(1) {\n"
            "    return 1;\n}\ntemplate <class T = int>\nT m(T t) {\n    return t;\n}\n",
            [("operator==", 1, 3), ("C::operator()", 4, 5), ("k", 6, 8), ("m", 10, 12)],
        ),
        (
            "a preprocessor line with braces, an extern block, an enum",
            '#define X() { }\nextern "C" {\nint e() {\n    return 0;\n}\n}\n'
            "enum class K : int { A, B };\nvoid z() {}\n",
            [("e", 3, 5), ("z", 8, 8)],
        ),
    ]

    def test_bounds(self):
        for what, code, want in self.CASES:
            with self.subTest(what):
                got = [(name, o, c) for name, _, o, c in cl.functions(code)]
                self.assertEqual(got, want)


class TreeTest(unittest.TestCase):
    """A repository in miniature: each check's violations, and what passes."""

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.write("common/result.h", "#pragma once\n")
        self.write("src/main.cpp", '#include "result.h"\n#include "version.h"\nint main() {}\n')
        self.write("tools/quorel/cli/options.h", '#pragma once\n#include "result.h"\n')
        self.write("tools/quorel/wire/netio.h", '#pragma once\n#include "cli/options.h"\n')
        self.write("tools/quorel/target/target.h", "#pragma once\n")
        self.write("tools/quorel/target/cluster/cluster_target.h",
                   '#pragma once\n#include "target/target.h"\n')
        self.write("tools/quorel/copy/sync.cpp", "void run() " + body(61))
        self.write("tools/quorel/main.cpp", '#include "copy/sync.h"\nint main() {}\n')
        self.write("tools/quorel/copy/sync.h", "#pragma once\n")
        self.readme = [
            "`common/result.*`", "`src/main.cpp`", "`tools/quorel/cli/options.*`",
            "`tools/quorel/wire/netio.*`", "`tools/quorel/target/target.*`",
            "`tools/quorel/target/cluster/cluster_target.*`", "`tools/quorel/copy/sync.*`",
            "`tools/quorel/main.cpp`",
        ]

    def tearDown(self):
        self.tmp.cleanup()

    def run_check(self):
        rows = "".join(f"| {cell} | what |\n" for cell in self.readme)
        self.write("README.md", f"# x\n\n## Layout\n\n| path | what |\n|---|---|\n{rows}\n## Next\n")
        out = io.StringIO()
        # The tree's own pending folder, whatever the repository's list holds now.
        with mock.patch.object(cl, "PENDING", ["tools/quorel/copy/"]):
            with contextlib.redirect_stdout(out):
                status = cl.main([SCRIPT, self.root])
        return status, out.getvalue()

    def test_a_clean_tree_passes_and_a_pending_folder_only_warns(self):
        status, out = self.run_check()
        self.assertEqual(status, 0, out)
        self.assertIn("tools/quorel/copy/sync.cpp:1: pending: function run is 61 lines", out)

    def test_each_violation_is_one_line(self):
        cases = [
            ("a unit the table leaves out",
             lambda: self.readme.remove("`tools/quorel/wire/netio.*`"),
             "tools/quorel/wire/netio.h:1: unit tools/quorel/wire/netio.* is not named"),
            ("a path that does not exist",
             lambda: self.readme.append("`tools/quorel/wire/gone.*`"),
             "`tools/quorel/wire/gone.*` names no existing unit"),
            ("a name resolved in the folder of the one before it",
             lambda: self.readme.append("`tools/quorel/cli/options.*`, `gone.h`"),
             "`tools/quorel/cli/gone.h` does not exist"),
            ("a wildcard standing for several units",
             lambda: self.readme.append("`tools/quorel/copy/sync*.cpp`"),
             "`tools/quorel/copy/sync*.cpp`: name units one by one"),
            ("an include of a later folder",
             lambda: self.write("tools/quorel/wire/netio.cpp",
                                '#include "wire/netio.h"\n#include "copy/sync.h"\n'),
             'tools/quorel/wire/netio.cpp:2: wire/ includes "copy/sync.h": copy/ comes after'),
            ("target/ including target/cluster/",
             lambda: self.write("tools/quorel/target/target.h",
                                '#include "target/cluster/cluster_target.h"\n'),
             'tools/quorel/target/target.h:1: target/ includes "target/cluster/cluster_target.h"'),
            ("an unqualified include of a tool header",
             lambda: self.write("tools/quorel/wire/netio.h", '#include "options.h"\n'),
             'tools/quorel/wire/netio.h:1: unqualified include "options.h": write "cli/options.h"'),
            ("the manager including a tool header",
             lambda: self.write("src/main.cpp", '#include "cli/options.h"\n'),
             'src/main.cpp:1: include "cli/options.h" is not in common/ or src/'),
            ("a long function outside the pending folders",
             lambda: self.write("src/main.cpp", "int main() " + body(61)),
             "src/main.cpp:1: function main is 61 lines long (lines 1-61), more than 60"),
            ("a long unit",
             lambda: self.write("src/main.cpp", "int main() {}\n" + "int x;\n" * 400),
             "src/main.cpp:1: 401 lines, more than 400 in one unit"),
        ]
        for what, change, line in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                change()
                status, out = self.run_check()
                self.assertEqual(status, 1, out)
                self.assertIn(line, out)
                self.assertIn("layout: 1 violation(s)", out)

    def test_sixty_lines_pass(self):
        self.write("src/main.cpp", "int main() " + body(60))
        status, out = self.run_check()
        self.assertEqual(status, 0, out)


if __name__ == "__main__":
    unittest.main()
