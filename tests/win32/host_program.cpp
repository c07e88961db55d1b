// The host as it really is, on 32-bit Windows: loads kestrune.auf by path
// with LoadLibrary, finds GetFilterTable by name, reads the declaration as raw
// 32-bit words at the host's byte offsets (never through the filter's own
// record types, so a wrong layout cannot hide), builds its own live record
// and service table, runs band workers on Windows threads, and drives the
// filter through tables of scenarios. Frames, level tables and the power
// function are reduced to digests and compared with those of the native build
// (crosscheck_scenarios.h, kestrune-crosscheck-digests).
//   kestrune-win32-host.exe path\to\kestrune.auf expected-digests.txt
// Prints one line per group of checks and a summary; exits 0 only when every
// check passed.
#include <float.h>
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "module/declaration.h"
#include "module_runner/host_frame.h"
#include "win32/crosscheck_scenarios.h"

// Addresses are stored and passed as 32-bit Words throughout, so a pointer must fit in one word
// without loss.
static_assert(sizeof(void*) == 4, "the host is a 32-bit program");

namespace kestrune::crosscheck {
namespace {

using Word = std::uint32_t;

template <class T>
Word AddressOf(T* pointer) {
  // Goes through uintptr_t because a pointer cannot be cast straight to an integer type; on this
  // target both are 32 bits.
  return static_cast<Word>(reinterpret_cast<std::uintptr_t>(pointer));
}

// ---------------------------------------------------------------------------
// Checks, counted per group.

struct Tally {
  int passed = 0;
  int failed = 0;
};

// total runs across the whole program and decides the exit code; group is printed and reset by
// EndGroup after each group of checks.
Tally total;
Tally group;
// Counts every failure, shown or not. Only the first kMaxFailuresShown of the whole run are
// printed, so a broken module cannot flood the output.
int failures_shown = 0;
constexpr int kMaxFailuresShown = 25;

// Each check bumps the same counter in both tallies, so group sums always add up to total.
void Check(bool ok, const std::string& what) {
  Tally* tallies[] = {&total, &group};
  for (Tally* t : tallies) ++(ok ? t->passed : t->failed);
  if (!ok && failures_shown++ < kMaxFailuresShown) std::printf("  FAILED %s\n", what.c_str());
}

template <class A, class B>
void CheckEqual(const A& actual, const B& expected, const std::string& what) {
  // Both values go through std::to_string, so A and B must be arithmetic types.
  Check(actual == expected, what + ": got " + std::to_string(actual) + ", expected " + std::to_string(expected));
}

// Always 16 lowercase digits, zero-padded, filled from the low nibble upward; for example, 0x1f
// becomes "000000000000001f". This keeps the output in the same form as the digest file.
std::string Hex(std::uint64_t value) {
  char text[17];
  for (int i = 15; i >= 0; --i, value >>= 4) text[i] = "0123456789abcdef"[value & 15];
  text[16] = '\0';
  return text;
}

// DWORD subtraction wraps modulo 2^32, so the elapsed time stays right even if GetTickCount wraps
// during a group.
void EndGroup(const char* name, DWORD started) {
  std::printf("%-12s %4d passed, %d failed (%.1f s)\n", name, group.passed, group.failed,
              static_cast<double>(GetTickCount() - started) / 1000.0);
  group = {};
}

// ---------------------------------------------------------------------------
// Raw access to the module's records: 32-bit little-endian words at byte
// offsets, as the host reads them.

Word ReadWord(Word address, Word byte_offset) {
  Word word;
  // memcpy reads the word without assuming the address is aligned or of type Word. The addition is
  // done in 32 bits, as the host does it.
  std::memcpy(&word, reinterpret_cast<const void*>(address + byte_offset), sizeof word);
  return word;
}

// index counts words, not bytes: index 2 reads bytes 8 to 11.
std::int32_t ReadInt(Word address, Word index) { return static_cast<std::int32_t>(ReadWord(address, 4 * index)); }

std::vector<std::uint8_t> ReadText(Word address) {
  std::vector<std::uint8_t> bytes;
  // Collects bytes up to the zero terminator and leaves it out, to match HexBytes and AsciiBytes.
  for (const auto* p = reinterpret_cast<const std::uint8_t*>(address); *p != 0; ++p) bytes.push_back(*p);
  return bytes;
}

// "52 28 8a" -> {0x52, 0x28, 0x8a}.
std::vector<std::uint8_t> HexBytes(const char* hex) {
  std::vector<std::uint8_t> bytes;
  // strtoul skips leading spaces and sets end past the digits it used. When it finds no digits, it
  // leaves end equal to hex, which ends the loop. For example, "52 28" gives 0x52, then 0x28, then
  // stops at the terminator.
  for (char* end = nullptr;; hex = end) {
    const unsigned long byte = std::strtoul(hex, &end, 16);
    if (end == hex) return bytes;
    bytes.push_back(static_cast<std::uint8_t>(byte));
  }
}

std::vector<std::uint8_t> AsciiBytes(const char* text) { return {text, text + std::strlen(text)}; }

// True when address lies in the image the loader mapped for module.
bool InModule(Word address, HMODULE module) {
  MEMORY_BASIC_INFORMATION info;
  // Address 0 is refused before VirtualQuery. VirtualQuery returns 0 for addresses it cannot
  // describe, and that also counts as outside.
  if (address == 0 || VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) == 0) return false;
  // A loaded module's HMODULE is its image base, so any address in any section of the image has
  // that base as its AllocationBase.
  return info.AllocationBase == module;
}

// ---------------------------------------------------------------------------
// Calls into the filter. All entries are cdecl: arguments on the stack, right
// to left, removed by the caller.

// Calls the cdecl function fn with `count` words from args, with the stack
// pointer `offset` bytes past a 16-byte boundary at the call instruction
// (compilers for this target keep it on the boundary); returns eax.
extern "C" Word CallWithStackAt(Word fn, const Word* args, Word count,
                                Word offset) __asm__("kestrune_call_with_stack_at");
// Saves ebp, esi and edi. It reserves count words plus 64 spare bytes below the current stack,
// rounds down to 16, then adds offset. It copies the arguments there with rep movsl and calls fn.
// For example, offset 4 puts the first argument at 16k+4. The stack is restored from ebp, so cdecl
// cleanup by the caller needs no argument count.
__asm__(
    ".text\n"
    ".p2align 4\n"
    "kestrune_call_with_stack_at:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 16(%ebp), %ecx\n"
    "  leal 0(,%ecx,4), %eax\n"
    "  movl %esp, %edx\n"
    "  subl %eax, %edx\n"
    "  subl $64, %edx\n"
    "  andl $-16, %edx\n"
    "  addl 20(%ebp), %edx\n"
    "  movl %edx, %esp\n"
    "  movl %edx, %edi\n"
    "  movl 12(%ebp), %esi\n"
    "  cld\n"
    "  rep movsl\n"
    "  call *8(%ebp)\n"
    "  leal -8(%ebp), %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n");

// Global and read by every Call* helper, including band workers on other threads. It is set only
// before a call and reset to 0 after it, so workers see a steady value.
Word stack_offset = 0; // 0: plain calls as compiled; 4, 8, 12: through CallWithStackAt

using GetFilterTableEntry = Word(__cdecl*)();
using ProcessFrameEntry = std::int32_t(__cdecl*)(Word live_record, Word frame);
using SettingChangedEntry = std::int32_t(__cdecl*)(Word live_record, std::int32_t code);
using BandWorker = void(__cdecl*)(std::int32_t band_index, std::int32_t band_count, Word p1, Word p2);

Word CallGetFilterTable(Word entry) {
  // With offset 0, calls go through a cdecl function pointer and get whatever alignment this
  // program's compiler keeps.
  if (stack_offset != 0) return CallWithStackAt(entry, nullptr, 0, stack_offset);
  return reinterpret_cast<GetFilterTableEntry>(entry)();
}

std::int32_t CallProcessFrame(Word entry, Word live_record, Word frame) {
  const Word args[] = {live_record, frame};
  if (stack_offset != 0) return static_cast<std::int32_t>(CallWithStackAt(entry, args, 2, stack_offset));
  return reinterpret_cast<ProcessFrameEntry>(entry)(live_record, frame);
}

std::int32_t CallSettingChanged(Word entry, Word live_record, std::int32_t code) {
  const Word args[] = {live_record, static_cast<Word>(code)};
  if (stack_offset != 0) return static_cast<std::int32_t>(CallWithStackAt(entry, args, 2, stack_offset));
  return reinterpret_cast<SettingChangedEntry>(entry)(live_record, code);
}

void CallWorker(Word worker, std::int32_t band_index, std::int32_t band_count, Word p1, Word p2) {
  const Word args[] = {static_cast<Word>(band_index), static_cast<Word>(band_count), p1, p2};
  if (stack_offset != 0) {
    CallWithStackAt(worker, args, 4, stack_offset);
  } else {
    reinterpret_cast<BandWorker>(worker)(band_index, band_count, p1, p2);
  }
}

// ---------------------------------------------------------------------------
// The host's side: live record, slider and checkbox values, service table.

constexpr int kServiceSlots = 52;
// Slot indices are in words, and the byte offset is four times the index (21 × 4 = 84). Slots
// other than these two are filled with UnexpectedService by SetUpHost.
constexpr int kRefreshWindowSlot = 21; // byte 84
constexpr int kRunParallelSlot = 51;   // byte 204
constexpr Word kLiveSliders = 17;      // byte 68
constexpr Word kLiveCheckbox = 18;     // byte 72
constexpr Word kLiveServices = 24;     // byte 96
// The live record is a copy of the declaration's first 35 words, with words 17, 18 and 24 then
// replaced by the host.
constexpr Word kRecordWords = 35;

// One global instance holds the record, the values and the service table, which the filter reaches
// only through addresses, together with counters the checks read after each call.
struct Host {
  Word live_record[kRecordWords];
  std::int32_t sliders[9];
  std::int32_t checkbox;
  Word services[kServiceSlots];
  // What the services saw.
  int refresh_calls;
  Word refresh_argument;
  int run_parallel_calls;
  Word run_parallel_p1, run_parallel_p2;
  // Counts distinct thread ids among the ThreadWork entries, so it equals the thread count only if
  // each thread actually ran.
  int distinct_threads; // threads the last RunParallel call's bands ran on
  int unexpected_service_calls;
  // How RunParallel splits the work.
  std::int32_t band_count;
  std::int32_t thread_count;
};

Host host;

std::int32_t __cdecl RefreshWindow(Word live_record) {
  ++host.refresh_calls;
  host.refresh_argument = live_record;
  return 1;
}

struct ThreadWork {
  Word worker, p1, p2;
  std::int32_t first_band, band_step, band_count;
  DWORD thread_id;
};

void RunBands(ThreadWork& work) {
  work.thread_id = GetCurrentThreadId();
  // Thread t starts at band t and steps by the thread count. For example, 12 bands on 4 threads
  // give thread 1 bands 1, 5 and 9.
  for (std::int32_t band = work.first_band; band < work.band_count; band += work.band_step) {
    CallWorker(work.worker, band, work.band_count, work.p1, work.p2);
  }
}

DWORD WINAPI BandThread(LPVOID work) {
  RunBands(*static_cast<ThreadWork*>(work));
  return 0;
}

// Runs the bands on thread_count threads (this one included), thread t taking
// bands t, t + threads, ...; returns once all have returned.
std::int32_t __cdecl RunParallel(Word worker, Word p1, Word p2) {
  ++host.run_parallel_calls;
  host.run_parallel_p1 = p1;
  host.run_parallel_p2 = p2;
  const std::int32_t bands = host.band_count;
  // Clamps the thread count to 1..bands, so no thread is left without a band. For example, 8
  // threads and 3 bands give 3 threads. If bands is 0 or less, one thread runs and its loop does
  // nothing.
  const std::int32_t threads = std::max(1, std::min(host.thread_count, bands));
  // Sized once, before any thread starts, so the element addresses handed to CreateThread never
  // move.
  std::vector<ThreadWork> work(static_cast<std::size_t>(threads));
  std::vector<HANDLE> handles;
  for (std::int32_t t = 0; t < threads; ++t) {
    work[static_cast<std::size_t>(t)] = {worker, p1, p2, t, threads, bands, 0};
    if (t == 0) continue;
    const HANDLE thread = CreateThread(nullptr, 0, BandThread, &work[static_cast<std::size_t>(t)], 0, nullptr);
    if (thread == nullptr) {
      std::printf("CreateThread failed: %lu\n", GetLastError());
      std::exit(3);
    }
    handles.push_back(thread);
  }
  // The calling thread takes bands 0, threads, ... itself, and only then waits for the others.
  // That is why only threads - 1 threads are created.
  RunBands(work[0]);
  if (!handles.empty()) WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, INFINITE);
  for (HANDLE thread : handles) CloseHandle(thread);
  std::vector<DWORD> ids;
  for (const ThreadWork& w : work) ids.push_back(w.thread_id);
  std::sort(ids.begin(), ids.end());
  // Sorts and removes duplicates, so a thread id seen twice is counted once.
  host.distinct_threads = static_cast<int>(std::unique(ids.begin(), ids.end()) - ids.begin());
  return 1;
}

// Every slot the filter has no business calling.
std::int32_t __cdecl UnexpectedService() {
  // Counted and never reset, so the checks at the ends of the linking and frame groups cover every
  // call made since the program started.
  ++host.unexpected_service_calls;
  return 0;
}

// A live record from the declaration's 35 words, with the host's words 17,
// 18 and 24 filled in; sliders and checkbox at the declared defaults.
void SetUpHost(Word declaration, bool offer_run_parallel) {
  // The declaration's word 6 (byte 24) points to the slider defaults and word 11 (byte 44) to the
  // checkbox default. The nine sliders and the checkbox start from those values.
  for (Word i = 0; i < kRecordWords; ++i) host.live_record[i] = ReadWord(declaration, 4 * i);
  for (Word i = 0; i < 9; ++i) host.sliders[i] = ReadInt(ReadWord(declaration, 24), i);
  host.checkbox = ReadInt(ReadWord(declaration, 44), 0);
  host.live_record[kLiveSliders] = AddressOf(host.sliders);
  host.live_record[kLiveCheckbox] = AddressOf(&host.checkbox);
  host.live_record[kLiveServices] = AddressOf(host.services);
  // First fills all 52 slots, then overwrites the two the filter may use. With offer_run_parallel
  // false, slot 51 is null, which tells the filter to run without bands.
  for (Word& slot : host.services) slot = AddressOf(&UnexpectedService);
  host.services[kRefreshWindowSlot] = AddressOf(&RefreshWindow);
  host.services[kRunParallelSlot] = offer_run_parallel ? AddressOf(&RunParallel) : 0;
}

Word LiveRecord() { return AddressOf(host.live_record); }

// ---------------------------------------------------------------------------
// Frames as the host owns them: guard pixels before and after the image and
// in the gap between width and pitch, all holding a sentinel.

static_assert(sizeof(Pixel) == 6);
constexpr Pixel kSentinel = std::bit_cast<Pixel>(standin::HostFrame::kSentinel);
constexpr std::int32_t kGuardPixels = 32;
constexpr Word kFrameWords = 8;
constexpr Word kHostWordMarker = 0xC0DE0000;

class Frame {
 public:
  Frame(std::int32_t width, std::int32_t height, std::int32_t row_pitch)
      : width_(width),
        height_(height),
        pitch_(row_pitch),
        storage_(static_cast<std::size_t>(2 * kGuardPixels + std::max(height, 0) * std::max(row_pitch, 0)), kSentinel) {
    // Words the filter has no reason to write carry a marker 0xC0DE0000 + index, so
    // HostPartsUntouched notices a write to any of them.
    for (Word i = 0; i < kFrameWords; ++i) info_[i] = kHostWordMarker + i;
    info_[1] = AddressOf(storage_.data() + kGuardPixels); // byte 4: first pixel
    info_[3] = static_cast<Word>(width);                  // byte 12
    info_[4] = static_cast<Word>(height);                 // byte 16
    info_[5] = static_cast<Word>(row_pitch);              // byte 20: pitch in pixels
  }

  Word info() { return AddressOf(info_); }
  Pixel& at(std::int32_t x, std::int32_t row) {
    // There is no bounds check: callers keep x within the width and row within the height, so the
    // index stays between the guard regions.
    return storage_[static_cast<std::size_t>(kGuardPixels + row * pitch_ + x)];
  }

  // The frame record is as the host wrote it, and every pixel outside the
  // image still holds the sentinel.
  bool HostPartsUntouched() const {
    // Recomputes every word the constructor wrote, including the first-pixel address, and compares
    // all eight at once.
    const Word expected[] = {kHostWordMarker,
                             AddressOf(storage_.data() + kGuardPixels),
                             kHostWordMarker + 2,
                             static_cast<Word>(width_),
                             static_cast<Word>(height_),
                             static_cast<Word>(pitch_),
                             kHostWordMarker + 6,
                             kHostWordMarker + 7};
    if (std::memcmp(expected, info_, sizeof info_) != 0) return false;
    // Only the first width columns of each row belong to the image. The rest, up to the pitch, are
    // gap pixels that must keep the sentinel. For example, width 37 with pitch 41 leaves 4 gap
    // pixels per row. A negative width gives 0 columns.
    const std::int32_t columns = std::clamp(width_, 0, std::max(pitch_, 0));
    for (std::size_t i = 0; i < storage_.size(); ++i) {
      const auto offset = static_cast<std::int32_t>(i) - kGuardPixels;
      // The guards at both ends are excluded before the modulo. With height or pitch 0, the
      // storage is only the guards, so no offset reaches the modulo.
      const bool in_image = offset >= 0 && i < storage_.size() - kGuardPixels && offset % pitch_ < columns;
      if (!in_image && std::memcmp(&storage_[i], &kSentinel, sizeof kSentinel) != 0) return false;
    }
    return true;
  }

 private:
  std::int32_t width_, height_, pitch_;
  std::vector<Pixel> storage_;
  Word info_[kFrameWords];
};

// ---------------------------------------------------------------------------
// Expected digests from the native build: "name hex" per line.

std::map<std::string, std::uint64_t> expected_digests;
int digests_compared = 0;

// Each line is read as a name of up to 127 characters and a hex value of up to 31. A repeated name
// keeps its last value.
bool LoadExpectedDigests(const char* path) {
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char name[128];
  char hex[32];
  while (std::fscanf(file, "%127s %31s", name, hex) == 2) expected_digests[name] = std::strtoull(hex, nullptr, 16);
  std::fclose(file);
  // An empty or unparsable file counts as a failure, just as a missing file does.
  return !expected_digests.empty();
}

void CheckDigest(const std::string& name, std::uint64_t digest) {
  const auto found = expected_digests.find(name);
  // Counted whether or not the name is found. main later compares this count with the number of
  // native digests, so a native digest the host never computed shows up as a mismatch.
  ++digests_compared;
  if (found == expected_digests.end()) {
    Check(false, name + ": no native digest");
  } else {
    Check(found->second == digest, name + ": digest " + Hex(digest) + ", native " + Hex(found->second));
  }
}

// ---------------------------------------------------------------------------
// Groups of checks.

struct Module {
  HMODULE handle;
  Word declaration;
};

Module CheckLoading(const char* path) {
  char full_path[MAX_PATH];
  // If the full path cannot be formed, the path is used as given.
  if (GetFullPathNameA(path, MAX_PATH, full_path, nullptr) == 0) std::strcpy(full_path, path);
  const HMODULE module = LoadLibraryA(full_path);
  Check(module != nullptr, std::string("LoadLibrary(") + full_path + ") error " + std::to_string(GetLastError()));
  if (module == nullptr) return {nullptr, 0};
  // GetFilterTable@0 is the stdcall-decorated form of the same zero-argument name. The checks
  // require both exports and require them to be the same address.
  const Word plain = static_cast<Word>(reinterpret_cast<std::uintptr_t>(GetProcAddress(module, "GetFilterTable")));
  const Word decorated =
      static_cast<Word>(reinterpret_cast<std::uintptr_t>(GetProcAddress(module, "GetFilterTable@0")));
  Check(plain != 0, "GetFilterTable is exported");
  Check(decorated != 0, "GetFilterTable@0 is exported");
  Check(plain == decorated, "both names give the same entry");
  Check(InModule(plain, module), "the entry lies in the module");
  if (plain == 0) return {module, 0};

  // The 35-word snapshot taken after the first call is compared with the record after the second
  // call, so GetFilterTable must neither move nor rewrite it.
  const Word first = CallGetFilterTable(plain);
  Word snapshot[kRecordWords];
  std::memcpy(snapshot, reinterpret_cast<const void*>(first), sizeof snapshot);
  const Word second = CallGetFilterTable(decorated != 0 ? decorated : plain);
  Check(first != 0 && InModule(first, module), "GetFilterTable returns a record in the module");
  Check(first == second, "GetFilterTable returns the same record on every call");
  Check(std::memcmp(snapshot, reinterpret_cast<const void*>(second), sizeof snapshot) == 0,
        "the record is unchanged between calls");
  return {module, first};
}

void CheckDeclaration(const Module& module) {
  const Word d = module.declaration;
  // Words holding addresses, each into the module's own image.
  constexpr Word kAddressWords[] = {3, 5, 6, 7, 8, 10, 11, 12, 15, 21};
  struct ValueWord {
    Word word;
    Word value;
  };
  // Every word that is not an address must equal the value listed here, or 0 if it is not listed.
  // The loop below picks the listed value by index, and the last match wins.
  constexpr ValueWord kValueWords[] = {{0, 0x00040000}, {4, 9}, {9, 1}};
  for (Word w = 0; w < kRecordWords; ++w) {
    const Word value = ReadWord(d, 4 * w);
    const std::string what = "declaration word " + std::to_string(w) + " (byte " + std::to_string(4 * w) + ")";
    if (std::find(std::begin(kAddressWords), std::end(kAddressWords), w) != std::end(kAddressWords)) {
      Check(InModule(value, module.handle), what + " points into the module");
    } else {
      Word expected = 0;
      for (const ValueWord& v : kValueWords) expected = v.word == w ? v.value : expected;
      CheckEqual(value, expected, what);
    }
  }

  Check(ReadText(ReadWord(d, 12)) == AsciiBytes("Kestrune"), "display name (word 3)");
  Check(ReadText(ReadWord(d, 84)) == AsciiBytes("Kestrune ver0.0.1 by Dovrel"), "information text (word 21)");

  struct SliderDeclaration {
    const char* shift_jis_name; // hex bytes, zero terminator not included
    std::int32_t default_value, minimum, maximum;
  };
  constexpr SliderDeclaration kSliders[9] = {
      {"52 28 8a 4b 92 b2 29", 5, 2, 256},   {"47 28 8a 4b 92 b2 29", 5, 2, 256},
      {"42 28 8a 4b 92 b2 29", 5, 2, 256},   {"67 61 6d 6d 61 31 52", 100, 1, 260},
      {"67 61 6d 6d 61 31 47", 100, 1, 260}, {"67 61 6d 6d 61 31 42", 100, 1, 260},
      {"67 61 6d 6d 61 32 52", 100, 1, 260}, {"67 61 6d 6d 61 32 47", 100, 1, 260},
      {"67 61 6d 6d 61 32 42", 100, 1, 260}};
  for (Word i = 0; i < 9; ++i) {
    const std::string what = "slider " + std::to_string(i);
    // Word 5 (byte 20) points to an array of name pointers, and words 6, 7 and 8 point to the
    // default, minimum and maximum arrays.
    const Word name = ReadWord(ReadWord(d, 20), 4 * i);
    // Names are compared as raw bytes with no conversion, so the exact encoded bytes in the module
    // must match.
    Check(InModule(name, module.handle) && ReadText(name) == HexBytes(kSliders[i].shift_jis_name), what + " name");
    CheckEqual(ReadInt(ReadWord(d, 24), i), kSliders[i].default_value, what + " default");
    CheckEqual(ReadInt(ReadWord(d, 28), i), kSliders[i].minimum, what + " minimum");
    CheckEqual(ReadInt(ReadWord(d, 32), i), kSliders[i].maximum, what + " maximum");
  }
  // Word 10 (byte 40) points to the checkbox label pointers and word 11 (byte 44) to their
  // defaults.
  const Word label = ReadWord(ReadWord(d, 40), 0);
  Check(InModule(label, module.handle) &&
            ReadText(label) == HexBytes("52 47 42 83 58 83 89 83 43 83 68 83 6f 81 5b 93 af 8a fa"),
        "checkbox label (Shift_JIS)");
  CheckEqual(ReadInt(ReadWord(d, 44), 0), 1, "checkbox default");
}

void CheckSliderLinking(Word declaration) {
  constexpr std::int32_t kMixed[9] = {3, 4, 5, 60, 70, 80, 110, 120, 130};
  constexpr std::int32_t kEqualGamma1[9] = {3, 4, 5, 90, 90, 90, 110, 120, 130};
  struct LinkCase {
    const char* name;
    const std::int32_t* start;
    std::int32_t checkbox;
    std::int32_t moved; // slider the user moved, -1 for none
    std::int32_t value;
    std::int32_t code;
    std::int32_t after[9];
    int refresh_calls;
  };
  constexpr std::int32_t kBase = 0x10000;
  const LinkCase cases[] = {
      {"levels R, linked", kMixed, 1, 0, 8, kBase + 0, {8, 8, 8, 60, 70, 80, 110, 120, 130}, 1},
      {"levels B, linked", kMixed, 1, 2, 256, kBase + 2, {256, 256, 256, 60, 70, 80, 110, 120, 130}, 1},
      {"gamma1G, linked", kMixed, 1, 4, 150, kBase + 4, {3, 4, 5, 150, 150, 150, 110, 120, 130}, 1},
      {"gamma2R, linked", kMixed, 1, 6, 1, kBase + 6, {3, 4, 5, 60, 70, 80, 1, 1, 1}, 1},
      {"gamma2B, linked", kMixed, 1, 8, 260, kBase + 8, {3, 4, 5, 60, 70, 80, 260, 260, 260}, 1},
      {"any non-zero checkbox links", kMixed, -7, 3, 90, kBase + 3, {3, 4, 5, 90, 90, 90, 110, 120, 130}, 1},
      {"out-of-range value copied", kMixed, 1, 1, -40, kBase + 1, {-40, -40, -40, 60, 70, 80, 110, 120, 130}, 1},
      {"code of an unmoved slider", kMixed, 1, -1, 0, kBase + 7, {3, 4, 5, 60, 70, 80, 120, 120, 120}, 1},
      {"group already equal", kEqualGamma1, 1, 5, 90, kBase + 5, {3, 4, 5, 90, 90, 90, 110, 120, 130}, 1},
      {"levels G, unlinked", kMixed, 0, 1, 9, kBase + 1, {3, 9, 5, 60, 70, 80, 110, 120, 130}, 0},
      {"gamma1R, unlinked", kMixed, 0, 3, 200, kBase + 3, {3, 4, 5, 200, 70, 80, 110, 120, 130}, 0},
      {"gamma2G, unlinked", kMixed, 0, 7, 5, kBase + 7, {3, 4, 5, 60, 70, 80, 110, 5, 130}, 0},
      {"code 0", kMixed, 1, 0, 9, 0, {9, 4, 5, 60, 70, 80, 110, 120, 130}, 0},
      {"code 0x10000 + 9", kMixed, 1, -1, 0, kBase + 9, {3, 4, 5, 60, 70, 80, 110, 120, 130}, 0},
      {"code 0xFFFF", kMixed, 1, -1, 0, kBase - 1, {3, 4, 5, 60, 70, 80, 110, 120, 130}, 0},
      {"code -1", kMixed, 1, -1, 0, -1, {3, 4, 5, 60, 70, 80, 110, 120, 130}, 0},
      {"code -0x10000", kMixed, 1, -1, 0, -kBase, {3, 4, 5, 60, 70, 80, 110, 120, 130}, 0},
      {"most negative code", kMixed, 1, -1, 0, kMinInt, {3, 4, 5, 60, 70, 80, 110, 120, 130}, 0},
      {"code 0x20000", kMixed, 1, -1, 0, 2 * kBase, {3, 4, 5, 60, 70, 80, 110, 120, 130}, 0},
  };
  // Every case is run twice: once with plain calls and once with the stack 4 bytes off the
  // boundary.
  for (Word offset : {0u, 4u}) {
    stack_offset = offset;
    for (const LinkCase& c : cases) {
      SetUpHost(declaration, true);
      std::copy(c.start, c.start + 9, host.sliders);
      host.checkbox = c.checkbox;
      // The cases show the rule checked: code 0x10000 + i with the checkbox non-zero copies slider
      // i to both others of its group of three and refreshes once. For example, code kBase + 7
      // copies 120 into sliders 6 and 8. Other codes, or a zero checkbox, leave the rest untouched
      // and do not refresh.
      if (c.moved >= 0) host.sliders[c.moved] = c.value;
      host.refresh_calls = 0;
      const std::string what = std::string(c.name) + (offset != 0 ? ", stack off by 4" : "");
      // Word 15 of the live record is the entry for a changed setting. Every case, even an ignored
      // code, must return 1.
      CheckEqual(CallSettingChanged(host.live_record[15], LiveRecord(), c.code), 1, what + ": result");
      Check(std::equal(std::begin(c.after), std::end(c.after), host.sliders), what + ": sliders");
      CheckEqual(host.refresh_calls, c.refresh_calls, what + ": RefreshWindow calls");
      if (c.refresh_calls > 0) Check(host.refresh_argument == LiveRecord(), what + ": RefreshWindow gets the record");
      CheckEqual(host.checkbox, c.checkbox, what + ": checkbox untouched");
    }
  }
  stack_offset = 0;
  CheckEqual(host.unexpected_service_calls, 0, "calls of other service slots");
}

// Processes one frame: the scenario's band split and host mode, RunParallel
// offered when band_count > 0. Checks what any frame must satisfy.
void ProcessFrame(Frame& frame, const std::int32_t (&sliders)[9], std::int32_t band_count, std::int32_t thread_count,
                  HostMode mode, const std::string& what) {
  host.band_count = band_count;
  host.thread_count = thread_count;
  // The slot is set on every frame, so a scenario with band_count 0 gets a null RunParallel even
  // after earlier frames offered it.
  host.services[kRunParallelSlot] = band_count > 0 ? AddressOf(&RunParallel) : 0;
  host.run_parallel_calls = 0;
  std::copy(std::begin(sliders), std::end(sliders), host.sliders);
  // _controlfp(0, 0) only reads the current control word, which is restored after the call.
  const unsigned int control = _controlfp(0, 0);
  if (mode == HostMode::kX87Precision53) _controlfp(_PC_53, _MCW_PC);
  stack_offset = mode == HostMode::kStackOff4 ? 4 : mode == HostMode::kStackOff8 ? 8 : 0;
  if (mode == HostMode::kStackOff12) stack_offset = 12;

  // Word 12 of the live record is the frame entry. It gets the live record and the frame record,
  // each as a 32-bit address.
  const std::int32_t result = CallProcessFrame(host.live_record[12], LiveRecord(), frame.info());

  stack_offset = 0;
  if (mode == HostMode::kX87Precision53) {
    std::uint16_t x87_control;
    // Reads the x87 control word directly, not through _controlfp. Bits 8 to 9 hold the precision,
    // and 0x200 is 53 bits, so this checks that the filter left the host's setting as it found it.
    __asm__ volatile("fnstcw %0" : "=m"(x87_control));
    Check((x87_control & 0x300) == 0x200, what + ": x87 precision was 53 bits");
    _controlfp(control, _MCW_PC);
  }
  CheckEqual(result, 1, what + ": result");
  Check(frame.HostPartsUntouched(), what + ": frame record and pixels outside the image untouched");
  CheckEqual(host.run_parallel_calls, band_count > 0 ? 1 : 0, what + ": RunParallel calls");
  if (band_count > 0) {
    Check(host.run_parallel_p1 == LiveRecord() && host.run_parallel_p2 == frame.info(),
          what + ": RunParallel gets the record and the frame");
    CheckEqual(host.distinct_threads, std::max(1, std::min(thread_count, band_count)), what + ": threads used");
  }
  Check(std::equal(std::begin(sliders), std::end(sliders), host.sliders), what + ": sliders untouched");
}

// Known round trips through the module's tables.
void CheckPixels() {
  // The live record must already be set up by SetUpHost (main does this just before). ProcessFrame
  // changes only the sliders, the band split and slot 51.
  const std::int32_t* kDefaults = kSliderDefaults;
  constexpr std::int32_t kIdentity[9] = {256, 256, 256, 100, 100, 100, 100, 100, 100};
  constexpr std::int32_t kTwoLevels[9] = {2, 2, 2, 100, 100, 100, 100, 100, 100};
  constexpr std::int32_t kExtremes[9] = {2, 256, 17, 1, 1023, 260, 1023, 1, 3};
  struct PixelCase {
    const char* name;
    const std::int32_t* sliders;
    Pixel in, out;
  };
  const PixelCase cases[] = {
      {"black, defaults", kDefaults, {0, 0, 0}, {0, 0, 0}},
      {"white, defaults", kDefaults, {4096, 0, 0}, {4096, 0, 0}},
      {"black, extreme settings", kExtremes, {0, 0, 0}, {0, 0, 0}},
      {"white, extreme settings", kExtremes, {4096, 0, 0}, {4096, 0, 0}},
      {"mid-grey, defaults", kDefaults, {2048, 0, 0}, {2056, 0, 0}},
      {"mid-grey, identity", kIdentity, {2048, 0, 0}, {2056, 0, 0}},
      {"colour, defaults", kDefaults, {1000, 500, -300}, {1146, 514, -84}},
      {"colour, identity", kIdentity, {1000, 500, -300}, {1000, 496, -301}},
      {"colour, two levels", kTwoLevels, {1000, 500, -300}, {0, 0, 0}},
      {"light colour, two levels", kTwoLevels, {3000, 100, 200}, {4096, 0, 0}},
      {"16-bit maximum, defaults", kDefaults, {32767, 32767, 32767}, {1693, 1356, 1714}},
      {"16-bit maximum, extreme settings", kExtremes, {32767, 32767, 32767}, {1693, 1356, 1714}},
  };
  for (const PixelCase& c : cases) {
    std::int32_t sliders[9];
    std::copy(c.sliders, c.sliders + 9, sliders);
    // A 3×2 image with pitch 4 leaves one gap pixel per row, so the guard check also covers the
    // gap.
    Frame frame(3, 2, 4);
    for (std::int32_t row = 0; row < 2; ++row) {
      for (std::int32_t x = 0; x < 3; ++x) frame.at(x, row) = c.in;
    }
    // Two bands on two threads: each band covers whatever rows the filter gives it, and the result
    // must not depend on the split.
    ProcessFrame(frame, sliders, 2, 2, HostMode::kPlain, c.name);
    bool all = true;
    for (std::int32_t row = 0; row < 2; ++row) {
      for (std::int32_t x = 0; x < 3; ++x) all = all && std::memcmp(&frame.at(x, row), &c.out, sizeof c.out) == 0;
    }
    Check(all, std::string(c.name) + ": pixels (" + std::to_string(c.in.y) + ", " + std::to_string(c.in.cb) + ", " +
                   std::to_string(c.in.cr) + ") become (" + std::to_string(c.out.y) + ", " + std::to_string(c.out.cb) +
                   ", " + std::to_string(c.out.cr) + ")");
  }
}

void CheckFrameDigests() {
  // Runs the scenarios in table order on the host state left by CheckPixels. Each frame's slider,
  // band and mode settings are set afresh by ProcessFrame.
  for (const FrameScenario& s : kFrameScenarios) {
    Frame frame(s.width, s.height, s.row_pitch);
    FillImage(s, [&frame](std::int32_t x, std::int32_t row, Pixel p) { frame.at(x, row) = p; });
    const std::string name = std::string("frame.") + s.name;
    ProcessFrame(frame, s.sliders, s.band_count, s.thread_count, s.mode, name);
    // Digests only the image pixels. The guards and the gap were already checked by
    // HostPartsUntouched inside ProcessFrame.
    CheckDigest(name, DigestImage(s, [&frame](std::int32_t x, std::int32_t row) { return frame.at(x, row); }));
  }
  CheckEqual(host.unexpected_service_calls, 0, "calls of other service slots");
}

} // namespace
} // namespace kestrune::crosscheck

int main(int argc, char** argv) {
  using namespace kestrune::crosscheck;
  // With no buffering, each result line is written before the next call into the module, which may
  // crash.
  std::setvbuf(stdout, nullptr, _IONBF, 0); // every line out before a crash
  if (argc != 3) {
    std::printf("usage: %s path\\to\\kestrune.auf expected-digests.txt\n", argv[0]);
    return 2;
  }
  if (!LoadExpectedDigests(argv[2])) {
    std::printf("cannot read native digests from %s\n", argv[2]);
    return 2;
  }

  DWORD started = GetTickCount();
  const Module module = CheckLoading(argv[1]);
  EndGroup("loading", started);
  // A declaration of 0 means loading failed. The groups that need the module are skipped, and the
  // table and pow groups still run on the linked-in code.
  if (module.declaration != 0) {
    started = GetTickCount();
    CheckDeclaration(module);
    EndGroup("declaration", started);

    started = GetTickCount();
    CheckSliderLinking(module.declaration);
    EndGroup("linking", started);

    started = GetTickCount();
    SetUpHost(module.declaration, true);
    CheckPixels();
    EndGroup("pixels", started);

    started = GetTickCount();
    CheckFrameDigests();
    EndGroup("frames", started);
  }
  // The level tables and pow results of the 32-bit build of the filter's
  // code, linked into this program: the module keeps its table to itself.
  started = GetTickCount();
  // CheckDigest serves as the sink, so each table digest is looked up by name in the native file.
  DigestLevelTables(CheckDigest);
  EndGroup("tables", started);

  started = GetTickCount();
  DigestPowResults(CheckDigest);
  // This runs after every digest group, so the count covers frames, tables and pow results.
  CheckEqual(digests_compared, static_cast<int>(expected_digests.size()), "native digests compared");
  // FreeLibrary returns zero on failure, which counts as a failed check.
  if (module.handle != nullptr) Check(FreeLibrary(module.handle) != 0, "FreeLibrary");
  EndGroup("pow, unload", started);

  std::printf("win32: %d passed, %d failed\n", total.passed, total.failed);
  // Usage and digest-file errors return 2 above. Here, 0 means every check passed and 1 means at
  // least one failed.
  return total.failed == 0 ? 0 : 1;
}
