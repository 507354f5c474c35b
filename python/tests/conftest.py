"""What the package's tests share: the repository's C++ build, whose zorhost
is the C host the package's bits are checked against."""

import os
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def cxx_build():
    """The build of this tree that has zorhost and random_dates: the one
    TEMBRAX_BUILD_DIR names, which must then have them, or else the README's
    build/, without which the tests that need it skip."""
    named = os.environ.get("TEMBRAX_BUILD_DIR")
    build = Path(named) if named else REPO / "build"
    programs = {"zorhost": build / "host" / "cli" / "zorhost",
                "random_dates": build / "tests" / "compare" / "random_dates",
                "module": build / "src" / "tembrax.so"}
    missing = [str(p) for p in programs.values() if not p.is_file()]
    if missing:
        message = "no C++ build with " + ", ".join(missing)
        if named:
            pytest.fail(message)
        pytest.skip(message + " (build it with the README's test command)")
    return programs
