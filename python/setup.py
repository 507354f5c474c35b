"""Builds the tembrax package from the repository around it: CMake builds
the module, the stand-in host's libraries and the extension _tembrax from
the same tree as every other build (setuptools compiles nothing itself),
and their files join the package:

  tembrax/_tembrax.*.so          the host
  tembrax/lib/libkw.so, libzor.so
  tembrax/lib/tembrax/tembrax.so the module

It needs what the repository's build needs (CMake, Ninja, GCC or Clang)
and Python's headers (Debian's python3-dev).
"""

import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent.parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(tembrax VERSION (\S+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=Release", "-DTEMBRAX_BUILD_PYTHON=ON",
             "-DTEMBRAX_BUILD_TESTS=OFF", "-DTEMBRAX_BUILD_BENCHMARKS=OFF",
             f"-DPython3_EXECUTABLE={sys.executable}"],
            check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "tembrax_python_package"],
                       check=True)
        package = Path(self.get_ext_fullpath(ext.name)).parent
        shutil.copytree(build / "python" / "staged", package, dirs_exist_ok=True)


setup(
    version=project_version(),
    ext_modules=[Extension("tembrax._tembrax", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
