/*
 * Reads and writes the picture metadata a JPEG carries in its segments, and applies the EXIF
 * orientation to pixels. The orientation lookup walks the EXIF block as a TIFF structure, and
 * TiffOrder carries the byte order from that lookup to the later read or write of the tag's value.
 * ReadJpegMetadata walks the segments up to the first scan and keeps the first EXIF and XMP
 * payloads. It gives ICC chunks to an IccChunks, which joins them once the walk ends.
 * WithJpegMetadata does the reverse: it splits the profile into chunks again and splices the new
 * segments in after SOI and any leading APP0.
 */
#include "picture/metadata.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kestrune::picture {

namespace {

// The largest size_t, which no offset can reach, because every offset is checked against the
// structure's size before use.
constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);
constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShortType = 3;

// Byte order of a TIFF structure, told by its first four bytes.
struct TiffOrder {
  bool little_endian = false;

  // The caller must already have checked that at + 1 is in range; the function itself does no
  // bounds check.
  std::uint16_t U16(std::span<const std::uint8_t> bytes, std::size_t at) const {
    return little_endian ? static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8)
                         : static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
  }
  // The caller must already have checked that at + 3 is in range.
  std::uint32_t U32(std::span<const std::uint8_t> bytes, std::size_t at) const {
    const std::uint32_t b0 = bytes[at], b1 = bytes[at + 1], b2 = bytes[at + 2], b3 = bytes[at + 3];
    return little_endian ? b0 | b1 << 8 | b2 << 16 | b3 << 24 : b0 << 24 | b1 << 16 | b2 << 8 | b3;
  }
};

// Where the orientation entry of the first directory keeps its value (a
// SHORT in the entry's value field), or kNowhere; every offset is checked
// against the structure's size before it is read.
std::size_t OrientationValueAt(std::span<const std::uint8_t> exif, TiffOrder& order) {
  // Eight bytes hold the byte-order mark, the 42 and the 4-byte offset of the first directory.
  if (exif.size() < 8) return kNowhere;
  if (exif[0] == 'I' && exif[1] == 'I' && exif[2] == 42 && exif[3] == 0) {
    order.little_endian = true;
  } else if (exif[0] == 'M' && exif[1] == 'M' && exif[2] == 0 && exif[3] == 42) {
    order.little_endian = false;
  } else {
    return kNowhere;
  }
  const std::size_t directory = order.U32(exif, 4);
  // The check subtracts from the size instead of adding to the offset, so an offset near the top
  // of its range cannot wrap.
  if (directory > exif.size() || exif.size() - directory < 2) return kNowhere;
  const std::size_t entries = order.U16(exif, directory);
  for (std::size_t i = 0; i < entries; ++i) {
    // After the 2-byte entry count come 12-byte entries; with the directory at 8, entry 1 starts
    // at 8 + 2 + 12 = 22.
    const std::size_t entry = directory + 2 + 12 * i;
    if (entry > exif.size() || exif.size() - entry < 12) return kNowhere;
    if (order.U16(exif, entry) != kOrientationTag) continue;
    // Only a single SHORT is accepted, whose value sits in the first two bytes of the entry's
    // 4-byte value field at entry + 8; any other type or count counts as no tag.
    if (order.U16(exif, entry + 2) != kShortType || order.U32(exif, entry + 4) != 1) return kNowhere;
    return entry + 8;
  }
  return kNowhere;
}

bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// Segment headers, their terminating zeros included.
constexpr std::string_view kExifHeader{"Exif\0\0", 6};
constexpr std::string_view kXmpHeader{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kIccHeader{"ICC_PROFILE\0", 12};
// A segment's length field counts itself: at most this many bytes follow it.
constexpr std::size_t kMaxSegmentPayload = 0xFFFF - 2;
// A chunk gets what a segment can carry after the 12-byte header and its sequence and count bytes:
// 65533 - 12 - 2 = 65519 bytes.
constexpr std::size_t kMaxIccChunkBytes = kMaxSegmentPayload - kIccHeader.size() - 2;
constexpr std::size_t kMaxIccChunks = 255;

constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kApp0 = 0xE0;
constexpr std::uint8_t kApp1 = 0xE1;
constexpr std::uint8_t kApp2 = 0xE2;

// The profile's chunks as they are found, joined once every one is there.
class IccChunks {
 public:
  // The payload still starts with the header, followed by a 1-based sequence number and the chunk
  // count. The first valid chunk fixes the count; a zero, an out-of-range sequence, a count that
  // disagrees or a repeated sequence marks the profile broken for good.
  void Add(std::span<const std::uint8_t> payload) {
    if (payload.size() < kIccHeader.size() + 2) return;
    const std::size_t sequence = payload[kIccHeader.size()];
    const std::size_t count = payload[kIccHeader.size() + 1];
    if (count == 0 || sequence == 0 || sequence > count || (count_ != 0 && count != count_)) {
      broken_ = true;
      return;
    }
    if (count_ == 0) {
      count_ = count;
      chunks_.resize(count);
      present_.resize(count);
    }
    if (present_[sequence - 1]) broken_ = true;
    present_[sequence - 1] = true;
    // Stores a span into the caller's bytes, so Joined must run while those bytes are still alive.
    chunks_[sequence - 1] = payload.subspan(kIccHeader.size() + 2);
  }
  std::vector<std::uint8_t> Joined() const {
    std::vector<std::uint8_t> profile;
    // Empty when broken, when no chunk came, or when any chunk is missing.
    if (broken_ || count_ == 0 || std::find(present_.begin(), present_.end(), false) != present_.end()) return profile;
    for (const auto chunk : chunks_) profile.insert(profile.end(), chunk.begin(), chunk.end());
    return profile;
  }

 private:
  std::size_t count_ = 0;
  bool broken_ = false;
  std::vector<std::span<const std::uint8_t>> chunks_;
  std::vector<bool> present_;
};

void AppendSegment(std::vector<std::uint8_t>& out, std::uint8_t code, std::string_view header,
                   std::span<const std::uint8_t> body, std::span<const std::uint8_t> chunk_numbers = {}) {
  // The length counts its own two bytes plus header, chunk numbers and body; a 100-byte EXIF gives
  // 2 + 6 + 100 = 108, written as 0x00 0x6C.
  const std::size_t length = 2 + header.size() + chunk_numbers.size() + body.size();
  out.push_back(0xFF);
  out.push_back(code);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xFF));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), chunk_numbers.begin(), chunk_numbers.end());
  out.insert(out.end(), body.begin(), body.end());
}

} // namespace

int ExifOrientation(std::span<const std::uint8_t> exif) {
  TiffOrder order;
  const std::size_t at = OrientationValueAt(exif, order);
  if (at == kNowhere) return 1;
  const int orientation = order.U16(exif, at);
  // A stated value outside 1..8 is treated as 1, like a missing tag.
  return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

void SetExifOrientation(std::span<std::uint8_t> exif, int orientation) {
  TiffOrder order;
  const std::size_t at = OrientationValueAt(exif, order);
  if (at == kNowhere) return;
  const auto value = static_cast<std::uint16_t>(orientation);
  // Written in the structure's own byte order: value 6 becomes 06 00 when little-endian and 00 06
  // when big-endian.
  exif[at] = static_cast<std::uint8_t>(order.little_endian ? value & 0xFF : value >> 8);
  exif[at + 1] = static_cast<std::uint8_t>(order.little_endian ? value >> 8 : value & 0xFF);
}

void TurnUpright(RgbImage& image, int orientation) {
  if (orientation < 2 || orientation > 8) return;
  const std::size_t stored_width = static_cast<std::size_t>(image.width);
  const std::size_t stored_height = static_cast<std::size_t>(image.height);
  const bool swapped = SwapsSides(orientation);
  const std::size_t width = swapped ? stored_height : stored_width;
  const std::size_t height = swapped ? stored_width : stored_height;
  const auto channels = static_cast<std::size_t>(image.channels());
  // The stored pixel a viewer shows at (x, y) is origin + x * step_x +
  // y * step_y, in stored pixels: mirroring walks a row backwards, flipping
  // walks rows upwards, transposing walks a stored column for a row.
  const auto w = static_cast<std::ptrdiff_t>(stored_width);
  // Index of the first pixel of the bottom stored row.
  const auto last_row = static_cast<std::ptrdiff_t>(stored_height - 1) * w;
  struct Walk {
    std::ptrdiff_t origin, step_x, step_y;
  };
  static constexpr int kFirst = 2;
  const Walk walks[] = {
      {w - 1, -1, w},             // 2: mirrored
      {last_row + w - 1, -1, -w}, // 3: turned 180°
      {last_row, 1, -w},          // 4: flipped
      {0, w, 1},                  // 5: transposed
      {last_row, -w, 1},          // 6: turned 90° clockwise to stand upright
      {last_row + w - 1, -w, -1}, // 7: transversed
      {w - 1, w, -1},             // 8: turned 90° anticlockwise to stand upright
  };
  // Row orientation - 2 of the table, so 2 maps to the first walk.
  const Walk& walk = walks[orientation - kFirst];
  // The pixel count stays the same; only the width and height may swap.
  std::vector<std::uint8_t> upright(image.pixels.size());
  std::uint8_t* out = upright.data();
  for (std::size_t y = 0; y < height; ++y) {
    // Kept signed because the steps can be negative. With stored width 3, height 2 and orientation
    // 6, row 0 reads stored pixels 3 then 0.
    std::ptrdiff_t stored = walk.origin + static_cast<std::ptrdiff_t>(y) * walk.step_y;
    for (std::size_t x = 0; x < width; ++x, stored += walk.step_x, out += channels) {
      std::memcpy(out, &image.pixels[static_cast<std::size_t>(stored) * channels], channels);
    }
  }
  image.pixels = std::move(upright);
  image.width = static_cast<std::int32_t>(width);
  image.height = static_cast<std::int32_t>(height);
}

void ApplyExifOrientation(RgbImage& image) {
  const int orientation = ExifOrientation(image.metadata.exif);
  // Turns the pixels before writing 1 to the tag, so the pixels and the tag agree. When the tag is
  // absent the orientation read is already 1.
  if (orientation == 1) return;
  TurnUpright(image, orientation);
  SetExifOrientation(image.metadata.exif, 1);
}

PictureMetadata ReadJpegMetadata(std::span<const std::uint8_t> bytes) {
  PictureMetadata metadata;
  // Without a leading FF D8 the input is not treated as a JPEG, and the metadata comes back empty.
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != kSoi) return metadata;
  IccChunks icc;
  std::size_t at = 2;
  // Any byte other than 0xFF where a marker should be ends the walk. Because at never passes the
  // size, the subtraction cannot wrap.
  while (bytes.size() - at >= 2 && bytes[at] == 0xFF) {
    const std::uint8_t code = bytes[at + 1];
    if (code == 0xFF) { // a fill byte before the marker
      ++at;
      continue;
    }
    // Only segments before the first scan are read.
    if (code == kSos || code == kEoi) break;
    if (code == kSoi || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) { // markers without a segment
      at += 2;
      continue;
    }
    if (bytes.size() - at < 4) break;
    const std::size_t length = std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    // The length counts itself: 0x0010 gives 14 payload bytes at at + 4, and the next marker at at
    // + 18. A truncated segment ends the walk.
    if (length < 2 || bytes.size() - at - 2 < length) break;
    const std::span<const std::uint8_t> payload = bytes.subspan(at + 4, length - 2);
    // Only the first EXIF and the first XMP segment are kept; later ones are ignored.
    if (code == kApp1 && StartsWith(payload, kExifHeader) && metadata.exif.empty()) {
      metadata.exif.assign(payload.begin() + kExifHeader.size(), payload.end());
    } else if (code == kApp1 && StartsWith(payload, kXmpHeader) && metadata.xmp.empty()) {
      metadata.xmp.assign(payload.begin() + kXmpHeader.size(), payload.end());
    } else if (code == kApp2 && StartsWith(payload, kIccHeader)) {
      icc.Add(payload);
    }
    at += 2 + length;
  }
  // Joined only after the walk, since chunks may come in any order.
  metadata.icc = icc.Joined();
  return metadata;
}

std::vector<std::uint8_t> WithJpegMetadata(std::span<const std::uint8_t> jpeg, const PictureMetadata& metadata) {
  // After SOI, and after a JFIF APP0 that follows it (JFIF asks to come first).
  std::size_t insert_at = std::min<std::size_t>(2, jpeg.size());
  if (jpeg.size() >= 6 && jpeg[2] == 0xFF && jpeg[3] == kApp0) {
    const std::size_t length = std::size_t{jpeg[4]} << 8 | jpeg[5];
    // Checks that the APP0 lies wholly inside the input: an APP0 of length 16 puts the insertion
    // point at 20.
    if (length >= 2 && jpeg.size() - 4 >= length) insert_at = 4 + length;
  }
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(insert_at));
  // EXIF longer than 65533 - 6 = 65527 bytes is left out without a sign.
  if (!metadata.exif.empty() && metadata.exif.size() <= kMaxSegmentPayload - kExifHeader.size()) {
    AppendSegment(out, kApp1, kExifHeader, metadata.exif);
  }
  if (!metadata.xmp.empty() && metadata.xmp.size() <= kMaxSegmentPayload - kXmpHeader.size()) {
    const auto* xmp = reinterpret_cast<const std::uint8_t*>(metadata.xmp.data());
    AppendSegment(out, kApp1, kXmpHeader, {xmp, metadata.xmp.size()});
  }
  // Ceiling division: a 70000-byte profile gives 2 chunks of 65519 and 4481 bytes. An empty
  // profile gives 0 chunks, and more than 255 chunks drops the profile.
  const std::size_t chunks = (metadata.icc.size() + kMaxIccChunkBytes - 1) / kMaxIccChunkBytes;
  if (chunks >= 1 && chunks <= kMaxIccChunks) {
    for (std::size_t i = 0; i < chunks; ++i) {
      const std::size_t offset = i * kMaxIccChunkBytes;
      // The 1-based sequence number, then the total count, both written after the header.
      const std::uint8_t numbers[2] = {static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(chunks)};
      AppendSegment(out, kApp2, kIccHeader,
                    std::span(metadata.icc).subspan(offset, std::min(kMaxIccChunkBytes, metadata.icc.size() - offset)),
                    numbers);
    }
  }
  // The rest of the input follows unchanged.
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(insert_at), jpeg.end());
  return out;
}

} // namespace kestrune::picture
