# shellcheck shell=bash
# Sourced by the build scripts after ROOT is set: the compiler launcher for CMake in
# `launcher`. ccache's keys are made independent of the checkout's path (base directory at the
# root, the working directory not hashed), so that a fresh clone (CI) or a second work tree
# reuses the objects compiled in another. The settings ride in the launcher itself, so a build
# started by hand (`cmake --build`) shares the cache too.
launcher=()
if command -v ccache >/dev/null; then
  cc="env;CCACHE_BASEDIR=$ROOT;CCACHE_NOHASHDIR=true;ccache"
  launcher=("-DCMAKE_C_COMPILER_LAUNCHER=$cc" "-DCMAKE_CXX_COMPILER_LAUNCHER=$cc")
fi
