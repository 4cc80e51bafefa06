"""Shared pieces of the Python tests.

IPC_PROGRAMS lists the C++ programs the tests talk to, as name=path pairs
joined by ':' (the CMake test sets it). Run by hand without it, tests that
need one are skipped; with IPC_REQUIRE_ALL_LEGS=1 (CI) a skip is a failure.
"""

import itertools
import os
import subprocess
import sys

import pytest

_counter = itertools.count()


@pytest.fixture
def name():
    """A channel name no other test or run uses."""
    return f"pytest_{os.getpid()}_{next(_counter)}"


def program(which):
    pairs = dict(p.split("=", 1) for p in os.environ.get("IPC_PROGRAMS", "").split(":") if "=" in p)
    path = pairs.get(which)
    if not path or not os.access(path, os.X_OK):
        pytest.skip(f"needs the C++ program {which} (run through ctest --preset python)")
    return path


def python_child(code, *args, **kwargs):
    """Starts `code` in a new interpreter (the one running the tests) with the same package."""
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], **kwargs)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.skipped and os.environ.get("IPC_REQUIRE_ALL_LEGS") == "1" and call.excinfo is not None:
        report.outcome = "failed"
        report.longrepr = f"skipped, but IPC_REQUIRE_ALL_LEGS=1 requires every test: {call.excinfo.value}"
