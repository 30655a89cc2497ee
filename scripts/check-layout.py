#!/usr/bin/env python3
"""Checks that the code is laid out as the README says.

  1. every unit (a .h/.cpp stem) under tools/quorel/, src/ and common/ is named in the README's
     layout table, and every path the table names exists;
  2. a file of the sync tool includes only its own folder and the folders before it in LAYERS
     (main.cpp may include them all), and names a tool header by its folder; the manager and
     common/ include none of the tool's headers, common/ none of the manager's;
  3. a .cpp has at most MAX_UNIT_LINES lines;
  4. a function in a .cpp has at most MAX_FUNCTION_LINES lines, from the line of its opening
     brace to that of its closing brace (lambdas and local classes count towards it).

Prints one line per violation (file:line: what) and exits 1 if there is any.
Usage: scripts/check-layout.py [repository root]
"""

import os
import re
import sys

TOOL = "tools/quorel"
# The sync tool's folders by stage: each may include only itself and the folders before it.
# target/cluster comes after target/, so it may include target/ but not the other way round.
LAYERS = [
    "cli",
    "wire",
    "status",
    "keys",
    "snapshot",
    "commands",
    "source",
    "target",
    "target/cluster",
    "copy",
    "verify",
    "end",
]
# tools/quorel/main.cpp stands above every folder.
TOP = "main.cpp"
UNIT_DIRS = [TOOL, "src", "common"]
MAX_UNIT_LINES = 400
MAX_FUNCTION_LINES = 60
# Folders being rewritten now: their unit and function sizes are reported but do not fail.
PENDING = []
# Headers made at build time from common/ (common/version.h.in).
GENERATED_COMMON = {"version.h"}


class Report:
    def __init__(self):
        self.violations = 0
        self.pending = 0

    def fail(self, path, line, what):
        print(f"{path}:{line}: {what}")
        self.violations += 1

    def size(self, path, line, what):
        """A unit or function size: only a warning inside a PENDING folder."""
        if any(path.startswith(p) for p in PENDING):
            print(f"{path}:{line}: pending: {what}")
            self.pending += 1
        else:
            self.fail(path, line, what)


def source_files(root):
    """Every .h and .cpp under UNIT_DIRS, as paths relative to root, sorted."""
    found = []
    for top in UNIT_DIRS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in files:
                if name.endswith((".h", ".cpp")):
                    found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def stem(path):
    return os.path.splitext(path)[0]


# ---- 1: the README's layout table


def layout_rows(readme_text):
    """(line number, first cell) of each row of the table in the README's Layout section."""
    rows = []
    in_section = False
    for number, line in enumerate(readme_text.splitlines(), 1):
        if line.startswith("## "):
            in_section = line.strip() == "## Layout"
            continue
        if in_section and line.startswith("|"):
            cells = line.strip().strip("|").split("|")
            first = cells[0].strip()
            if first and not set(first) <= set("-: "):
                rows.append((number, first))
    return rows


def named_paths(cell):
    """The paths a cell names in backticks; a name without a slash is in the folder of the
    name before it in that cell (`tools/quorel/wire/netio.*`, `resp_conn.*`)."""
    folder = ""
    paths = []
    for name in re.findall(r"`([^`]+)`", cell):
        if "/" in name:
            folder = name if name.endswith("/") else os.path.dirname(name) + "/"
            paths.append(name)
        else:
            paths.append(folder + name)
    return paths


def check_table(root, files, report):
    readme = os.path.join(root, "README.md")
    with open(readme, encoding="utf-8") as f:
        rows = layout_rows(f.read())
    if not rows:
        report.fail("README.md", 1, 'no table in the section "## Layout"')
        return
    named = set()
    for number, cell in rows:
        for path in named_paths(cell):
            bare = path.rstrip("/")
            if bare.endswith(".*"):
                base = bare[:-2]
                if "*" in base:
                    report.fail("README.md", number, f"`{path}`: name units one by one")
                    continue
                matches = [p for p in files if stem(p) == base]
                if not matches:
                    report.fail("README.md", number, f"`{path}` names no existing unit")
                named.add(base)
            elif "*" in bare:
                report.fail("README.md", number, f"`{path}`: name units one by one")
            elif not os.path.exists(os.path.join(root, bare)):
                report.fail("README.md", number, f"`{path}` does not exist")
            elif os.path.isfile(os.path.join(root, bare)):
                named.add(stem(bare))
    for unit in sorted({stem(p) for p in files} - named):
        first = min(p for p in files if stem(p) == unit)
        report.fail(first, 1, f"unit {unit}.* is not named in the README's table (## Layout)")


# ---- 2: includes


INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def includes(path):
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def tool_layer(rel):
    """The index in LAYERS of a tool file's folder, len(LAYERS) for main.cpp, None if neither."""
    inside = os.path.relpath(rel, TOOL)
    if inside == TOP:
        return len(LAYERS)
    folder = os.path.dirname(inside)
    return LAYERS.index(folder) if folder in LAYERS else None


def check_tool_include(root, rel, number, name, tool_headers, common_headers, report):
    own = tool_layer(rel)
    where = "main.cpp" if own == len(LAYERS) else LAYERS[own] + "/"
    if "/" not in name:
        if name in common_headers:
            return
        if name in tool_headers:
            qualified = " or ".join(f'"{h}"' for h in sorted(tool_headers[name]))
            report.fail(rel, number, f'unqualified include "{name}": write {qualified}')
        else:
            report.fail(rel, number, f'include "{name}" is neither in common/ nor in {TOOL}/')
        return
    folder = os.path.dirname(name)
    if folder not in LAYERS or not os.path.isfile(os.path.join(root, TOOL, name)):
        report.fail(rel, number, f'include "{name}" is no header of a folder in LAYERS')
    elif LAYERS.index(folder) > own:
        report.fail(rel, number, f'{where} includes "{name}": {folder}/ comes after it in LAYERS')


def check_includes(root, files, report):
    common_headers = {os.path.basename(p) for p in files if p.startswith("common/")}
    common_headers |= GENERATED_COMMON
    manager_headers = {os.path.basename(p) for p in files if p.startswith("src/")}
    tool_headers = {}
    for p in files:
        if p.startswith(TOOL + "/") and p.endswith(".h"):
            inside = os.path.relpath(p, TOOL)
            tool_headers.setdefault(os.path.basename(p), set()).add(inside)
    for rel in files:
        path = os.path.join(root, rel)
        if rel.startswith(TOOL + "/"):
            if tool_layer(rel) is None:
                report.fail(rel, 1, "in no folder of LAYERS (tools/quorel/<folder>/)")
                continue
            for number, name in includes(path):
                check_tool_include(
                    root, rel, number, name, tool_headers, common_headers, report
                )
            continue
        allowed = common_headers | (manager_headers if rel.startswith("src/") else set())
        for number, name in includes(path):
            if name not in allowed:
                side = "common/ or src/" if rel.startswith("src/") else "common/"
                report.fail(rel, number, f'include "{name}" is not in {side}')


# ---- 3 and 4: sizes


def blank_literals(text):
    """text with comments, string and character literals and preprocessor lines turned into
    spaces, so that every brace left is code; line breaks stay where they were."""
    out = list(text)
    i, n = 0, len(text)
    line_start = True

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if c == "\n":
            line_start = True
            i += 1
            continue
        if line_start and c == "#":
            end = i
            while end < n and (text[end] != "\n" or text[end - 1] == "\\"):
                end += 1
            blank(i, end)
            i = end
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end)
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end)
            i = end
        elif c == '"':
            raw = re.search(r"(?:\b(?:u8|u|U|L)?R)$", text[max(0, i - 3) : i])
            m = re.match(r'"([^()\\\s]{0,16})\(', text[i:]) if raw else None
            if m:
                close = ")" + m.group(1) + '"'
                end = text.find(close, i + len(m.group(0)))
                end = n if end < 0 else end + len(close)
            else:
                end = i + 1
                while end < n and text[end] != '"':
                    end += 2 if text[end] == "\\" else 1
                end += 1
            blank(i, end)
            i = end
        elif c == "'":
            word = re.search(r"[\w.]*$", text[max(0, i - 64) : i]).group(0)
            if word[:1].isdigit():  # a digit separator, 1'000
                i += 1
                continue
            end = i + 1
            while end < n and text[end] != "'":
                end += 2 if text[end] == "\\" else 1
            end += 1
            blank(i, end)
            i = end
        else:
            i += 1
    return "".join(out)


QUALIFIERS = r"(?:\s|const\b|volatile\b|noexcept\b|override\b|final\b|mutable\b|&)*"


def top_level(head):
    """head with the insides of (), [], {} and <> of a template prefix replaced by spaces."""
    out, depth = [], 0
    for c in head:
        if c in "([{":
            out.append(c if depth == 0 else " ")
            depth += 1
        elif c in ")]}":
            depth = max(0, depth - 1)
            out.append(c if depth == 0 else " ")
        else:
            out.append(c if depth == 0 else " ")
    return "".join(out)


def depth_at_end(text):
    depth = 0
    for c in text:
        depth += 1 if c in "([" else -1 if c in ")]" else 0
    return depth


def classify(head):
    """What a brace opened at namespace or class scope starts: 'ns', 'class', 'func' or
    'init' (a variable's initializer, a member's brace initializer), and a function's name."""
    h = " ".join(head.split())
    h = re.sub(r"^(?:(?:public|private|protected)\s*:\s*)+", "", h)
    h = re.sub(r"\[\[[^\]]*\]\]\s*", "", h)
    if re.match(r"^template\s*<", h):
        depth, k = 0, h.index("<")
        while k < len(h):
            depth += {"<": 1, ">": -1}.get(h[k], 0)
            k += 1
            if depth == 0:
                break
        h = h[k:].strip()
    if re.search(r"\bnamespace\b", h) or re.fullmatch(r"extern\s*", h):
        return "ns", ""
    if re.match(r"^(?:class|struct|union|enum)\b", h):
        return "class", ""
    flat = top_level(h)
    if depth_at_end(h) > 0:  # inside parentheses: a lambda handed to a call or initializer
        return "init", ""
    call = re.search(r"(?:operator\s*(?:\(\s*\)|[^\s(]+)|[\w~]+)\s*\(", flat)
    if not call:
        return "init", ""
    before = flat[: call.start()]
    if re.search(r"(?<![=!<>])=(?!=)", before) and "operator" not in before + call.group(0):
        return "init", ""
    params_open = call.end() - 1
    params_close = flat.index(")", params_open)
    tail = flat[params_close + 1 :]
    name = re.search(r"((?:[\w~]+::)*(?:operator\s*\S+?|[\w~]+))\s*\($", h[: params_open + 1])
    name = name.group(1) if name else "?"
    if re.fullmatch(QUALIFIERS + r"(?:noexcept\s*\(\s*\))?" + QUALIFIERS + r"(?:->.*)?", tail):
        return "func", name
    if re.match(QUALIFIERS + r":(?!:)", tail) and h.rstrip()[-1:] in ")}":
        return "func", name
    return "init", ""


# White space and access labels before a declaration.
LEAD = re.compile(r"\s*(?:(?:public|private|protected)\s*:\s*)*")


def functions(text):
    """(name, first line of its head, line of its opening brace, line of its closing brace)
    for every function defined in text outside another function."""
    code = blank_literals(text)
    found = []
    stack = []  # (kind, name, head line, brace line)
    head_start = 0
    line = 1
    for i, c in enumerate(code):
        if c == "\n":
            line += 1
        elif c == "{":
            if any(kind in ("func", "init") for kind, *_ in stack):
                stack.append(("block", "", 0, line))
                continue
            head = code[head_start:i]
            kind, name = classify(head)
            lead = LEAD.match(head).end()
            head_line = line - head.count("\n") + head[:lead].count("\n")
            stack.append((kind, name, head_line, line))
            if kind != "init":
                head_start = i + 1
        elif c == "}":
            if not stack:
                continue
            kind, name, head_line, brace_line = stack.pop()
            if kind == "func":
                found.append((name, head_line, brace_line, line))
            # A brace initializer belongs to the declaration around it, which goes on.
            if kind != "init" and not any(k in ("func", "init") for k, *_ in stack):
                head_start = i + 1
        elif c == ";" and not any(kind in ("func", "init") for kind, *_ in stack):
            head_start = i + 1
    return found


def check_sizes(root, files, report):
    for rel in files:
        if not rel.endswith(".cpp"):
            continue
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            text = f.read()
        lines = len(text.splitlines())
        if lines > MAX_UNIT_LINES:
            report.size(rel, 1, f"{lines} lines, more than {MAX_UNIT_LINES} in one unit")
        for name, head_line, open_line, close_line in functions(text):
            length = close_line - open_line + 1
            if length > MAX_FUNCTION_LINES:
                report.size(
                    rel,
                    head_line,
                    f"function {name} is {length} lines long (lines {open_line}-{close_line}),"
                    f" more than {MAX_FUNCTION_LINES}",
                )


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    files = source_files(root)
    report = Report()
    check_table(root, files, report)
    check_includes(root, files, report)
    check_sizes(root, files, report)
    pending = f", {report.pending} pending in {' '.join(PENDING)}" if report.pending else ""
    if report.violations:
        print(f"layout: {report.violations} violation(s){pending}")
        return 1
    print(f"layout ok{pending}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
