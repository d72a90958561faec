"""No two classes of the jar's API package depend on each other both ways.

The edges are jdeps's at class level (-verbose:class), where a nested class is
a class of its own. Two kinds of edge are the class file's, not the code's,
and do not count: a nested class and its host name each other (NestHost,
NestMembers), and a class that uses Outer.Nested names Outer in its
InnerClasses table. Such an edge counts only when the code itself names Outer
(a call, a field, a type in a signature), which javap shows.

The environment names the jar (JAR) and the JDK's bin directory (JDK_BIN).
"""

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

PACKAGE = "vorn.rcxcomm"
EDGE = re.compile(r"^\s+(\S+)\s+->\s+(\S+)\s")


def tool(name):
    return str(Path(os.environ["JDK_BIN"]) / name)


def edges(jar, package):
    out = subprocess.run([tool("jdeps"), "-verbose:class", "-filter:none", jar],
                         check=True, capture_output=True, text=True).stdout
    found = set()
    for line in out.splitlines():
        m = EDGE.match(line)
        if not m:
            continue
        a, b = m.groups()
        if a != b and a.rpartition(".")[0] == package and b.rpartition(".")[0] == package:
            found.add((a, b))
    return found


def host(name):
    return name.split("$", 1)[0]


def names_in_code(jar, cls, other):
    """Whether cls's code names other itself, beyond its constant pool and InnerClasses table."""
    out = subprocess.run([tool("javap"), "-v", "-p", "-cp", jar, cls],
                         check=True, capture_output=True, text=True).stdout
    slashed = other.replace(".", "/")
    mention = re.compile(r"(?:%s|%s)(?![\w$])" % (re.escape(other), re.escape(slashed)))
    section = None
    for line in out.splitlines():
        if line.startswith("Constant pool:"):
            section = "pool"
            continue
        if line.startswith("{"):
            section = None
            continue
        if re.match(r"^(InnerClasses|NestHost|NestMembers):", line):
            section = "nest"
            continue
        if re.match(r"^[A-Z]\w*:", line) or line.startswith("}"):
            section = None
        if section is None and mention.search(line):
            return True
    return False


def two_way(jar, package=PACKAGE):
    graph = {(a, b) for a, b in edges(jar, package) if host(a) != host(b)}  # one nest's edges do not count

    def real(a, b):
        return b != host(b) or names_in_code(jar, a, b)

    return sorted((a, b) for a, b in graph if a < b and (b, a) in graph and real(a, b) and real(b, a))


class ClassGraphTest(unittest.TestCase):
    def test_no_class_pair_depends_both_ways(self):
        pairs = two_way(os.environ["JAR"])
        self.assertEqual([], pairs, "classes that depend on each other both ways: "
                         + "; ".join(f"{a} <-> {b}" for a, b in pairs))

    def test_a_two_way_pair_is_found(self):
        # The same reading of a jar of three classes: A and B call each other; C uses B's nested type only.
        with tempfile.TemporaryDirectory() as work:
            src = Path(work, "p")
            src.mkdir()
            (src / "A.java").write_text("package p; class A { static int a() { return B.b(); } }\n")
            (src / "B.java").write_text("package p; class B { static int b() { return C.c(null); }"
                                        " static int two() { return A.a(); } record N(int x) {} }\n")
            (src / "C.java").write_text("package p; class C { static int c(B.N n) { return n.x(); } }\n")
            classes = Path(work, "classes")
            subprocess.run([tool("javac"), "-d", str(classes)] + [str(p) for p in src.glob("*.java")], check=True)
            jar = str(Path(work, "p.jar"))
            subprocess.run([tool("jar"), "--create", "--file", jar, "-C", str(classes), "."], check=True)
            self.assertEqual([("p.A", "p.B")], two_way(jar, "p"))


if __name__ == "__main__":
    unittest.main()
