#!/usr/bin/env bash
# Installs the Debian packages a task needs, and nothing else:
#   tools/install-deps.sh demo      building kestrune-preview (tools/demo.sh) and serving its page
#   tools/install-deps.sh bench-preview  the plugin and the raw pipe in their hosts and against their peers (tools/bench-preview.sh)
#   tools/install-deps.sh windows   cross-building and packing the Windows module (tools/package.sh)
#   tools/install-deps.sh wasm      building kestrune.wasm, kestrune.mjs and kestrune-page.html (build-wasm/) and their Node.js test
#   tools/install-deps.sh [tests]   everything: all builds, tests, sanitizers, fuzzers, benchmark, Windows
# Several tasks may be named. Runs apt-get only when a package is missing, so
# a second run is quick; waits up to 10 minutes for another apt or dpkg
# process to let go of its lock instead of failing.
set -euo pipefail

build=(cmake ninja-build g++ pkg-config libpng-dev libdeflate-dev libturbojpeg0-dev libcpp-httplib-dev nlohmann-json3-dev
  frei0r-plugins-dev libavformat-dev libavcodec-dev libavutil-dev libswscale-dev)
windows=(cmake ninja-build g++-mingw-w64-i686 unzip)
# WebAssembly: clang's wasm32-wasi target with lld, the WASI C and C++
# libraries and clang's builtins for it; esbuild bundles the page's modules
# and the wasm into kestrune-page.html. Node.js (>= 20) for the test is not
# Debian's; the test is skipped without it.
wasm=(cmake ninja-build clang lld llvm wasi-libc libc++-dev-wasm32 libclang-rt-14-dev-wasm32 esbuild)
# The browser test: Debian's Chromium and its WebDriver, Selenium for
# Debian's python3, and a Japanese font for the module's slider names.
browser=(chromium chromium-driver python3-selenium fonts-ipafont-gothic)
# The frei0r plugin in its real hosts: ffmpeg, MLT's melt, and GStreamer's
# tools with its frei0r wrapper (-bad), and the PNG decoder, file sequence
# source (-good) and video conversion (-base) the test's pipeline uses.
frei0r_hosts=(ffmpeg melt gstreamer1.0-tools gstreamer1.0-plugins-bad gstreamer1.0-plugins-good gstreamer1.0-plugins-base)
# The benchmarks' peers: Debian's frei0r plugins (their posterize).
bench_peers=(frei0r-plugins libbenchmark-dev)
# jpegtran (libjpeg-turbo-progs) writes the progressive JPEGs of many scans
# that the page server's limits test sends.
tests=("${build[@]}" "${windows[@]}" "${browser[@]}" "${frei0r_hosts[@]}" "${bench_peers[@]}" "${wasm[@]}" libjpeg-turbo-progs clang clang-format libclang-rt-dev libgtest-dev valgrind)

packages=()
for task in "${@:-tests}"; do
  case "$task" in
    demo) packages+=("${build[@]}") ;;
    bench-preview) packages+=("${build[@]}" "${frei0r_hosts[@]}" "${bench_peers[@]}") ;;
    windows) packages+=("${windows[@]}") ;;
    wasm) packages+=("${wasm[@]}") ;;
    tests) packages+=("${tests[@]}") ;;
    *)
      echo "install-deps: unknown task '$task' (demo, bench-preview, windows, wasm or tests)" >&2
      exit 2
      ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
apt_get() { $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"; }
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
