# The build trees the scripts share, each configured in one place. Sourced
# (`source tools/lib/configure.sh`) by scripts that run from the
# repository's root; every function passes its extra arguments on to cmake
# and prints what cmake prints.
#   configure_tree DIR [ARGS...]     a native tree: Ninja, warnings as errors, tests and benchmark,
#                                    no fuzzers, sanitizers or register budget
#   configure_release DIR [ARGS...]  the same in Release (build/, the benchmark's trees)
#   configure_win32 [ARGS...]        build-win32/: the 32-bit Windows cross-build
#                                    (mingw-w64 toolchain file), Release, its zip
#                                    carrying build-wasm/page/kestrune-page.html
#   configure_wasm [ARGS...]         build-wasm/: kestrune.wasm and kestrune.mjs (web/), clang's
#                                    wasm32-wasi target, Release

# Every cache option a tree relies on is given, at the project's defaults
# unless the caller's arguments (which come later, and win) say otherwise:
# a tree keeps whatever an earlier configure cached, and tools/demo.sh
# configures build/ without tests.
configure_tree() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DKESTRUNE_WARNINGS_AS_ERRORS=ON -DKESTRUNE_BUILD_TESTS=ON -DKESTRUNE_BUILD_BENCH=ON \
    -DKESTRUNE_BUILD_FUZZERS=OFF -DKESTRUNE_SANITIZE= -DKESTRUNE_I386_REGISTER_BUDGET=OFF "$@"
}

configure_release() {
  local dir=$1
  shift
  configure_tree "$dir" -DCMAKE_BUILD_TYPE=Release "$@"
}

# The zip carries the page the WebAssembly tree builds (packaging/).
configure_win32() {
  configure_release build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
    -DKESTRUNE_PAGE_HTML="$PWD/build-wasm/page/kestrune-page.html" "$@"
}

configure_wasm() {
  configure_release build-wasm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-wasm32-wasi.cmake -DKESTRUNE_BUILD_TESTS=OFF \
    -DKESTRUNE_BUILD_BENCH=OFF "$@"
}
