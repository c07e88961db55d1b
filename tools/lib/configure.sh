# The build trees the scripts share, each configured in one place. Sourced
# (`source tools/lib/configure.sh`) by scripts that run from the
# repository's root; every function passes its extra arguments on to cmake
# and prints what cmake prints.
#   configure_tree DIR [ARGS...]     a native tree: Ninja, warnings as errors
#   configure_release DIR [ARGS...]  the same in Release (build/, the benchmark's trees)
#   configure_win32 [ARGS...]        build-win32/: the 32-bit Windows cross-build
#                                    (mingw-w64 toolchain file), Release

configure_tree() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DKESTRUNE_WARNINGS_AS_ERRORS=ON "$@"
}

configure_release() {
  local dir=$1
  shift
  configure_tree "$dir" -DCMAKE_BUILD_TYPE=Release "$@"
}

configure_win32() {
  configure_release build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake "$@"
}
