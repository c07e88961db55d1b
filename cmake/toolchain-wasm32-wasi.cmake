# WebAssembly with Debian's clang, lld and WASI libraries (wasi-libc,
# libc++-dev-wasm32, libclang-rt-14-dev-wasm32):
#   cmake -S . -B build-wasm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-wasm32-wasi.cmake
# The result is a plain .wasm that imports nothing: the filter calls no
# system function, so no WASI runtime or JavaScript glue is needed to run it.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_AR llvm-ar)
set(CMAKE_RANLIB llvm-ranlib)

# No exceptions or run-time type information: the filter uses neither, and
# WebAssembly has no unwinder here. A library (no main, no start function):
# exported functions only. Since nothing runs static constructors, an
# object that needs one is a warning (an error with the project's
# warnings as errors): all state is constant-initialised, as in the module.
set(CMAKE_CXX_FLAGS_INIT "-fno-exceptions -fno-rtti -Wglobal-constructors")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles -Wl,--no-entry")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
