"""setup.py - builds kdetools: the project's libfgt (by the project's own CMake build) and the
pybind11 module over it, which finds the library beside itself in the installed package.

    pip install --no-build-isolation ./python

needs cmake, a C++20 compiler, setuptools and pybind11 and downloads nothing. The library is
built from the sources of this checkout, exactly as the C build makes it (same flags, run-time
choice of the vector code), so the package and the programs give the same bits.
"""

import glob
import os
import re
import shutil
import subprocess
import sys

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HEADER = os.path.join(ROOT, "fgt", "include", "fgt.h")


def project_version():
    """FGT_VERSION_MAJOR.MINOR.PATCH of the library's header: the one place the version is written
    (fgt_version() and FGT_VERSION_STRING are made of the same three numbers)."""
    try:
        with open(HEADER) as f:
            text = f.read()
    except OSError:
        text = ""
    parts = [re.search(rf"^#define\s+FGT_VERSION_{p}\s+(\d+)\s*$", text, re.M) for p in ("MAJOR", "MINOR", "PATCH")]
    if not all(parts):
        sys.exit(f"setup.py: {HEADER}: no FGT_VERSION_MAJOR, _MINOR, _PATCH; kdetools is built from a "
                 "checkout of the whole project (python/ beside fgt/)")
    return ".".join(m.group(1) for m in parts)


def stale_cmake_folder(cmake_dir):
    """True when cmake_dir was configured for another source folder (CMake would refuse it)."""
    try:
        with open(os.path.join(cmake_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:INTERNAL="):
                    return os.path.realpath(line.split("=", 1)[1].strip()) != os.path.realpath(ROOT)
    except OSError:
        pass
    return False


class BuildWithLibrary(build_ext):
    """Builds libfgt with CMake first, links the module against it and puts the library in the
    package folder next to the module (which looks for it there: rpath $ORIGIN)."""

    def run(self):
        cmake_dir = os.path.abspath(os.path.join(self.build_temp, "libfgt"))
        if stale_cmake_folder(cmake_dir):  # left by a checkout that has since moved
            shutil.rmtree(cmake_dir)
        configure = ["cmake", "-S", ROOT, "-B", cmake_dir, "-DCMAKE_BUILD_TYPE=Release",
                     "-DKDETOOLS_TESTS=OFF", "-DKDETOOLS_BENCH=OFF"]
        build = ["cmake", "--build", cmake_dir, "--target", "fgt"]
        if not os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
            build += ["-j", str(os.cpu_count() or 1)]
        try:
            subprocess.check_call(configure)
            subprocess.check_call(build)
        except (OSError, subprocess.CalledProcessError) as e:
            sys.exit(f"setup.py: building libfgt with CMake failed ({e}); needs cmake and a C++20 compiler")
        lib_dir = os.path.join(cmake_dir, "lib")
        for ext in self.extensions:
            ext.library_dirs.append(lib_dir)
        super().run()
        libs = glob.glob(os.path.join(lib_dir, "libfgt.so*"))
        if not libs:
            sys.exit(f"setup.py: the CMake build left no libfgt.so in {lib_dir}")
        package_dir = os.path.join(HERE if self.inplace else self.build_lib, "kdetools")
        for lib in libs:  # symbolic links copied as the files they name
            shutil.copyfile(lib, os.path.join(package_dir, os.path.basename(lib)))


setup(
    name="kdetools",
    version=project_version(),
    description="Fast Gauss transform and Gaussian kernel density estimation for numpy arrays",
    packages=["kdetools"],
    ext_modules=[
        Pybind11Extension(
            "kdetools._fgt",
            ["src/fgt_module.cpp"],
            include_dirs=[os.path.dirname(HEADER)],
            libraries=["fgt"],
            extra_compile_args=["-O3", "-Wall", "-Wextra"],
            # RPATH rather than RUNPATH: the copy beside the module wins over LD_LIBRARY_PATH.
            extra_link_args=["-Wl,-rpath,$ORIGIN", "-Wl,--disable-new-dtags"],
            cxx_std=20,
        )
    ],
    cmdclass={"build_ext": BuildWithLibrary},
    python_requires=">=3.9",
    install_requires=["numpy"],
    zip_safe=False,
)
