#!/usr/bin/env python3
"""Reports file-scope helpers that would meet in a batch.

A batch (cmake/BrindlexModules.cmake, BRINDLEX_BATCH_TESTS) compiles several
source files as one translation unit, so what one file declares in an unnamed
namespace or as static is seen by the files after it. Two such functions of
one name either fail to compile (same parameters) or silently become
overloads of each other, and a call of that name in a later file can then
pick the other file's helper. This script reads the batches a configured
build folder lists and reports, per batch:

  - a function name declared at file scope with internal linkage in two or
    more of its files, in the same namespace;
  - a function name declared so in one file and called unqualified in a later
    file of the batch that does not declare it itself;
  - a macro a file defines and does not undefine, if a later file uses it
    without defining it itself.

The scan is textual (comments and literals removed, braces followed), so it
reports more than the compiler would reject; each report is a name to give
its own per-file spelling or a call to check.

  scripts/check-batches.py <build folder> [<source root>]

Exits 1 when anything is reported.
"""
import pathlib
import re
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")
# Found by argument-dependent lookup, one overload per record type
# (core/base/json.h): files of one batch may each add theirs.
RECORD_HOOKS = {"DecodeJson", "WriteJson"}
KEYWORDS = {
    "if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype", "static_assert", "noexcept",
    "operator", "requires", "catch", "new", "delete", "throw", "co_return", "co_await", "typeid",
}


def strip(text):
    """Blanks comments, string and character literals, keeping line breaks."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                                       or text[i - 2:i] in ("u8",) or text[i - 1] in "uUL"):
            k = text.find("(", i + 2)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def scan(path):
    """Returns (internal functions {(namespace, name)}, macros left defined, stripped text)."""
    raw = path.read_text(errors="replace")
    macros = set()
    for m in re.finditer(r"^\s*#\s*define\s+(\w+)", raw, re.M):
        if not re.search(r"^\s*#\s*undef\s+" + m.group(1) + r"\b", raw, re.M):
            macros.add(m.group(1))
    text = strip(raw)
    text = re.sub(r"^\s*#.*?(?<!\\)$", "", text, flags=re.M | re.S)
    internal = set()
    # Each open brace: ("ns", name) for a namespace ("" when unnamed), or ("other", None).
    stack = []
    head = []
    for tok in re.finditer(r"[{};]|[^{};]+", text):
        t = tok.group(0)
        at_ns_scope = all(kind == "ns" for kind, _ in stack)
        if t == "{" or t == ";":
            statement = "".join(head).strip()
            head = []
            if t == "{":
                m = re.match(r"^(?:inline\s+)?namespace\s*([\w:]*)\s*$", statement)
                if m:
                    stack.append(("ns", m.group(1)))
                    continue
                stack.append(("other", None))
            if not at_ns_scope or not statement:
                continue
            unnamed = any(name == "" for _, name in stack[:-1 if t == "{" else None])
            statement = re.sub(r"^template\s*<.*?>\s*", "", statement, flags=re.S)
            static = re.match(r"^(?:\[\[[^\]]*\]\]\s*)?(?:(?:inline|constexpr|consteval)\s+)*static\b", statement)
            if not (unnamed or static):
                continue
            if re.match(r"^(?:class|struct|union|enum|using|typedef|extern|friend)\b", statement):
                continue
            paren = statement.find("(")
            if paren < 0:
                continue
            before = statement[:paren].rstrip()
            if "=" in before:
                continue
            m = re.search(r"(?:(::)\s*)?([A-Za-z_]\w*)$", before)
            # An all-capitals name is a macro's use (TEST, TEST_F), not a declaration.
            if (not m or m.group(1) or m.group(2) in KEYWORDS | RECORD_HOOKS or "operator" in before
                    or re.fullmatch(r"[A-Z0-9_]+", m.group(2))):
                continue
            namespace = "::".join(name for _, name in stack[:-1 if t == "{" else None] if name)
            internal.add((namespace, m.group(2)))
        elif t == "}":
            if stack:
                stack.pop()
            head = []
        else:
            head.append(t)
    return internal, macros, text


def main():
    build = pathlib.Path(sys.argv[1])
    root = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else ".")
    reports = []
    for batch in sorted(build.rglob("*_batches/batch_*.cc")):
        files = re.findall(r'^#include "(.*)"$', batch.read_text(), re.M)
        scanned = [(f, *scan(root / f)) for f in files]
        for i, (name_a, internal_a, macros_a, _) in enumerate(scanned):
            for name_b, internal_b, macros_b, text_b in scanned[i + 1:]:
                for namespace, fn in sorted(internal_a & internal_b):
                    reports.append(f"{batch}: {namespace}::{fn} is a file-scope helper of both {name_a} and {name_b}")
                own_b = {fn for _, fn in internal_b}
                for namespace, fn in sorted(internal_a):
                    if fn in own_b:
                        continue
                    if re.search(r"(?<![\w.>:])" + fn + r"\s*\(", text_b):
                        reports.append(f"{batch}: {name_b} calls {fn}, a file-scope helper of {name_a}")
                for macro in sorted(macros_a - macros_b):
                    if re.search(r"\b" + macro + r"\b", text_b):
                        reports.append(f"{batch}: {name_b} uses {macro}, a macro {name_a} leaves defined")
    for line in reports:
        print(line)
    return 1 if reports else 0


if __name__ == "__main__":
    sys.exit(main())
