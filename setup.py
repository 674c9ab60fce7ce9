"""Builds the extension velmor._core with CMake (the target velmor_python of
CMakeLists.txt) and puts it into the package; everything else is in
pyproject.toml."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def version():
    with open(os.path.join(HERE, "CMakeLists.txt")) as f:
        return re.search(r"project\(velmor VERSION ([0-9.]+)", f.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = self.get_ext_fullpath(ext.name)
        build = os.path.join(self.build_temp or tempfile.mkdtemp(), "cmake")
        os.makedirs(build, exist_ok=True)
        subprocess.check_call([
            "cmake", "-S", HERE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
            "-DPython_EXECUTABLE=" + sys.executable, "-DVELMOR_PYTHON=ON",
            "-DVELMOR_TESTS=OFF", "-DVELMOR_BENCH=OFF", "-DVELMOR_EXAMPLES=OFF"])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.check_call(["cmake", "--build", build, "--target", "velmor_python",
                               "-j", jobs])
        built = os.path.join(build, "python", "velmor", os.path.basename(target))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


setup(version=version(), ext_modules=[Extension("velmor._core", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
