# Builds the extension of the Python package through the project's CMake (python/CMakeLists.txt)
# for the interpreter that runs this, and puts it into the package. Metadata: pyproject.toml.
#
# IPC_CMAKE_BUILD_DIR names a build tree already configured with the module (scripts/test-all's
# python leg): the extension is built there instead of in a tree of its own.
import os
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        tree = os.environ.get("IPC_CMAKE_BUILD_DIR")
        if tree:
            tree = Path(tree).resolve()
        else:
            tree = Path(self.build_temp).resolve() / "cmake"
            subprocess.run(
                ["cmake", "-S", str(ROOT), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                 "-DIPC_REQUIRE_PYTHON=ON", f"-DPython_EXECUTABLE={sys.executable}"],
                check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 2, 6)))
        subprocess.run(["cmake", "--build", str(tree), "--target", "ipc_channel_python", "-j", jobs], check=True)
        built = next((tree / "python" / "ipc_channel").glob("_ipc_channel*" + Path(self.get_ext_filename("x")).suffix))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(target))


setup(ext_modules=[Extension("ipc_channel._ipc_channel", sources=[])], cmdclass={"build_ext": CMakeBuild})
