#!/usr/bin/env bash
# Runs a 32-bit Windows console program under Wine on Debian (x86_64).
#   tools/win32-run.sh --setup              installs and configures what running needs (as root or
#                                           through sudo); quick once done
#   tools/win32-run.sh PROGRAM.exe [args]   runs it: the exit status is the program's
# Where the kernel runs 32-bit programs, Wine's 32-bit loader runs as it is.
# Where it cannot, --setup installs qemu's user-mode emulator (10.x from
# bookworm-backports: 7.2 crashes threaded Wine programs) and, only where
# binfmt_misc has no qemu-i386 entry yet, registers one for 32-bit programs
# (and says so); an existing entry is used if it works and is never removed or
# replaced. Every run preloads a small library
# into Wine's processes that fixes two faults of qemu: it ignores
# MAP_FIXED_NOREPLACE (a minute of CPU per process start) and reports trap
# number -1 for faults (Wine then cannot handle exceptions).
#
# What --setup adds to the system, and leaves: the i386 architecture in dpkg,
# /etc/apt/sources.list.d/bookworm-backports.list (on bookworm, when qemu is
# needed and no backports source is there), the packages wine, wine32:i386
# (and qemu-user), and the binfmt_misc entry above until the next reboot.
# apt and dpkg wait up to 10 minutes for a lock another process holds.
#
# The Wine prefix and the preload library live in $KESTRUNE_WINE_DIR
# (default build-wine/ in the repository); the prefix is made on the first
# run (about 20 s under emulation). Wine's own messages go to
# $KESTRUNE_WINE_DIR/wine.log and are shown only when a run fails.
# Exit status: the program's (a crash gives the low byte of the Windows error
# code, an access violation 5), 124 on time-out ($KESTRUNE_WIN32_TIMEOUT, 600 s),
# 125 for a set-up problem.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
wine_dir=${KESTRUNE_WINE_DIR:-$repo/build-wine}
binfmt=/proc/sys/fs/binfmt_misc
# i386 ELF executables, as Debian's qemu-user-binfmt registers them.
binfmt_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
binfmt_mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

die() {
  echo "win32-run: $*" >&2
  exit 125
}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

wine_version() { dpkg-query -W -f='${Version}' wine32:i386; }

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# A 96-byte static i386 program that exits with status 42, written beside
# the prefix (/tmp may forbid running programs).
i386_runs() {
  local probe status
  mkdir -p "$wine_dir" && probe=$(mktemp "$wine_dir/i386-probe.XXXXXX") || return 1
  printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08'\
'\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00'\
'\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x60\x00\x00\x00\x60\x00\x00\x00'\
'\x05\x00\x00\x00\x00\x10\x00\x00\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' >"$probe"
  chmod +x "$probe"
  "$probe" 2>/dev/null
  status=$?
  rm -f "$probe"
  [ "$status" -eq 42 ]
}

qemu_entry_enabled() { [ -e "$binfmt/qemu-i386" ] && grep -qx enabled "$binfmt/qemu-i386"; }

qemu_recent() { "$1" --version 2>/dev/null | grep -qE 'version ([89]|[1-9][0-9])\.'; }

shim=$wine_dir/shim

build_shim() {
  mkdir -p "$shim/lib/i386-linux-gnu" "$shim/lib/x86_64-linux-gnu" || return 1
  cat >"$shim/wineqemu.c" <<'EOF'
/* Preloaded into 32-bit Wine processes running under qemu-i386.
 * 1. mmap with MAP_FIXED_NOREPLACE maps at the hint or fails with EEXIST, as
 *    the kernel does (qemu 7 maps elsewhere; a no-op where it is honoured).
 * 2. qemu puts trap number -1 into the i386 signal frame; the SIGSEGV, SIGFPE
 *    and SIGILL handlers Wine installs get the number the kernel would report,
 *    taken from si_code, so Wine tells page faults from other faults. */
#include <stddef.h>
#define MAP_FIXED_NOREPLACE_ 0x100000
extern long syscall(long, ...);
extern int *__errno_location(void);
extern void *dlsym(void *, const char *);

static void *do_mmap(void *addr, size_t len, int prot, int flags, int fd, long long off) {
  void *p;
  if (off & 4095) { *__errno_location() = 22; return (void *)-1; }
  p = (void *)syscall(192 /* mmap2 */, addr, len, prot, flags, fd, (unsigned long)(off >> 12));
  if ((flags & MAP_FIXED_NOREPLACE_) && p != (void *)-1 && p != addr) {
    syscall(91 /* munmap */, p, len);
    *__errno_location() = 17; /* EEXIST */
    return (void *)-1;
  }
  return p;
}
void *mmap(void *addr, size_t len, int prot, int flags, int fd, long off) {
  return do_mmap(addr, len, prot, flags, fd, (long long)(unsigned long)off);
}
void *mmap64(void *addr, size_t len, int prot, int flags, int fd, long long off) {
  return do_mmap(addr, len, prot, flags, fd, off);
}

/* glibc's i386 struct sigaction: handler, 128-byte mask, flags, restorer. */
struct ksa { void *handler; unsigned long mask[32]; int flags; void *restorer; };
typedef void (*handler_fn)(int, void *, void *);
static handler_fn wine_handler[32];

static void fix_trapno(int sig, void *info, void *ucontext) {
  int *si = info;                                                  /* si_signo, si_errno, si_code */
  unsigned long *gregs = (unsigned long *)((char *)ucontext + 20); /* uc_mcontext.gregs */
  if ((long)gregs[12] == -1) {                                     /* REG_TRAPNO */
    if (sig == 11) gregs[12] = (si[2] == 1 || si[2] == 2) ? 14 : 13; /* page fault, else protection */
    else if (sig == 8) gregs[12] = si[2] == 1 ? 0 : si[2] == 2 ? 4 : 16;
    else if (sig == 4) gregs[12] = 6;
  }
  wine_handler[sig](sig, info, ucontext);
}

int sigaction(int sig, const struct ksa *act, struct ksa *old) {
  static int (*real)(int, const struct ksa *, struct ksa *);
  struct ksa copy;
  int ret;
  if (!real) real = (int (*)(int, const struct ksa *, struct ksa *))dlsym((void *)-1l /* RTLD_NEXT */, "sigaction");
  if ((sig == 11 || sig == 8 || sig == 4) && act && (act->flags & 4 /* SA_SIGINFO */) &&
      act->handler != (void *)0 && act->handler != (void *)1) {
    copy = *act;
    wine_handler[sig] = (handler_fn)act->handler;
    copy.handler = (void *)fix_trapno;
    ret = real(sig, &copy, old);
  } else {
    ret = real(sig, act, old);
  }
  if (!ret && old && old->handler == (void *)fix_trapno) old->handler = (void *)wine_handler[sig];
  return ret;
}
EOF
  gcc -m32 -O2 -shared -nostdlib -fPIC -fno-stack-protector -o "$shim/lib/i386-linux-gnu/wineqemu.so" \
    "$shim/wineqemu.c" || return 1
  # LD_PRELOAD names $LIB: Wine's 64-bit helpers (the shell of its scripts)
  # get an empty library instead of an error message.
  echo 'void wineqemu_unused(void) {}' >"$shim/empty.c"
  gcc -O2 -shared -nostdlib -fPIC -o "$shim/lib/x86_64-linux-gnu/wineqemu.so" "$shim/empty.c"
}

register_qemu() { # interpreter; as root (--register-qemu). Never over an entry that exists.
  grep -qs binfmt_misc /proc/mounts || mount -t binfmt_misc binfmt_misc "$binfmt" || return 1
  [ -e "$binfmt/qemu-i386" ] && { echo "win32-run: a qemu-i386 entry exists already; not replacing it" >&2; return 1; }
  # Flag F: the kernel opens the interpreter now, so it works in containers too.
  echo ":qemu-i386:M::$binfmt_magic:$binfmt_mask:$1:F" >"$binfmt/register"
}

apt_get() { as_root apt-get -o DPkg::Lock::Timeout=600 "$@"; }

setup() {
  local packages=(wine wine32:i386) missing=() codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  local emulate=0
  if qemu_entry_enabled; then
    emulate=1 # 32-bit programs go through qemu even if the kernel could run them
  elif ! i386_runs; then
    emulate=1
  fi
  for package in "${packages[@]}"; do installed "$package" || missing+=("$package"); done
  local need_qemu=0
  if [ "$emulate" = 1 ] && ! qemu_recent /usr/bin/qemu-i386; then need_qemu=1; fi

  if [ ${#missing[@]} -gt 0 ] || [ "$need_qemu" = 1 ]; then
    export DEBIAN_FRONTEND=noninteractive
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      as_root dpkg --add-architecture i386 || die "dpkg --add-architecture i386 failed"
      echo "win32-run: added the i386 architecture to dpkg (for wine32:i386)"
    fi
    if [ "$need_qemu" = 1 ] && [ "$codename" = bookworm ] &&
      ! grep -rqs '^[^#]*bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
      echo 'deb http://deb.debian.org/debian bookworm-backports main' |
        as_root tee /etc/apt/sources.list.d/bookworm-backports.list >/dev/null
      echo "win32-run: added /etc/apt/sources.list.d/bookworm-backports.list (for qemu-user 8 or later)"
    fi
    apt_get update -qq || die "apt-get update failed"
    if [ ${#missing[@]} -gt 0 ]; then
      apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
        die "installing ${missing[*]} failed"
    fi
    if [ "$need_qemu" = 1 ]; then
      local release=()
      [ "$codename" = bookworm ] && release=(-t bookworm-backports)
      apt_get install -y -qq --no-install-recommends "${release[@]}" qemu-user >/dev/null ||
        die "installing qemu-user failed"
      qemu_recent /usr/bin/qemu-i386 || die "qemu-i386 is older than 8: $(/usr/bin/qemu-i386 --version | head -1)"
    fi
  fi

  if [ "$emulate" = 1 ]; then
    if [ -e "$binfmt/qemu-i386" ]; then
      # Someone else's entry: used as it is, never removed or replaced.
      local interpreter
      interpreter=$(awk '/^interpreter/ {print $2}' "$binfmt/qemu-i386")
      qemu_entry_enabled || die "binfmt_misc has a qemu-i386 entry, disabled; enable it (echo 1 > $binfmt/qemu-i386) or remove it, then run --setup again"
      if [ -x "$interpreter" ] && ! qemu_recent "$interpreter"; then
        die "binfmt_misc's qemu-i386 entry runs $interpreter ($("$interpreter" --version | head -1)), older than 8, which crashes threaded Wine programs; point the entry at qemu 8 or later (e.g. /usr/bin/qemu-i386 from bookworm-backports), then run --setup again"
      fi
    else
      as_root bash "$0" --register-qemu /usr/bin/qemu-i386 || die "registering qemu-i386 with binfmt_misc failed"
      echo "win32-run: registered /usr/bin/qemu-i386 for 32-bit programs with binfmt_misc (there was no entry);" \
        "it stays until reboot, or: echo -1 > $binfmt/qemu-i386"
    fi
    [ -f "$shim/lib/i386-linux-gnu/wineqemu.so" ] || build_shim || die "building the preload library failed"
    i386_runs || die "32-bit programs still do not run"
    echo "win32-run: Wine $(wine_version) under $(/usr/bin/qemu-i386 --version | head -1)"
  else
    echo "win32-run: Wine $(wine_version), 32-bit programs run natively"
  fi
}

wine_environment() {
  export WINEPREFIX=$wine_dir/prefix WINEARCH=win32 WINEDEBUG=-all
  # No Mono or Gecko installs, no menu entries, no debugger on a crash (under
  # qemu it cannot attach and would keep the session alive).
  overrides="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
  if qemu_entry_enabled; then
    [ -f "$shim/lib/i386-linux-gnu/wineqemu.so" ] || die "no preload library in $shim; run --setup first"
    export LD_PRELOAD="$shim/\$LIB/wineqemu.so"
  fi
  unset DISPLAY WAYLAND_DISPLAY # windows go to Wine's null display driver
}

prefix_ready() {
  [ -f "$WINEPREFIX/.kestrune-ready" ] || return 1
  # After a Wine upgrade the prefix must be brought up to date (wineboot keeps
  # wine.inf's time stamp in .update-timestamp).
  [ "$(tr -d '\r\n' <"$WINEPREFIX/.update-timestamp" 2>/dev/null)" = "$(stat -c %Y /usr/share/wine/wine.inf)" ]
}

make_prefix() {
  local started=$SECONDS
  rm -rf "$WINEPREFIX"
  mkdir -p "$wine_dir"
  {
    WINEDLLOVERRIDES=$overrides timeout -k 10 900 wine wineboot -i </dev/null &&
      WINEDLLOVERRIDES=$overrides timeout -k 10 120 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
        </dev/null
  } >"$wine_dir/wine.log" 2>&1 || { cat "$wine_dir/wine.log" >&2; die "creating the Wine prefix failed"; }
  # Stopping the session writes the registry to disk.
  wineserver -k </dev/null >/dev/null 2>&1
  wineserver -w </dev/null >/dev/null 2>&1
  touch "$WINEPREFIX/.kestrune-ready"
  echo "win32-run: Wine prefix made in $((SECONDS - started)) s"
}

run() {
  local program=$1 status
  shift
  [ -f "$program" ] || die "no such program: $program"
  command -v wine >/dev/null || die "Wine is not installed; run --setup first"
  wine_environment
  prefix_ready || make_prefix
  mkdir -p "$wine_dir"
  # wineboot.exe=d: each run is a session of its own without the prefix's
  # start-up services, and nothing keeps running afterwards.
  WINEDLLOVERRIDES="$overrides;wineboot.exe=d" timeout -k 10 "${KESTRUNE_WIN32_TIMEOUT:-600}" \
    wine "$program" "$@" 2>"$wine_dir/wine.log"
  status=$?
  if [ "$status" -ne 0 ]; then
    [ "$status" -eq 124 ] && echo "win32-run: $program timed out" >&2
    [ -s "$wine_dir/wine.log" ] && { echo "win32-run: Wine's messages:" >&2; tail -n 20 "$wine_dir/wine.log" >&2; }
  fi
  return "$status"
}

case "${1:-}" in
  --setup) setup ;;
  --register-qemu) register_qemu "$2" ;;
  "" | -h | --help) sed -n '2,/^set -uo/p' "$0" | sed '$d' ;;
  *) run "$@" ;;
esac
