// AVX2 form of the RGBA level look-up by a binary search over run bounds,
// for tables of at most kRgbaLutAvx2SearchBounds bounds per channel.
//
// Channel c's level of input v is the level of its run r(v), the number of
// the channel's bounds b_1 < b_2 < ... that v reaches (rgba_lut.h). With the
// first 15 bounds' compare values (thresholds: v reaches b exactly when the
// signed byte v ^ 0x80 exceeds (b - 1) ^ 0x80; 0x7F, never exceeded, past
// the last bound) as a 16-entry table B[1..15], r(v) up to 15 is found in
// four steps of a branchless binary search: r = 0, then for each step s of
// 8, 4, 2, 1, r grows by s where v reaches B[r + s]. B[r + s] for every
// byte at once is one byte shuffle (vpshufb) of a 16-entry table indexed by
// r; the first step's table has one entry. A last shuffle of the channel's
// first 16 run levels by r gives the level. Per 32 bytes of a channel: 4
// shuffles, 4 compares, 3 ANDs and adds, the level's shuffle.
//
// Bounds past the 15th are counted on top: an input reaching bound j > 15
// has reached the first 15 (r = 15), and its level is that of run 15 plus
// the differences between neighbouring levels at each further bound it
// reaches, in bytes modulo 256. Each costs a compare, an AND and an add per
// 32 bytes of its channel, so the search stays faster than the gathers
// (rgba_lut_avx2_gather.cpp) up to kRgbaLutAvx2SearchBounds bounds.
//
// The channels are taken apart and put back by avx2_channels.h. A table of
// more bounds goes through the scalar form whole.
#include <immintrin.h>

#include <cstring>

#include "colour/kernels/kernel_common.h"
#include "rgba_lut/avx2_channels.h"
#include "rgba_lut/rgba_lut.h"

namespace kestrune {

namespace {

constexpr int kCounted = kRgbaLutAvx2SearchBounds - kRgbaLutMaxBounds;

struct Channel {
  __m256i first;                                   // B[8] in every byte
  __m256i steps[3];                                // entry r: B[r + 4], B[r + 2], B[r + 1] (0x7F past 15)
  __m256i levels;                                  // entry r: the level of run r
  int counted;                                     // bounds past the 15th
  __m256i thresholds[kCounted > 0 ? kCounted : 1]; // each bound's compare value, in every byte
  __m256i deltas[kCounted > 0 ? kCounted : 1];     // its level minus the one before, in every byte
};

struct Search {
  Channel channels[3];
};

KESTRUNE_KERNEL_INLINE void Load(const RgbaLut& lut, Search& s) {
  for (int c = 0; c < 3; ++c) {
    const std::uint8_t* entries = lut.levels[c];
    std::uint8_t bounds[32]; // B[1..15], then never reached
    std::memset(bounds, 0x7F, sizeof bounds);
    std::uint8_t levels[16] = {};
    levels[0] = entries[0];
    Channel& channel = s.channels[c];
    channel.counted = 0;
    int j = 0;
    for (int v = 1; v < kLevelsPerChannel; ++v) {
      if (entries[v] == entries[v - 1]) continue;
      const auto threshold = static_cast<std::uint8_t>((v - 1) ^ 0x80);
      if (++j <= kRgbaLutMaxBounds) {
        bounds[j] = threshold;
        levels[j] = entries[v];
      } else {
        channel.thresholds[channel.counted] = _mm256_set1_epi8(static_cast<char>(threshold));
        channel.deltas[channel.counted] = _mm256_set1_epi8(static_cast<char>(entries[v] - entries[v - 1]));
        ++channel.counted;
      }
    }
    channel.first = _mm256_set1_epi8(static_cast<char>(bounds[8]));
    const int offsets[3] = {4, 2, 1};
    for (int k = 0; k < 3; ++k) channel.steps[k] = BroadcastTable(bounds + offsets[k]);
    channel.levels = BroadcastTable(levels);
  }
}

// The levels of 32 inputs of one channel.
KESTRUNE_KERNEL_INLINE __m256i Levels(__m256i inputs, const Channel& c) {
  const __m256i x = _mm256_xor_si256(inputs, _mm256_set1_epi8(static_cast<char>(0x80)));
  __m256i r = _mm256_and_si256(_mm256_cmpgt_epi8(x, c.first), _mm256_set1_epi8(8));
  r = _mm256_add_epi8(r,
                      _mm256_and_si256(_mm256_cmpgt_epi8(x, _mm256_shuffle_epi8(c.steps[0], r)), _mm256_set1_epi8(4)));
  r = _mm256_add_epi8(r,
                      _mm256_and_si256(_mm256_cmpgt_epi8(x, _mm256_shuffle_epi8(c.steps[1], r)), _mm256_set1_epi8(2)));
  r = _mm256_sub_epi8(r, _mm256_cmpgt_epi8(x, _mm256_shuffle_epi8(c.steps[2], r)));
  __m256i level = _mm256_shuffle_epi8(c.levels, r);
  for (int j = 0; j < c.counted; ++j) {
    level = _mm256_add_epi8(level, _mm256_and_si256(_mm256_cmpgt_epi8(x, c.thresholds[j]), c.deltas[j]));
  }
  return level;
}

struct SearchMap {
  const Search& s;
  __attribute__((always_inline)) __m256i operator()(int c, __m256i x) const { return Levels(x, s.channels[c]); }
};

} // namespace

void ApplyRgbaLutAvx2Search(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, const RgbaLut& lut) {
  if (lut.bound_count > kRgbaLutAvx2SearchBounds) {
    ApplyRgbaLutScalar(in, out, pixels, lut);
    return;
  }
  Search s;
  Load(lut, s);
  MapChannels(in, out, pixels, SearchMap{s});
}

} // namespace kestrune
