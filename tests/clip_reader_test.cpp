// The clip view's frames, on clips made at test time by ffmpeg: every frame
// read in any order equals, pixel for pixel, the same frame of a reading
// from the start converted as the video path converts it; stepping forward
// never seeks and decodes one frame per step; times and frame numbers agree;
// broken inputs are refused with the clip's name, never a crash or a hang.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "errors/error.h"
#include "video/clip_reader.h"
#include "video_support.h"

namespace kestrune {
namespace {

using picture::DecodeLimits;
using video::ClipReader;
using video::MediaInput;
using video::Size;

class ClipReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }
  void SetUp() override {
    if (!testing::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed (tools/install-deps.sh tests)";
  }
  testing::TempDir dir_;
};

// True when some key packet other than the first is followed, in decoding
// order, by a packet shown before it: the leading frames of an open GOP.
bool HasOpenGop(const std::string& path) {
  MediaInput input(path, {});
  video::PacketPtr packet = video::MakePacket();
  std::string fault;
  std::int64_t key_pts = AV_NOPTS_VALUE;
  bool first = true;
  bool open = false;
  while (input.ReadPacket(packet.get(), fault)) {
    if (packet->stream_index == input.video_stream()) {
      if ((packet->flags & AV_PKT_FLAG_KEY) != 0) {
        key_pts = first ? AV_NOPTS_VALUE : packet->pts;
      } else if (key_pts != AV_NOPTS_VALUE && packet->pts < key_pts) {
        open = true;
      }
      first = false;
    }
    av_packet_unref(packet.get());
  }
  return open;
}

struct ClipCase {
  const char* name;
  const char* make; // ffmpeg arguments that write `file`
  const char* file = "in.mkv";
  bool open_gop = false; // the clip must hold an open GOP
  int cut_percent = 0;   // the file cut to this share of its size
};

void PrintTo(const ClipCase& c, std::ostream* out) { *out << c.name; }

class Clips : public ClipReaderTest, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(Clips, EveryFrameInAnyOrderEqualsTheReadingFromTheStart) {
  const ClipCase& clip = GetParam();
  const std::string path = testing::MakeClip(dir_, clip.file, clip.make);
  if (clip.cut_percent > 0) {
    std::filesystem::resize_file(
        path, std::filesystem::file_size(path) * static_cast<std::uintmax_t>(clip.cut_percent) / 100);
  }
  if (clip.open_gop) {
    ASSERT_TRUE(HasOpenGop(path));
  }
  const testing::DecodedVideo reference = testing::DecodeAll(path);
  const auto count = static_cast<std::int64_t>(reference.frames.size());
  ASSERT_GT(count, 1);

  ClipReader reader(path, {});
  ASSERT_EQ(reader.info().frame_count, count);
  EXPECT_EQ(reader.info().width, reference.size.width);
  EXPECT_EQ(reader.info().height, reference.size.height);
  EXPECT_FALSE(reader.info().codec.empty());
  const auto expect_frame = [&](std::int64_t n) {
    EXPECT_EQ(testing::MaxSampleDifference(reader.Frame(n), reference.frames[static_cast<std::size_t>(n)].rgb), 0)
        << "frame " << n;
  };

  std::vector<std::int64_t> order(static_cast<std::size_t>(count));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (const std::int64_t n : order) expect_frame(n);

  // A step-by-step walk: no seek past the first frame, one frame per step.
  expect_frame(0);
  const std::int64_t seeks = reader.seeks();
  for (std::int64_t n = 1; n < count; ++n) {
    const std::int64_t decoded = reader.decoded_frames();
    expect_frame(n);
    EXPECT_EQ(reader.decoded_frames(), decoded + 1) << "frame " << n;
  }
  EXPECT_EQ(reader.seeks(), seeks);

  // Times: the reading's timestamps from the first frame (where it has
  // them, in order), increasing, and back.
  const double tick = av_q2d(reference.time_base);
  for (std::int64_t n = 0; n < count; ++n) {
    const auto i = static_cast<std::size_t>(n);
    if (reference.frames[i].pts != AV_NOPTS_VALUE &&
        (i == 0 || reference.frames[i].pts > reference.frames[i - 1].pts)) {
      EXPECT_DOUBLE_EQ(reader.FrameTime(n),
                       static_cast<double>(reference.frames[i].pts - reference.frames[0].pts) * tick)
          << "frame " << n;
    }
    if (n > 0) {
      EXPECT_GT(reader.FrameTime(n), reader.FrameTime(n - 1));
    }
    EXPECT_EQ(reader.FrameAt(reader.FrameTime(n)), n);
    if (n + 1 < count) {
      EXPECT_EQ(reader.FrameAt((reader.FrameTime(n) + reader.FrameTime(n + 1)) / 2), n);
    }
  }
  EXPECT_EQ(reader.FrameAt(-1), 0);
  EXPECT_EQ(reader.FrameAt(1e9), count - 1);
  EXPECT_GT(reader.info().duration_seconds, reader.FrameTime(count - 1));
  EXPECT_THROW(reader.Frame(-1), std::out_of_range);
  EXPECT_THROW(reader.Frame(count), std::out_of_range);
  EXPECT_THROW(reader.FrameTime(count), std::out_of_range);
}

INSTANTIATE_TEST_SUITE_P(
    ClipReader, Clips,
    ::testing::Values(
        ClipCase{"H264ShortGopBFrames",
                 "-f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 40 -c:v libx264 -g 12 -bf 3 -pix_fmt yuv420p"},
        ClipCase{"H264OpenGop",
                 "-f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 40 -c:v libx264 -bf 3 -pix_fmt yuv420p "
                 "-x264-params keyint=12:min-keyint=12:open-gop=1:scenecut=0",
                 "in.mkv", true},
        // MP4: an edit list, negative decoding timestamps.
        ClipCase{"H264InMp4TenBit",
                 "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 30 -c:v libx264 -g 6 -bf 2 -pix_fmt yuv420p10le",
                 "in.mp4"},
        // Frames at 0, 1, 4, 9, ... ticks of 1/25 s.
        ClipCase{"VariableFrameRate",
                 "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 20 -vf setpts=N*N -fps_mode passthrough "
                 "-c:v libx264 -g 6 -bf 2"},
        ClipCase{"OddSize",
                 "-f lavfi -i testsrc=size=97x63:rate=25 -frames:v 20 -c:v libx264 -g 6 -bf 2 "
                 "-pix_fmt yuv444p"},
        // Widths at which libswscale's RGB writer stores a few bytes past
        // the last row's end.
        ClipCase{"SwscaleWritesPastTheEnd",
                 "-f lavfi -i testsrc2=size=360x360:rate=25 -frames:v 8 -c:v libx264 -g 4 -pix_fmt yuv420p"},
        ClipCase{"PhonePortrait",
                 "-f lavfi -i testsrc2=size=1080x1920:rate=25 -frames:v 4 -c:v libx264 -preset ultrafast -g 2 "
                 "-pix_fmt yuv420p"},
        ClipCase{"Mpeg4InAvi", "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 20 -c:v mpeg4 -q:v 3 -g 6", "in.avi"},
        // B-frames in AVI: packets without presentation timestamps.
        ClipCase{"Mpeg4InAviBFrames",
                 "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 20 -c:v mpeg4 -q:v 3 -g 6 -bf 2", "in.avi"},
        // An elementary stream: no container, no timestamps.
        ClipCase{"RawH264", "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 20 -c:v libx264 -g 6 -bf 2 -f h264",
                 "in.h264"},
        // No syncpoints: a file libavformat cannot seek in by time.
        ClipCase{"NutWithoutSyncpoints",
                 "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 20 -c:v libx264 -g 6 -bf 2 -syncpoints none "
                 "-f_strict experimental",
                 "in.nut"},
        ClipCase{"CutShort", "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 30 -c:v libx264 -g 6 -bf 2", "in.mkv",
                 false, 60}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// What each read costs on a clip with a key frame every 12 frames: a jump
// seeks once and decodes from the key frame before it; a step or a short
// way forward decodes on; the frame last returned costs nothing.
TEST_F(ClipReaderTest, JumpsDecodeFromTheKeyFrameBefore) {
  const std::string path = testing::MakeClip(dir_, "in.mkv",
                                             "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 60 -c:v libx264 -bf 3 "
                                             "-x264-params keyint=12:min-keyint=12:scenecut=0:open-gop=0");
  ClipReader reader(path, {});
  ASSERT_EQ(reader.info().frame_count, 60);
  struct Read {
    std::int64_t frame, seeks, decoded;
  };
  const Read reads[] = {
      {0, 0, 1}, {1, 0, 1}, {50, 1, 3}, {20, 1, 9}, {21, 0, 1}, {26, 0, 5}, {26, 0, 0}, {20, 1, 9}, {35, 0, 15},
  };
  for (const Read& read : reads) {
    const std::int64_t seeks = reader.seeks();
    const std::int64_t decoded = reader.decoded_frames();
    reader.Frame(read.frame);
    EXPECT_EQ(reader.seeks() - seeks, read.seeks) << "frame " << read.frame;
    EXPECT_EQ(reader.decoded_frames() - decoded, read.decoded) << "frame " << read.frame;
  }
}

// Scaled down to fit a box: within it, the aspect kept to the rounding of
// one side, the pixels libswscale gives at that size; no box, or a box the
// frame fits in, gives the frame's own size.
TEST_F(ClipReaderTest, FitsInABoxKeepingItsAspect) {
  const std::string path = testing::MakeClip(
      dir_, "in.mkv", "-f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 12 -c:v libx264 -g 4 -bf 2");
  ClipReader reader(path, {});
  struct Box {
    std::int32_t width, height;
    Size expected;
  };
  const Box boxes[] = {{80, 80, {80, 45}},   {100, 30, {53, 30}},   {1, 1, {1, 1}},
                       {160, 90, {160, 90}}, {400, 400, {160, 90}}, {0, 40, {160, 90}}};
  for (const Box& box : boxes) {
    const testing::DecodedVideo reference = testing::DecodeAll(path, box.expected);
    for (const std::int64_t n : {5, 2, 11}) {
      const picture::RgbImage picture = reader.Frame(n, box.width, box.height);
      EXPECT_EQ(picture.width, box.expected.width) << box.width << "x" << box.height;
      EXPECT_EQ(picture.height, box.expected.height) << box.width << "x" << box.height;
      EXPECT_EQ(testing::MaxSampleDifference(picture, reference.frames[static_cast<std::size_t>(n)].rgb), 0)
          << box.width << "x" << box.height << " frame " << n;
    }
  }
}

// Inputs refused while opening, with the clip's name and what is wrong.
struct RefusalCase {
  const char* name;
  const char* make;  // ffmpeg arguments, or "" for the bytes below
  const char* bytes; // the input's bytes when `make` is ""
  const char* file;
  const char* kind; // "cut": cut to half; "fifo", "folder": `file` is one
  std::int64_t max_pixels;
  const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class Refusals : public ClipReaderTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, ClearMessage) {
  const RefusalCase& c = GetParam();
  const std::string path = dir_ / c.file;
  const std::string kind = c.kind;
  if (kind == "fifo") {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  } else if (kind == "folder") {
    std::filesystem::create_directory(path);
  } else if (kind == "missing") {
  } else if (*c.make != '\0') {
    testing::MakeClip(dir_, c.file, c.make);
  } else {
    testing::WriteBytes(path, c.bytes);
  }
  if (kind == "cut") std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  DecodeLimits limits;
  limits.max_pixels = c.max_pixels;
  try {
    ClipReader reader(path, limits);
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    const std::string text = error.what();
    EXPECT_TRUE(text.starts_with(path + ": ")) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
}

const char* const kClip = "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 5 -c:v libx264";

INSTANTIATE_TEST_SUITE_P(
    ClipReader, Refusals,
    ::testing::Values(RefusalCase{"AudioOnly", "-f lavfi -i sine=sample_rate=8000 -t 0.5 -c:a flac", "", "in.mka", "",
                                  picture::kDefaultMaxPixels, "no video stream"},
                      RefusalCase{"ZeroFrames", "-f lavfi -i testsrc2=size=96x64 -frames:v 0 -c:v ffv1", "", "in.avi",
                                  "", picture::kDefaultMaxPixels, "no video frame could be decoded"},
                      RefusalCase{"TruncatedMp4", kClip, "", "in.mp4", "cut", picture::kDefaultMaxPixels, ""},
                      RefusalCase{"Text", "", "hello, not a video\n", "in.mp4", "", picture::kDefaultMaxPixels,
                                  "not a video the libraries read"},
                      RefusalCase{"Pipe", "", "", "in.mp4", "fifo", picture::kDefaultMaxPixels, "not a regular file"},
                      RefusalCase{"Folder", "", "", "in.mp4", "folder", picture::kDefaultMaxPixels,
                                  "not a regular file"},
                      RefusalCase{"Missing", "", "", "in.mp4", "missing", picture::kDefaultMaxPixels, "cannot open"},
                      RefusalCase{"AboveCeiling", kClip, "", "in.mp4", "", 96 * 64 - 1,
                                  "frames of 96x64 are more than --max-pixels 6143 pixels"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The Memory rule of clip_reader.h, with its limit tight around one
// clip's needs: a limit below its frames' estimate refuses the clip before
// a packet is read (kClipNeedsMoreMemory, naming the size, the estimate and
// the limit); the frame list counts as it grows, so a NUT of many tiny
// packets is refused part of the way through its packets
// (kClipIndexTooLarge); the same clip under
// a limit with room for its list opens, and its estimate counts the list.
struct MemoryCase {
  const char* name;
  const char* make; // ffmpeg arguments
  const char* file;
  std::int64_t limit_mib;
  std::int64_t shown_bytes_per_pixel;
  const char* code; // "": opens
};

void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.name; }

class MemoryRule : public ClipReaderTest, public ::testing::WithParamInterface<MemoryCase> {};

constexpr std::int64_t kTinyPackets = 60000;

TEST_P(MemoryRule, RefusesBeforeItsListOrFramesPassTheLimit) {
  const MemoryCase& c = GetParam();
  const std::string path = testing::MakeClip(dir_, c.file, c.make);
  const video::ClipMemory memory{c.limit_mib << 20, c.shown_bytes_per_pixel};
  if (*c.code == '\0') {
    const ClipReader reader(path, DecodeLimits{}, memory);
    EXPECT_EQ(reader.info().frame_count, kTinyPackets);
    // 16 bytes per frame at least, within the limit.
    EXPECT_GE(reader.memory_estimate(), 16 * kTinyPackets);
    EXPECT_LE(reader.memory_estimate(), memory.limit_bytes);
    return;
  }
  try {
    const ClipReader reader(path, DecodeLimits{}, memory);
    ADD_FAILURE() << "opened";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), c.code) << error.what();
    const std::string text = error.what();
    EXPECT_TRUE(text.starts_with(path + ": ")) << text;
    EXPECT_NE(text.find("limit of " + std::to_string(c.limit_mib) + " MiB (--max-memory MiB raises it)"),
              std::string::npos)
        << text;
    std::map<std::string, ErrorValue> params(error.params().begin(), error.params().end());
    EXPECT_EQ(params.at("name"), ErrorValue(path));
    EXPECT_EQ(params.at("limit_mib"), ErrorValue(c.limit_mib));
    if (error.code() == video::kClipIndexTooLarge) {
      const std::int64_t packets = std::get<std::int64_t>(params.at("packets"));
      EXPECT_GT(packets, 1000) << text;
      EXPECT_LT(packets, kTinyPackets) << text;
    } else {
      EXPECT_EQ(params.at("width"), ErrorValue(std::int64_t{1920}));
      EXPECT_EQ(params.at("height"), ErrorValue(std::int64_t{1080}));
      EXPECT_GT(std::get<std::int64_t>(params.at("estimate_mib")), c.limit_mib);
    }
  }
}

// 2 x 2 grey frames, a few bytes a packet, every packet a key frame with
// its own timestamp.
const char* const kTinyNut =
    "-f rawvideo -pix_fmt gray -s 2x2 -r 1000 -i /dev/zero -frames:v 60000 -c:v rawvideo -f nut";

INSTANTIATE_TEST_SUITE_P(
    ClipReader, MemoryRule,
    ::testing::Values(MemoryCase{"FramesAboveTheLimit", "-f lavfi -i color=c=gray:s=1920x1080 -frames:v 2 -c:v libx264",
                                 "hd.mp4", 64, 0, video::kClipNeedsMoreMemory},
                      MemoryCase{"FramesShownAboveTheLimit",
                                 "-f lavfi -i color=c=gray:s=1920x1080 -frames:v 2 -c:v libx264", "hd.mp4", 128, 64,
                                 video::kClipNeedsMoreMemory},
                      MemoryCase{"TinyPacketsByTimestamp", kTinyNut, "tiny.nut", 1, 0, video::kClipIndexTooLarge},
                      MemoryCase{"TinyPacketsByTimestampWithRoom", kTinyNut, "tiny.nut", 16, 0, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A frame whose packet the decoder takes without giving a frame (a PNG
// without its header chunk, in a clip of PNG frames) is refused once
// packets well past its own have gone in without it, not after decoding the
// rest of the clip: what the refusal decodes is the same in a clip four
// times as long. The frame after it still comes.
TEST_F(ClipReaderTest, GivesUpOnAMissingFrameWithinReachOfItsPacket) {
  constexpr std::int64_t kMissing = 10;
  std::vector<std::int64_t> decoded;
  for (const int frames : {100, 400}) {
    const std::string path =
        testing::MakeClip(dir_, "in" + std::to_string(frames) + ".mkv",
                          "-f lavfi -i testsrc2=size=32x24:rate=25 -frames:v " + std::to_string(frames) + " -c:v png");
    std::string bytes = testing::ReadBytes(path);
    const std::string signature = "\x89PNG\r\n\x1a\n";
    std::size_t at = bytes.find(signature);
    for (std::int64_t n = 0; n < kMissing && at != std::string::npos; ++n) at = bytes.find(signature, at + 1);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.substr(at + 12, 4), "IHDR");
    bytes[at + 15] = 'X'; // frame 10's PNG: its header chunk renamed, so the decoder gives no frame for it
    testing::WriteBytes(path, bytes);
    ClipReader reader(path, {});
    ASSERT_EQ(reader.info().frame_count, frames);
    try {
      reader.Frame(kMissing);
      ADD_FAILURE() << "frame " << kMissing << " of " << frames << " decoded";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), path + ": frame 10 cannot be decoded");
    }
    decoded.push_back(reader.decoded_frames());
    EXPECT_NO_THROW(reader.Frame(kMissing + 1)) << frames;
  }
  EXPECT_EQ(decoded[0], decoded[1]);
}

// Damaged data in the middle of a clip: every frame comes back at the
// clip's size or is refused as undecodable; nothing crashes or hangs.
TEST_F(ClipReaderTest, DamagedClipGivesFramesOrErrors) {
  const std::string path = testing::MakeClip(
      dir_, "in.mkv", "-f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 40 -c:v libx264 -g 12 -bf 3");
  std::string bytes = testing::ReadBytes(path);
  for (std::size_t i = bytes.size() / 3; i < bytes.size() / 2; i += 7) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  testing::WriteBytes(path, bytes);
  ClipReader reader(path, {});
  std::vector<std::int64_t> order(static_cast<std::size_t>(reader.info().frame_count));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  for (const std::int64_t n : order) {
    try {
      const picture::RgbImage picture = reader.Frame(n, 64, 64);
      EXPECT_EQ(picture.width, 64);
      EXPECT_EQ(picture.height, 36);
    } catch (const Error& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(path + ": ")) << error.what();
    }
  }
}

} // namespace
} // namespace kestrune
