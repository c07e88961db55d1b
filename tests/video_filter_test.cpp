// Videos through the filter, on clips made at test time by ffmpeg (testsrc2
// and friends): each clip is answered with a correct output or a clear
// message, never a crash or a hang, and never a partial output file.
// Correct outputs are encoded losslessly (ffv1 in bgr0) and every frame is
// compared with the picture path's result on the same decoded input frame,
// timestamps included.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "errors/error.h"
#include "preview/cli/options.h"
#include "video/module_look_up.h"
#include "video/video_filter.h"
#include "video_support.h"

extern char** environ;

namespace kestrune {
namespace {

using kestrune::Error;
using kestrune::UsageError;
using picture::DecodeLimits;
using picture::RgbImage;
using runner::ModuleFilter;
using namespace video;
using testing::DecodeAll;
using testing::DecodedVideo;
using testing::HaveFfmpeg;

// Levels 3, 4, 6 and a gamma: every channel maps differently.
runner::SliderRequest TestSliders() {
  runner::SliderRequest request;
  request.values = {3, 4, 6, 160, 100, 100, 100, 100, 100};
  return request;
}

ModuleFilter& SharedFilter() {
  static ModuleFilter* filter = [] {
    auto* f = new ModuleFilter(KESTRUNE_MODULE_PATH, 0); // lives as long as the process
    f->Apply(TestSliders());
    return f;
  }();
  return *filter;
}

class Notes : public VideoObserver {
 public:
  void Start(std::int64_t expected) override { expected_frames = expected; }
  void FrameDone() override { ++frames; }
  void Note(const std::string& line) override { lines += line + "\n"; }
  std::int64_t expected_frames = -1;
  std::int64_t frames = 0;
  std::string lines;
};

const VideoSettings kLossless{"ffv1", std::nullopt, "bgr0"};

class VideoFilterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }
  void SetUp() override {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed (tools/install-deps.sh tests)";
  }

  // Makes dir_/<name> with ffmpeg: `inputs` before it, `encoding` after.
  std::string Make(const std::string& name, const std::string& command) {
    return testing::MakeClip(dir_, name, command);
  }

  VideoResult Run(const std::string& input, const std::string& output, const VideoSettings& settings = kLossless,
                  DecodeLimits limits = {}) {
    return FilterVideo(SharedFilter(), input, output, settings, limits, notes_);
  }

  // The output's frames equal the picture path's on the input's frames, in
  // the same order with the same timestamps.
  void ExpectFilteredFrames(const std::string& input, const std::string& output) {
    const DecodedVideo in = DecodeAll(input);
    const DecodedVideo out = DecodeAll(output);
    ASSERT_EQ(out.frames.size(), in.frames.size());
    ASSERT_GT(in.frames.size(), 0u);
    for (std::size_t i = 0; i < in.frames.size(); ++i) {
      RgbImage expected = in.frames[i].rgb;
      SharedFilter().Filter(expected, 1);
      EXPECT_EQ(testing::MaxSampleDifference(expected, out.frames[i].rgb), 0) << "frame " << i;
      EXPECT_EQ(av_rescale_q(out.frames[i].pts, out.time_base, in.time_base), in.frames[i].pts) << "frame " << i;
    }
  }

  // Starts the built tool with `args`, its stderr into `err_path`, and
  // `environment` added to this process's.
  static pid_t StartTool(const std::vector<std::string>& args, const std::string& err_path,
                         const std::vector<std::string>& environment = {}) {
    std::vector<char*> argv = {const_cast<char*>(KESTRUNE_PREVIEW_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, KESTRUNE_PREVIEW_PATH, &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot run " KESTRUNE_PREVIEW_PATH);
    return pid;
  }

  // Exit status, or 128 + signal.
  static int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  testing::TempDir dir_;
  Notes notes_;
};

// Clips whose every frame must come out filtered, in order, with its own
// timestamp.
struct ClipCase {
  const char* name;
  const char* make; // ffmpeg arguments that write in.mkv (or the name below)
  const char* input = "in.mkv";
};

class VideoClips : public VideoFilterTest, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(VideoClips, EveryFrameFilteredWithItsTimestamp) {
  const ClipCase& clip = GetParam();
  const std::string input = Make(clip.input, clip.make);
  const VideoResult result = Run(input, dir_ / "out.mkv");
  ExpectFilteredFrames(input, dir_ / "out.mkv");
  EXPECT_EQ(result.frames, notes_.frames);
  EXPECT_EQ(result.retimed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, VideoClips,
    ::testing::Values(
        ClipCase{"H264", "-f lavfi -i testsrc2=size=160x90:rate=25 -frames:v 12 -c:v libx264 -pix_fmt yuv420p"},
        // Frames at 0, 1, 4, 9, ... ticks of 1/25 s, kept as they are.
        ClipCase{"VariableFrameRate",
                 "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 10 -vf setpts=N*N -fps_mode passthrough -c:v ffv1"},
        ClipCase{"TenBit", "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 4 -c:v ffv1 -pix_fmt yuv420p10le"},
        ClipCase{"OddSize", "-f lavfi -i testsrc=size=97x63:rate=25 -frames:v 4 -c:v ffv1 -pix_fmt yuv444p"},
        ClipCase{"FullRangeBt709",
                 "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 2 -c:v ffv1 -pix_fmt yuv422p -color_range pc "
                 "-colorspace bt709"},
        ClipCase{"Mpeg4InAvi", "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 6 -c:v mpeg4 -q:v 3", "in.avi"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The workers' look-up of the module's table equals the module's round
// trip (ModuleFilter::Filter, the picture path) on all 16.7 M colours, for
// tables of few and many levels, uneven gammas and channels set apart, in
// every packed RGB form the CPU has.
TEST(VideoLookUp, EqualsTheModulesRoundTripOnEveryColour) {
  constexpr std::int32_t kSide = 4096;
  RgbImage colours = picture::MakeImage(kSide, kSide, false);
  for (std::size_t i = 0; i < std::size_t{kSide} * kSide; ++i) {
    colours.pixels[3 * i] = static_cast<std::uint8_t>(i >> 16);
    colours.pixels[3 * i + 1] = static_cast<std::uint8_t>(i >> 8);
    colours.pixels[3 * i + 2] = static_cast<std::uint8_t>(i);
  }
  struct Case {
    const char* name;
    std::array<std::int32_t, kSliderCount> values;
  };
  const Case cases[] = {{"levels 3, 4, 6, gamma1 R 160", {3, 4, 6, 160, 100, 100, 100, 100, 100}},
                        {"levels 2", {2, 2, 2, 100, 100, 100, 100, 100, 100}},
                        {"levels 256", {256, 256, 256, 100, 100, 100, 100, 100, 100}},
                        {"levels 17, 255, 40, uneven gammas", {17, 255, 40, 50, 300, 1000, 300, 10, 100}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleFilter filter(KESTRUNE_MODULE_PATH, 0);
    runner::SliderRequest request;
    for (std::size_t i = 0; i < c.values.size(); ++i) request.values[i] = c.values[i];
    filter.Apply(request);
    RgbImage expected = colours;
    filter.Filter(expected, 0);
    for (const KernelLevel level : {KernelLevel::kNone, KernelLevel::kAuto}) {
      SCOPED_TRACE(level == KernelLevel::kNone ? "scalar form" : "the CPU's form");
      const ModuleLookUp look_up(filter, level);
      RgbImage looked_up = colours;
      look_up.Apply(looked_up.pixels.data(), looked_up.pixels.size() / 3);
      EXPECT_TRUE(looked_up.pixels == expected.pixels);
    }
  }
}

// The matrix and range frames are read with: the frame's own, else what
// players assume for its size.
TEST(VideoColour, TheFramesOwnElseThePlayersAssumption) {
  struct Case {
    int width, height;
    AVColorSpace space;
    AVColorRange range;
    AVPixelFormat format;
    AVColorSpace matrix;
    bool full;
  };
  const Case cases[] = {
      {720, 576, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT470BG, false},
      {1024, 577, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, false},
      {1280, 100, AVCOL_SPC_RGB, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, false},
      {1920, 1080, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE170M, false},
      {640, 480, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, true},
      {3840, 2160, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL, false},
      {640, 480, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ420P, AVCOL_SPC_BT470BG, true},
      {1920, 1080, AVCOL_SPC_YCGCO, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV444P, AVCOL_SPC_BT709, false},
  };
  for (const Case& c : cases) {
    AVFrame frame{};
    frame.width = c.width;
    frame.height = c.height;
    frame.colorspace = c.space;
    frame.color_range = c.range;
    frame.format = c.format;
    const Colour colour = ResolveColour(frame);
    EXPECT_EQ(colour.matrix, c.matrix) << c.width << "x" << c.height << " " << c.space;
    EXPECT_EQ(colour.full_range, c.full) << c.width << "x" << c.height << " " << c.space;
  }
  EXPECT_EQ(PaddedSize({97, 63}, AV_PIX_FMT_YUV420P).width, 98);
  EXPECT_EQ(PaddedSize({97, 63}, AV_PIX_FMT_YUV420P).height, 64);
  EXPECT_EQ(PaddedSize({97, 63}, AV_PIX_FMT_YUV422P).height, 63);
  EXPECT_EQ(PaddedSize({97, 63}, AV_PIX_FMT_BGR0).width, 97);
}

// Frames converted in pieces of rows, as the pipeline converts them, equal
// the frames converted whole, byte for byte: every piece height, with and
// without chroma subsampling (whose pieces the converter keeps chroma rows
// across), deep samples, odd sizes, padding and scaling; and the rows a
// piece reports finished are final then.
TEST(VideoConvert, PiecesGiveTheWholeFramesPixels) {
  struct Case {
    AVPixelFormat format;
    Size size;    // the frame's
    Size picture; // the RGB picture's: the frame's padded, or the size it is scaled to
    Size target() const { return picture.width < size.width ? picture : size; }
  };
  const Case cases[] = {
      {AV_PIX_FMT_YUV420P, {64, 48}, {64, 48}}, {AV_PIX_FMT_YUV420P10LE, {64, 48}, {64, 48}},
      {AV_PIX_FMT_NV12, {64, 46}, {64, 46}},    {AV_PIX_FMT_YUV422P, {63, 37}, {63, 37}},
      {AV_PIX_FMT_YUV444P, {33, 29}, {34, 30}}, {AV_PIX_FMT_YUV420P, {63, 37}, {64, 38}},
      {AV_PIX_FMT_GBRP, {40, 21}, {40, 21}},    {AV_PIX_FMT_BGR0, {40, 21}, {40, 21}},
      {AV_PIX_FMT_YUV420P, {64, 48}, {32, 24}},
  };
  const Colour colour{AVCOL_SPC_BT709, false};
  std::mt19937 random(7);
  for (const Case& c : cases) {
    const std::string name = av_get_pix_fmt_name(c.format);
    RgbImage source = picture::MakeImage(c.size.width, c.size.height, false);
    source.pixels.reserve(source.pixels.size() + AV_INPUT_BUFFER_PADDING_SIZE); // libswscale reads past a row
    for (std::uint8_t& sample : source.pixels) sample = static_cast<std::uint8_t>(random());
    FramePtr whole = MakeFrame();
    FromRgb().Convert(source, c.format, colour, *whole);
    RgbImage expected = picture::MakeImage(c.picture.width, c.picture.height, false);
    ToRgb().Convert(*whole, colour, c.target(), expected);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(c.format);
    for (const std::int32_t piece : {1, 2, 5, 16, 1000}) {
      FramePtr pieces = MakeFrame();
      FromRgb from_rgb;
      from_rgb.Start(source, c.format, colour, *pieces);
      for (std::int32_t first = 0; first < source.height; first += piece) {
        from_rgb.ConvertRows(source, first, std::min(first + piece, source.height), *pieces);
      }
      for (int plane = 0; plane < 4 && whole->data[plane] != nullptr; ++plane) {
        const bool chroma = plane == 1 || plane == 2;
        const int rows = chroma ? AV_CEIL_RSHIFT(c.size.height, descriptor->log2_chroma_h) : c.size.height;
        const int bytes = av_image_get_linesize(c.format, c.size.width, plane);
        for (int row = 0; row < rows; ++row) {
          ASSERT_EQ(std::memcmp(whole->data[plane] + row * whole->linesize[plane],
                                pieces->data[plane] + row * pieces->linesize[plane], static_cast<std::size_t>(bytes)),
                    0)
              << name << " from RGB, pieces of " << piece << ", plane " << plane << " row " << row;
        }
      }

      ToRgb to_rgb;
      to_rgb.Start(*whole, colour, c.target());
      const std::int32_t step = to_rgb.PieceRows(*whole, piece);
      EXPECT_EQ(step % (1 << descriptor->log2_chroma_h), 0) << name;
      RgbImage got = picture::MakeImage(c.picture.width, c.picture.height, false);
      std::int32_t ready = 0;
      for (std::int32_t first = 0; first < whole->height; first += step) {
        const std::int32_t now = to_rgb.ConvertRows(*whole, first, std::min(first + step, whole->height), got);
        ASSERT_GE(now, ready) << name;
        ready = now;
        const std::size_t final_bytes = static_cast<std::size_t>(ready) * static_cast<std::size_t>(got.width) * 3;
        ASSERT_EQ(std::memcmp(got.pixels.data(), expected.pixels.data(), final_bytes), 0)
            << name << " to RGB, pieces of " << step << ", rows before " << ready;
      }
      EXPECT_EQ(ready, got.height) << name;
      EXPECT_EQ(testing::MaxSampleDifference(got, expected), 0) << name << " to RGB, pieces of " << step;
    }
  }
}

// Every frame of the file's filtered stream as decoded, unconverted.
std::vector<FramePtr> RawFrames(const std::string& path) {
  MediaInput input(path, DecodeLimits{});
  VideoDecoder decoder(input, input.video_stream(), DecodeLimits{}, 1);
  std::vector<FramePtr> frames;
  const auto take = [&](AVFrame* frame) { frames.emplace_back(av_frame_clone(frame)); };
  testing::DecodeEveryPacket(input, decoder, take);
  return frames;
}

// Frames taller than a piece (RowsPerBand rows at 640 wide, one band each)
// in the default encoder's subsampled format: each output frame holds,
// byte for byte, its input frame converted to RGB whole, filtered, and
// converted back whole.
TEST_F(VideoFilterTest, PiecesOfRowsGiveTheWholeFramesBytes) {
  constexpr Size kSize{640, 200};
  ASSERT_LT(ModuleFilter::RowsPerBand(kSize.width) * 2, kSize.height);
  const std::string input =
      Make("in.mkv", "-f lavfi -i testsrc2=size=640x200:rate=25 -frames:v 4 -c:v libx264 -pix_fmt yuv420p");
  Run(input, dir_ / "out.nut", {"rawvideo", std::nullopt, "yuv420p"});
  const DecodedVideo in = DecodeAll(input);
  const std::vector<FramePtr> out = RawFrames(dir_ / "out.nut");
  ASSERT_EQ(out.size(), in.frames.size());
  const std::vector<FramePtr> in_raw = RawFrames(input);
  for (std::size_t i = 0; i < out.size(); ++i) {
    RgbImage filtered = in.frames[i].rgb;
    SharedFilter().Filter(filtered, 1);
    FramePtr whole = MakeFrame();
    FromRgb().Convert(filtered, AV_PIX_FMT_YUV420P, ResolveColour(*in_raw[i]), *whole);
    ASSERT_EQ(out[i]->format, AV_PIX_FMT_YUV420P);
    for (int plane = 0; plane < 3; ++plane) {
      const int rows = plane == 0 ? kSize.height : kSize.height / 2;
      const int bytes = plane == 0 ? kSize.width : kSize.width / 2;
      for (int row = 0; row < rows; ++row) {
        ASSERT_EQ(std::memcmp(whole->data[plane] + row * whole->linesize[plane],
                              out[i]->data[plane] + row * out[i]->linesize[plane], static_cast<std::size_t>(bytes)),
                  0)
            << "frame " << i << " plane " << plane << " row " << row;
      }
    }
  }
}

TEST_F(VideoFilterTest, OddSizesArePaddedForSubsampledFormats) {
  const std::string input =
      Make("in.mkv", "-f lavfi -i testsrc=size=97x63:rate=25 -frames:v 3 -c:v ffv1 -pix_fmt yuv444p");
  Run(input, dir_ / "out.mkv", VideoSettings{"ffv1", std::nullopt, "yuv420p"});
  EXPECT_NE(notes_.lines.find("97x63 padded to 98x64 for yuv420p"), std::string::npos) << notes_.lines;
  const DecodedVideo out = DecodeAll(dir_ / "out.mkv");
  ASSERT_EQ(out.frames.size(), 3u);
  EXPECT_EQ(out.size.width, 98);
  EXPECT_EQ(out.size.height, 64);
}

TEST_F(VideoFilterTest, StreamsMetadataAndRotationAreCopied) {
  Make("plain.mp4",
       "-f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 "
       "-t 1 -c:v libx264 -c:a aac -metadata title=Kestrune");
  const std::string input = Make("in.mp4", "-i plain.mp4 -c copy -metadata:s:v:0 rotate=90");
  const VideoResult result = Run(input, dir_ / "out.mp4", VideoSettings{});
  EXPECT_EQ(result.frames, 25);

  MediaInput in(input, {});
  MediaInput out(dir_ / "out.mp4", {});
  const AVDictionaryEntry* title = av_dict_get(out.format()->metadata, "title", nullptr, 0);
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(title->value, "Kestrune");
  const auto rotation = [](const MediaInput& file) {
    const AVStream* stream = file.format()->streams[file.video_stream()];
#if LIBAVFORMAT_VERSION_MAJOR >= 61
    const AVPacketSideData* side = av_packet_side_data_get(
        stream->codecpar->coded_side_data, stream->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    const std::uint8_t* matrix = side == nullptr ? nullptr : side->data;
#else
    size_t size = 0;
    const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
#endif
    return matrix == nullptr ? 0.0 : av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
  };
  EXPECT_NE(rotation(in), 0.0);
  EXPECT_EQ(rotation(out), rotation(in));
  const AVStream* video_out = out.format()->streams[out.video_stream()];
  EXPECT_EQ(video_out->codecpar->codec_id, AV_CODEC_ID_H264);
  EXPECT_EQ(video_out->codecpar->format, AV_PIX_FMT_YUV420P);

  // The audio packets, byte for byte and in the same number.
  const auto audio = [](MediaInput& file) {
    std::vector<std::string> packets;
    const int stream = av_find_best_stream(file.format(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    PacketPtr packet = MakePacket();
    std::string fault;
    while (file.ReadPacket(packet.get(), fault)) {
      if (packet->stream_index == stream) packets.emplace_back(reinterpret_cast<char*>(packet->data), packet->size);
      av_packet_unref(packet.get());
    }
    return packets;
  };
  const std::vector<std::string> audio_in = audio(in);
  EXPECT_GT(audio_in.size(), 0u);
  EXPECT_EQ(audio(out), audio_in);
}

TEST_F(VideoFilterTest, SecondVideoStreamIsCopied) {
  const std::string input = Make("in.mkv",
                                 "-f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i "
                                 "testsrc=size=64x48:rate=10 -t 1 -map 0 -map 1 -c:v ffv1");
  const VideoResult result = Run(input, dir_ / "out.mkv");
  EXPECT_EQ(result.frames, 25);
  MediaInput out(dir_ / "out.mkv", {});
  ASSERT_EQ(out.format()->nb_streams, 2u);
  EXPECT_EQ(out.format()->streams[1]->codecpar->width, 64);
  EXPECT_EQ(out.format()->streams[1]->codecpar->codec_id, AV_CODEC_ID_FFV1);
}

TEST_F(VideoFilterTest, TruncatedStreamGivesTheFramesBeforeTheBreak) {
  const std::string whole = Make("whole.mkv", "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 20 -c:v ffv1 -g 1");
  const auto size = std::filesystem::file_size(whole);
  std::filesystem::copy_file(whole, dir_ / "in.mkv");
  std::filesystem::resize_file(dir_ / "in.mkv", size * 3 / 5);
  const VideoResult result = Run(dir_ / "in.mkv", dir_ / "out.mkv");
  EXPECT_GT(result.frames, 0);
  EXPECT_LT(result.frames, 20);
  ExpectFilteredFrames(dir_ / "in.mkv", dir_ / "out.mkv");
}

// Inputs and settings that must be refused with a clear message, leaving no
// output behind.
struct RefusalCase {
  const char* name;
  const char* make;  // ffmpeg arguments, or "" for the bytes below
  const char* bytes; // the input's bytes when `make` is ""
  const char* input; // the input's name
  const char* cut;   // "half": the file cut to half its size
  VideoSettings settings;
  std::int64_t max_pixels;
  bool usage;          // UsageError (else Error)
  const char* message; // part of the message
};

class VideoRefusals : public VideoFilterTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(VideoRefusals, ClearMessageAndNoOutput) {
  const RefusalCase& c = GetParam();
  std::string input = dir_ / c.input;
  if (*c.make != '\0') {
    input = Make(c.input, c.make);
  } else {
    testing::WriteBytes(input, c.bytes);
  }
  if (std::string(c.cut) == "half") std::filesystem::resize_file(input, std::filesystem::file_size(input) / 2);
  DecodeLimits limits;
  limits.max_pixels = c.max_pixels;
  try {
    Run(input, dir_ / "out.mkv", c.settings, limits);
    ADD_FAILURE() << "no error";
  } catch (const UsageError& error) {
    EXPECT_TRUE(c.usage) << error.what();
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  } catch (const Error& error) {
    EXPECT_FALSE(c.usage) << error.what();
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.mkv"));
  for (const std::string& entry : dir_.Entries()) EXPECT_FALSE(entry.starts_with(".out.mkv")) << entry;
}

const char* const kClip = "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 5 -c:v libx264";

INSTANTIATE_TEST_SUITE_P(
    Refusals, VideoRefusals,
    ::testing::Values(RefusalCase{"AudioOnly", "-f lavfi -i sine=sample_rate=8000 -t 0.5 -c:a flac", "", "in.mka", "",
                                  kLossless, picture::kDefaultMaxPixels, false, "no video stream"},
                      RefusalCase{"ZeroFrames", "-f lavfi -i testsrc2=size=96x64 -frames:v 0 -c:v ffv1", "", "in.avi",
                                  "", kLossless, picture::kDefaultMaxPixels, false, "no video frame could be decoded"},
                      RefusalCase{"TruncatedMp4", kClip, "", "in.mp4", "half", kLossless, picture::kDefaultMaxPixels,
                                  false, "in.mp4: "},
                      RefusalCase{"Text", "", "hello, not a video\n", "in.mp4", "", kLossless,
                                  picture::kDefaultMaxPixels, false, "not a video the libraries read"},
                      RefusalCase{"Empty", "", "", "in.mp4", "", kLossless, picture::kDefaultMaxPixels, false,
                                  "not a video the libraries read"},
                      RefusalCase{"AboveCeiling", kClip, "", "in.mp4", "", kLossless, 96 * 64 - 1, false,
                                  "frames of 96x64 are more than --max-pixels 6143 pixels"},
                      RefusalCase{"UnknownCodec", kClip, "", "in.mp4", "", VideoSettings{"nonesuch", std::nullopt, ""},
                                  picture::kDefaultMaxPixels, true, "no video encoder named 'nonesuch'"},
                      RefusalCase{"PixelFormatTheCodecLacks", kClip, "", "in.mp4", "",
                                  VideoSettings{"libx264", std::nullopt, "pal8"}, picture::kDefaultMaxPixels, true,
                                  "libx264 does not take pal8"},
                      RefusalCase{"CrfWithoutCrf", kClip, "", "in.mp4", "", VideoSettings{"ffv1", 10.0, ""},
                                  picture::kDefaultMaxPixels, true, "ffv1 has no crf setting"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(VideoOptions, OutputNamesAndSettings) {
  for (const char* name : {"out.mp4", "out.mkv", "out.mov", "out.webm", "out.avi", "out.nut", "dir/out.MP4"}) {
    EXPECT_TRUE(IsVideoOutputName(name)) << name;
  }
  for (const char* name : {"out.png", "out.jpg", "out.jpeg", "-", "out", "folder/", "out.csv"}) {
    EXPECT_FALSE(IsVideoOutputName(name)) << name;
  }
  const preview::Options options = preview::ParseOptions(
      {"in.mp4", "-o", "out.mkv", "--codec", "ffv1", "--crf=20.5", "--pix-fmt", "bgr0", "--levels", "4"});
  EXPECT_EQ(options.video.codec, "ffv1");
  EXPECT_EQ(options.video.crf, 20.5);
  EXPECT_EQ(options.video.pix_fmt, "bgr0");
  const std::vector<std::vector<std::string>> refused = {
      {"in.mp4", "-o", "out.mp4", "--crf", "fine"}, {"in.mp4", "-o", "out.mp4", "--crf", "101"},
      {"in.mp4", "-o", "out.mp4", "--codec", ""},   {"a.mp4", "b.mp4", "-o", "out/", "--codec", "ffv1"},
      {"--raw", "8x8", "--pix-fmt", "rgb24"},       {"--serve", "in.mp4", "--codec", "ffv1"},
  };
  for (const auto& args : refused) {
    EXPECT_THROW(preview::ParseOptions(args), UsageError) << ::testing::PrintToString(args);
  }
}

// The built tool: a video in and out, and video settings refused for a
// picture output (exit status 2, nothing written).
TEST_F(VideoFilterTest, CommandLine) {
  const std::string input = Make("in.mkv", "-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 5 -c:v ffv1");
  const auto tool = [&](const std::vector<std::string>& args) { return Wait(StartTool(args, dir_ / "stderr.txt")); };
  EXPECT_EQ(tool({input, "-o", dir_ / "out.mkv", "--levels", "3", "--codec", "ffv1"}), 0);
  const std::string err = testing::ReadBytes(dir_ / "stderr.txt");
  EXPECT_NE(err.find("5 frames into"), std::string::npos) << err;
  EXPECT_EQ(DecodeAll(dir_ / "out.mkv").frames.size(), 5u);
  EXPECT_EQ(tool({input, "-o", dir_ / "out.png", "--codec", "ffv1"}), 2);
  EXPECT_NE(testing::ReadBytes(dir_ / "stderr.txt").find("need a video output"), std::string::npos);
  EXPECT_EQ(tool({input, "-o", dir_ / "out2.mkv", "--codec", "nonesuch"}), 2);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.png"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out2.mkv"));
}

// An observer that cancels before frame `at` is written: the run ends with
// VideoCancelled after exactly `at` frames, and no output appears.
TEST_F(VideoFilterTest, CancelledRunLeavesNoOutput) {
  const std::string input =
      Make("in.mp4", "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 30 -c:v libx264 -g 12 -bf 2");
  class CancelAt : public Notes {
   public:
    explicit CancelAt(std::int64_t at) : at_(at) {}
    bool Cancelled() override { return frames >= at_; }

   private:
    std::int64_t at_;
  };
  for (const std::int64_t at : {0, 1, 17, 29}) {
    CancelAt observer(at);
    EXPECT_THROW(FilterVideo(SharedFilter(), input, dir_ / "out.mkv", kLossless, DecodeLimits{}, observer),
                 VideoCancelled)
        << "at " << at;
    EXPECT_EQ(observer.frames, at);
    EXPECT_EQ(dir_.Entries(), std::set<std::string>{"in.mp4"}) << "at " << at;
  }
  CancelAt never(30); // asked before each of the 30 frames, never true
  EXPECT_EQ(FilterVideo(SharedFilter(), input, dir_ / "out.mkv", kLossless, DecodeLimits{}, never).frames, 30);
}

// Existing::kKeep (the page's exports): a file made at the output's name
// during the run stays as it is, and the run fails without a temporary
// file left behind.
TEST_F(VideoFilterTest, KeptFileMadeDuringTheRunIsNotReplaced) {
  const std::string input = Make("in.mkv", "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 5 -c:v ffv1");
  class MakeOutputOnFirstFrame : public Notes {
   public:
    explicit MakeOutputOnFirstFrame(std::string path) : path_(std::move(path)) {}
    void FrameDone() override {
      if (frames++ == 0) testing::WriteBytes(path_, "made meanwhile");
    }

   private:
    std::string path_;
  };
  MakeOutputOnFirstFrame observer(dir_ / "out.mkv");
  EXPECT_THROW(FilterVideo(SharedFilter(), input, dir_ / "out.mkv", kLossless, DecodeLimits{}, observer,
                           picture::OutputFile::Existing::kKeep),
               Error);
  EXPECT_EQ(testing::ReadBytes(dir_ / "out.mkv"), "made meanwhile");
  EXPECT_EQ(dir_.Entries(), (std::set<std::string>{"in.mkv", "out.mkv"}));
}

// The Memory rule's limit: a run whose estimate (as the observer is told
// it) is above the limit is refused with its code and writes nothing; with
// fit_threads it runs on fewer codec threads whose estimate fits instead,
// and with keep_output hands back the file it wrote, open for reading.
TEST_F(VideoFilterTest, FewerCodecThreadsFitAMemoryLimit) {
  if (video::CodecThreadCount() == 1) GTEST_SKIP() << "one codec thread already";
  const std::string input = Make("in.mp4", "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 10 -c:v libx264");
  class Estimates : public Notes {
   public:
    void Estimated(std::int64_t bytes) override { estimates.push_back(bytes); }
    std::vector<std::int64_t> estimates;
  };
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  Estimates usual;
  FilterVideo(SharedFilter(), input, dir_ / "usual.mp4", VideoSettings{}, DecodeLimits{}, usual);
  ASSERT_EQ(usual.estimates.size(), 1u);
  const std::int64_t usual_mib = usual.estimates[0] / kMiB;

  VideoSettings tight;
  tight.max_memory_mib = usual_mib - 1;
  try {
    Estimates refused;
    FilterVideo(SharedFilter(), input, dir_ / "refused.mp4", tight, DecodeLimits{}, refused);
    ADD_FAILURE() << "ran within " << tight.max_memory_mib << " MiB";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), video::kVideoNeedsMoreMemory) << error.what();
    EXPECT_NE(std::string(error.what()).find("need about " + std::to_string(usual_mib) + " MiB"), std::string::npos)
        << error.what();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "refused.mp4"));

  tight.fit_threads = true;
  tight.keep_output = true;
  Estimates fitted;
  VideoResult result = FilterVideo(SharedFilter(), input, dir_ / "fitted.mp4", tight, DecodeLimits{}, fitted);
  ASSERT_EQ(fitted.estimates.size(), 1u);
  EXPECT_LE(fitted.estimates[0], tight.max_memory_mib * kMiB);
  EXPECT_EQ(result.frames, 10);
  const std::string written = testing::ReadBytes(dir_ / "fitted.mp4");
  std::string read_back(written.size() + 1, '\0');
  ASSERT_GE(result.output.get(), 0);
  const ssize_t got = ::pread(result.output.get(), read_back.data(), read_back.size(), 0);
  ASSERT_GE(got, 0);
  read_back.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(read_back, written);
}

// The built tool, interrupted: Ctrl-C ends it by SIGINT and leaves neither
// the output nor a temporary file, with either kind of temporary file
// (anonymous, or named where the file system has no anonymous files).
class InterruptedVideoRun : public VideoFilterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(InterruptedVideoRun, LeavesNoOutput) {
  const bool named = GetParam();
  const std::string input =
      Make("in.mp4", "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 1500 -c:v libx264 -preset ultrafast");
  const pid_t pid =
      StartTool({input, "-o", dir_ / "out.mp4"}, "/dev/null",
                named ? std::vector<std::string>{"KESTRUNE_PREVIEW_NAMED_TEMPORARY=1"} : std::vector<std::string>{});
  // Until the output's temporary file is being written (named), or a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool started = false;
  while (!started && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const std::string& entry : dir_.Entries()) started |= entry.starts_with(".out.mp4");
    if (!named && std::chrono::steady_clock::now() > deadline - std::chrono::seconds(19)) started = true;
  }
  kill(pid, SIGINT);
  EXPECT_EQ(Wait(pid), 128 + SIGINT);
  for (const std::string& entry : dir_.Entries()) EXPECT_TRUE(entry == "in.mp4") << entry;
}

INSTANTIATE_TEST_SUITE_P(Temporaries, InterruptedVideoRun, ::testing::Values(false, true),
                         [](const auto& param_info) { return std::string(param_info.param ? "Named" : "Anonymous"); });

} // namespace
} // namespace kestrune
