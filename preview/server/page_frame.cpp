/*
 * Packs the page's JSON state and filtered picture into one little-endian frame, and reads it
 * back. PackPageFrame tries the proposed channel maps first. MapsHold verifies them over eight
 * bands handed to standin::RunBandsOnThreads, with a shared MapCheck whose flag any band may
 * clear. Failing that, PackPageFrame builds per-channel value lists and sends a palette with 1- or
 * 2-byte indices, or the raw samples when the palette would be too large. UnpackPageFrame checks
 * every length and index against the frame.
 */
#include "preview/server/page_frame.h"

#include <array>
#include <atomic>
#include <cstring>

#include "module_runner/standin_host.h"

namespace kestrune::preview {

namespace {

// Appends the low byte first: 0x01020304 becomes the bytes 04 03 02 01.
void PutWord(std::string& out, std::uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((word >> shift) & 0xFF);
}

// Moves `at` past the word it reads; fewer than four bytes left throws instead of reading past the
// frame.
std::uint32_t GetWord(std::string_view frame, std::size_t& at) {
  if (frame.size() < at + 4) throw Error("page frame: ends early");
  std::uint32_t word = 0;
  for (int i = 0; i < 4; ++i)
    word |= std::uint32_t{static_cast<std::uint8_t>(frame[at + static_cast<std::size_t>(i)])} << (8 * i);
  at += 4;
  return word;
}

// Each index is a mixed-radix number over the channels' value lists: counts 3, 2, 1, 1 and
// positions 2, 1, 0, 0 give ((2*2+1)*1+0)*1+0 = 5. The caller picks Index wide enough for the
// product of the counts.
template <typename Index>
void PutIndices(std::string& out, std::span<const std::uint8_t> rgba,
                const std::array<std::array<std::uint32_t, 256>, 4>& index_of,
                const std::array<std::uint32_t, 4>& counts) {
  const std::size_t pixels = rgba.size() / 4;
  const std::size_t start = out.size();
  out.resize(start + pixels * sizeof(Index));
  char* at = out.data() + start;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = &rgba[i * 4];
    const std::uint32_t index =
        ((index_of[0][p[0]] * counts[1] + index_of[1][p[1]]) * counts[2] + index_of[2][p[2]]) * counts[3] +
        index_of[3][p[3]];
    const auto value = static_cast<Index>(index);
    std::memcpy(at + i * sizeof(Index), &value, sizeof(Index)); // little-endian hosts only (x86)
  }
}

// Whether out = map[c][in] for every sample of one band of pixels. A pixel
// is checked as one 32-bit word against the four maps' entries for its
// samples, each shifted to its byte of the word.
struct MapCheck {
  std::span<const std::uint8_t> rgba;
  std::span<const std::uint8_t> original;
  std::array<std::array<std::uint32_t, 256>, 4> words{};
  std::atomic<bool> holds{true};
};

// Band b of n covers pixels [pixels*b/n, pixels*(b+1)/n): 10 pixels in 4 bands give 0-2, 2-5, 5-7
// and 7-10, so bands neither overlap nor leave a gap.
void KESTRUNE_CDECL CheckOneBand(std::int32_t band, std::int32_t bands, void* job, void*) {
  MapCheck& m = *static_cast<MapCheck*>(job);
  const std::size_t pixels = m.rgba.size() / 4;
  const std::size_t first = pixels * static_cast<std::size_t>(band) / static_cast<std::size_t>(bands);
  const std::size_t end = pixels * static_cast<std::size_t>(band + 1) / static_cast<std::size_t>(bands);
  const std::uint8_t* out = m.rgba.data();
  const std::uint8_t* in = m.original.data();
  std::uint32_t differ = 0;
  for (std::size_t i = first; i < end; ++i) {
    const std::uint8_t* from = in + i * 4;
    std::uint32_t got = 0;
    std::memcpy(&got, out + i * 4, 4); // little-endian hosts only (x86): R in the low byte
    differ |= got ^ (m.words[0][from[0]] | m.words[1][from[1]] | m.words[2][from[2]] | m.words[3][from[3]]);
    // Every 4096 pixels a band gives up once it has found a mismatch or another band has cleared
    // `holds`. The flag is only ever set to false, so stopping early cannot change the answer.
    if ((i & 4095) == 4095 && (differ != 0 || !m.holds.load(std::memory_order_relaxed))) break;
  }
  if (differ != 0) m.holds.store(false, std::memory_order_relaxed);
}

// True when rgba[c] = maps[c * 256 + original[c]] for every sample; bands of
// pixels are checked on all cores.
bool MapsHold(std::span<const std::uint8_t> rgba, std::span<const std::uint8_t> original, const ChannelMaps& maps) {
  if (original.size() != rgba.size()) return false;
  MapCheck check{rgba, original};
  for (std::size_t c = 0; c < 4; ++c) {
    // Pre-shifting each entry to its channel's byte lets a band compare a whole pixel with one
    // XOR.
    for (std::size_t v = 0; v < 256; ++v) check.words[c][v] = std::uint32_t{maps[c * 256 + v]} << (8 * c);
  }
  constexpr std::int32_t kBands = 8;
  standin::RunBandsOnThreads(&CheckOneBand, &check, nullptr, kBands, 0);
  return check.holds.load();
}

void PutHeader(std::string& out, std::string_view json, std::int32_t width, std::int32_t height,
               std::uint32_t bytes_per_pixel, std::uint32_t entries) {
  std::string padded(json);
  // Pads so that the words after the JSON start on a multiple of four: 10 bytes of JSON gain 2
  // spaces, 12 gain none.
  padded.append((4 - padded.size() % 4) % 4, ' ');
  PutWord(out, static_cast<std::uint32_t>(padded.size()));
  out += padded;
  PutWord(out, static_cast<std::uint32_t>(width));
  PutWord(out, static_cast<std::uint32_t>(height));
  PutWord(out, bytes_per_pixel);
  PutWord(out, entries);
}

} // namespace

std::string PackPageFrame(std::string_view json, std::int32_t width, std::int32_t height,
                          std::span<const std::uint8_t> rgba, std::span<const std::uint8_t> original,
                          const ChannelMaps* maps) {
  std::string out;
  // Maps cost 1024 bytes whatever the picture's size, so they are tried first.
  if (maps != nullptr && MapsHold(rgba, original, *maps)) {
    PutHeader(out, json, width, height, 0, 256);
    out.append(reinterpret_cast<const char*>(maps->data()), maps->size());
    return out;
  }

  // The values each channel takes, in order.
  std::array<std::array<bool, 256>, 4> seen{};
  const std::size_t pixels = rgba.size() / 4;
  for (std::size_t i = 0; i < pixels; ++i) {
    // Marks each value every channel takes; the loop below numbers the marked values in ascending
    // order.
    for (std::size_t c = 0; c < 4; ++c) seen[c][rgba[i * 4 + c]] = true;
  }
  std::array<std::array<std::uint32_t, 256>, 4> index_of{};
  std::array<std::vector<std::uint8_t>, 4> values;
  std::array<std::uint32_t, 4> counts{};
  std::uint64_t product = 1;
  for (std::size_t c = 0; c < 4; ++c) {
    for (std::uint32_t v = 0; v < 256; ++v) {
      if (!seen[c][v]) continue;
      index_of[c][v] = static_cast<std::uint32_t>(values[c].size());
      values[c].push_back(static_cast<std::uint8_t>(v));
    }
    // An empty picture leaves a channel with no values; counting it as 1 keeps the product and the
    // indices above zero.
    counts[c] = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(values[c].size()));
    product *= counts[c];
  }
  // 4 reds, 3 greens, 5 blues and 1 alpha give 60 combinations, so one byte per pixel; 20 x 20 x
  // 20 x 1 = 8000 needs two; over 65536 the samples go raw.
  const std::uint32_t bytes_per_pixel = product <= 256 ? 1 : product <= 65536 ? 2 : 4;

  out.reserve(64 + json.size() + (bytes_per_pixel < 4 ? product * 4 : 0) + pixels * bytes_per_pixel);
  if (bytes_per_pixel == 4) {
    PutHeader(out, json, width, height, 4, 0);
    out.append(reinterpret_cast<const char*>(rgba.data()), pixels * 4);
    return out;
  }
  PutHeader(out, json, width, height, bytes_per_pixel, static_cast<std::uint32_t>(product));
  // Entries come in the order the indices count, alpha fastest, so entry k is the colour that
  // index k names.
  for (std::uint32_t r = 0; r < counts[0]; ++r) {
    for (std::uint32_t g = 0; g < counts[1]; ++g) {
      for (std::uint32_t b = 0; b < counts[2]; ++b) {
        for (std::uint32_t a = 0; a < counts[3]; ++a) {
          const auto value = [&](std::size_t c, std::uint32_t i) {
            // Only an empty picture reaches the empty case, and its single entry is written as
            // zeros.
            return static_cast<char>(values[c].empty() ? 0 : values[c][i]);
          };
          out += value(0, r);
          out += value(1, g);
          out += value(2, b);
          out += value(3, a);
        }
      }
    }
  }
  if (bytes_per_pixel == 1) {
    PutIndices<std::uint8_t>(out, rgba, index_of, counts);
  } else {
    PutIndices<std::uint16_t>(out, rgba, index_of, counts);
  }
  return out;
}

UnpackedPageFrame UnpackPageFrame(std::string_view frame, const std::vector<std::uint8_t>& original) {
  UnpackedPageFrame result;
  std::size_t at = 0;
  const std::uint32_t json_length = GetWord(frame, at);
  // Compared against what remains after `at`, which GetWord has just kept within the frame, so a
  // huge declared length fails here rather than overflowing a sum.
  if (json_length % 4 != 0 || frame.size() - at < json_length) throw Error("page frame: bad JSON length");
  result.json = std::string(frame.substr(at, json_length));
  at += json_length;
  result.width = static_cast<std::int32_t>(GetWord(frame, at));
  result.height = static_cast<std::int32_t>(GetWord(frame, at));
  result.bytes_per_pixel = static_cast<std::int32_t>(GetWord(frame, at));
  const std::uint32_t palette_count = GetWord(frame, at);
  const std::size_t pixels = static_cast<std::size_t>(result.width) * static_cast<std::size_t>(result.height);
  const auto bytes = static_cast<std::size_t>(result.bytes_per_pixel);
  // Sample i is map[i % 4][original[i]], and the offset (i & 3) << 8 | original[i] picks it: a
  // blue sample of 7 reads byte 2*256+7 = 519.
  if (bytes == 0) {
    if (palette_count != 256 || frame.size() != at + 1024 || original.size() != pixels * 4) {
      throw Error("page frame: channel maps need 1024 bytes and the original");
    }
    result.rgba.resize(pixels * 4);
    for (std::size_t i = 0; i < result.rgba.size(); ++i) {
      result.rgba[i] = static_cast<std::uint8_t>(frame[at + ((i & 3) << 8 | original[i])]);
    }
    return result;
  }
  // The frame must end exactly after the palette and the indices; extra or missing bytes both
  // throw.
  if ((bytes != 1 && bytes != 2 && bytes != 4) ||
      frame.size() != at + std::size_t{palette_count} * 4 + pixels * bytes) {
    throw Error("page frame: sizes do not add up");
  }
  const std::string_view palette = frame.substr(at, std::size_t{palette_count} * 4);
  at += palette.size();
  result.rgba.resize(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    if (bytes == 4) {
      std::memcpy(&result.rgba[i * 4], frame.data() + at + i * 4, 4);
      continue;
    }
    std::uint32_t index = static_cast<std::uint8_t>(frame[at + i * bytes]);
    if (bytes == 2) index |= std::uint32_t{static_cast<std::uint8_t>(frame[at + i * 2 + 1])} << 8;
    if (index >= palette_count) throw Error("page frame: index outside the palette");
    std::memcpy(&result.rgba[i * 4], palette.data() + std::size_t{index} * 4, 4);
  }
  return result;
}

} // namespace kestrune::preview
