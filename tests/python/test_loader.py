"""Finding the library: RCXCOMM_LIBRARY, and a library that lacks calls, refused at import."""

import os
import subprocess
import sys
import unittest

import rcxcomm


def import_with(library: str) -> subprocess.CompletedProcess:
    """Imports the package in a Python of its own, with RCXCOMM_LIBRARY set to library."""
    env = dict(os.environ, RCXCOMM_LIBRARY=library)
    return subprocess.run([sys.executable, "-c", "import rcxcomm; print(rcxcomm.library_version())"],
                          env=env, capture_output=True, text=True, timeout=60)


class LoaderTest(unittest.TestCase):
    def test_the_library_it_names_is_loaded(self):
        result = import_with(os.environ["RCXCOMM_LIBRARY"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), rcxcomm.VERSION)

    def test_a_library_without_the_calls_is_refused_by_name(self):
        # Any shared library that is not rcxcomm's lacks every call: the C library will do.
        libc = next(p for p in ("/lib/x86_64-linux-gnu/libc.so.6", "/lib/aarch64-linux-gnu/libc.so.6",
                                "/lib/arm-linux-gnueabihf/libc.so.6", "/usr/lib/libc.so.6") if os.path.exists(p))
        result = import_with(libc)
        self.assertNotEqual(result.returncode, 0)
        last = result.stderr.strip().splitlines()[-1]
        self.assertTrue(last.startswith("ImportError: rcxcomm: %s lacks rcxcomm_open, " % libc), last)
        self.assertIn("rcxcomm_step", last)
        self.assertIn("install librcxcomm0 %s" % rcxcomm.VERSION, last)

    def test_a_missing_file_is_named(self):
        result = import_with("/nonexistent/librcxcomm.so.0")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("ImportError: rcxcomm: cannot load /nonexistent/librcxcomm.so.0, which RCXCOMM_LIBRARY names",
                      result.stderr)


if __name__ == "__main__":
    unittest.main()
