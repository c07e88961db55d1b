// The settings page's small helpers, each against a table of cases: shell
// words, UTF-8 sequence lengths, safe file names, download headers, the
// private folder, the "same result elsewhere" lines, and the state's JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "describe/page_state.h"
#include "describe/shell_word.h"
#include "describe/utf8.h"
#include "host/slider_layout.h"
#include "preview/common/safe_file_name.h"
#include "preview/server/attachment_header.h"
#include "preview/server/private_folder.h"
#include "preview/server/same_result.h"

namespace kestrune::preview {
namespace {

using describe::FileArgument;
using describe::ShellWord;
using describe::Utf8SequenceLength;

struct TextCase {
  std::string given;
  std::string expected;
};

// Plain words stay as they are; anything a shell reads otherwise (spaces,
// quotes, '$', '*', a leading '-', nothing at all) is single-quoted, a '
// inside as '\''.
TEST(ShellWord, QuotesAllButPlainWords) {
  for (const TextCase& c : std::vector<TextCase>{
           {"picture.png", "picture.png"},
           {"dir/sub_dir/a-b.PNG", "dir/sub_dir/a-b.PNG"},
           {"\u5199\u771f.jpg", "\u5199\u771f.jpg"},
           {"", "''"},
           {"two words.png", "'two words.png'"},
           {"it's.png", "'it'\\''s.png'"},
           {"$HOME*.png", "'$HOME*.png'"},
           {"-v.png", "'-v.png'"},
           {"a=b", "'a=b'"},
           {"levels R=0.5", "'levels R=0.5'"},
           {"tab\there", "'tab\there'"},
       }) {
    EXPECT_EQ(ShellWord(c.given), c.expected) << c.given;
  }
}

// A file name is never taken for an option.
TEST(FileArgument, WritesNamesStartingWithADashBelowTheFolder) {
  for (const TextCase& c : std::vector<TextCase>{{"-v.jpg", "./-v.jpg"},
                                                 {"--help", "./--help"},
                                                 {"- x.png", "'./- x.png'"},
                                                 {"a-b.png", "a-b.png"},
                                                 {"it's.png", "'it'\\''s.png'"}}) {
    EXPECT_EQ(FileArgument(c.given), c.expected) << c.given;
  }
}

// Every form RFC 3629 allows has its length; every form it forbids is 0.
TEST(Utf8SequenceLength, TakesWellFormedSequencesOnly) {
  struct Case {
    std::string text;
    std::size_t at;
    std::size_t length;
  };
  for (const Case& c : std::vector<Case>{
           {"a", 0, 1},
           {"\x7f", 0, 1},
           {"\xc2\x80", 0, 2},                     // U+0080, the first of two bytes
           {"\xdf\xbf", 0, 2},                     // U+07FF
           {"\xe0\xa0\x80", 0, 3},                 // U+0800
           {"\xe5\x86\x99", 0, 3},                 // 写
           {"\xed\x9f\xbf", 0, 3},                 // U+D7FF, below the surrogates
           {"\xf0\x90\x80\x80", 0, 4},             // U+10000
           {"\xf4\x8f\xbf\xbf", 0, 4},             // U+10FFFF
           {"x\xe5\x86\x99", 1, 3},                // from the middle of a text
           {"\x80", 0, 0},                         // a stray continuation byte
           {"\xc0\xaf", 0, 0},                     // overlong '/'
           {"\xc1\xbf", 0, 0},                     // overlong
           {"\xe0\x9f\xbf", 0, 0},                 // overlong three bytes
           {"\xed\xa0\x80", 0, 0},                 // a surrogate, U+D800
           {"\xf0\x8f\xbf\xbf", 0, 0},             // overlong four bytes
           {"\xf4\x90\x80\x80", 0, 0},             // above U+10FFFF
           {"\xf5\x80\x80\x80", 0, 0},             // no such lead byte
           {"\xff", 0, 0},                         // nor this
           {"\xe5\x86", 0, 0},                     // cut by the end
           {"\xe5\x86x", 0, 0},                    // a third byte that continues nothing
           {std::string("\xf0\x90\x80", 3), 0, 0}, // four bytes cut at three
       }) {
    EXPECT_EQ(Utf8SequenceLength(c.text, c.at), c.length) << ::testing::PrintToString(c.text) << " at " << c.at;
  }
}

// Names from the page keep their script; what could name another folder,
// hide a file or break a line does not pass.
TEST(SafeFileName, KeepsTheLastComponentAsUtf8) {
  const std::string long_name = std::string(118, 'a') + "\u5199.png"; // the character would end past 120 bytes
  for (const TextCase& c : std::vector<TextCase>{
           {"picture.png", "picture.png"},
           {"\u5199\u771f \u30c6\u30b9\u30c8.jpg", "\u5199\u771f \u30c6\u30b9\u30c8.jpg"},
           {"dir/it's\"\n.jpg", "it's\"_.jpg"},
           {"../../etc/passwd", "passwd"},
           {"a\\b.png", "a_b.png"},
           {"a\xff\xc3"
            "b.jpg",
            "a__b.jpg"},
           {"\x7f.png", "_.png"},
           {".hidden", "picture.hidden"},
           {"", "picture"},
           {"dir/", "picture"},
           {long_name, std::string(118, 'a')},
           {std::string(200, 'b'), std::string(kMaxSafeNameBytes, 'b')},
       }) {
    EXPECT_EQ(SafeFileName(c.given), c.expected) << ::testing::PrintToString(c.given);
    EXPECT_LE(SafeFileName(c.given).size(), kMaxSafeNameBytes);
  }
}

// ASCII names go as they are; others get an ASCII fallback and their UTF-8
// percent-encoded.
TEST(AttachmentHeader, GivesAnAsciiNameAndTheUtf8One) {
  for (const TextCase& c : std::vector<TextCase>{
           {"out-posterized.png", "attachment; filename=\"out-posterized.png\""},
           {"-v-posterized.png", "attachment; filename=\"-v-posterized.png\""},
           {"\u5199\u771f \u30c6\u30b9\u30c8-posterized.png",
            "attachment; filename=\"______ _________-posterized.png\"; "
            "filename*=UTF-8''%E5%86%99%E7%9C%9F%20%E3%83%86%E3%82%B9%E3%83%88-posterized.png"},
           {"it's\"_-posterized.png",
            "attachment; filename=\"it's__-posterized.png\"; filename*=UTF-8''it%27s%22_-posterized.png"},
           {"a\\b.png", "attachment; filename=\"a_b.png\"; filename*=UTF-8''a%5Cb.png"},
           {"50%.png", "attachment; filename=\"50%.png\""},
       }) {
    EXPECT_EQ(AttachmentHeader(c.given), c.expected) << c.given;
  }
}

// The folder is made on first use, private, and removed with what it holds.
TEST(PrivateFolder, IsMadeOnFirstUseAndRemovedWithItsFiles) {
  std::string path;
  {
    PrivateFolder folder("kestrune-helpers-test");
    path = folder.path();
    EXPECT_EQ(folder.path(), path) << "made once";
    EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("kestrune-helpers-test-"));
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::owner_all);
    std::ofstream(path + "/kept").put('x');
    {
      TemporaryFile file(path + "/temporary");
      std::ofstream(file.path).put('x');
      EXPECT_TRUE(std::filesystem::exists(file.path));
    }
    EXPECT_FALSE(std::filesystem::exists(path + "/temporary")) << "a temporary file goes when it ends";
    EXPECT_TRUE(std::filesystem::exists(path + "/kept"));
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "the folder goes with its files";
}

// The four lines give every slider and clear the box; the doubles are the
// plugin's, (v - min) / (max - min) in six significant digits. Each is a
// whole command: the input as given, the chart written first without one,
// the plugin's folder where the hosts would not find it, ffmpeg's frei0r
// filter on a frame padded to a multiple of 16 pixels and cropped back.
SameResultFiles Files(std::string program, std::string input, std::string output, std::int32_t width,
                      std::int32_t height, bool clip, std::string plugin_folder) {
  SameResultFiles files;
  files.program = std::move(program);
  files.input = std::move(input);
  files.output = std::move(output);
  files.width = width;
  files.height = height;
  files.clip = clip;
  files.plugin_folder = std::move(plugin_folder);
  return files;
}

TEST(SameResult, GivesEverySliderToEachTool) {
  std::int32_t minimums[kSliderCount];
  std::int32_t maximums[kSliderCount];
  for (int i = 0; i < kSliderCount; ++i) {
    minimums[i] = SliderRangeOf(i).minimum;
    maximums[i] = SliderRangeOf(i).maximum;
  }
  FilterTable declaration{};
  declaration.slider_count = kSliderCount;
  declaration.slider_minimums = minimums;
  declaration.slider_maximums = maximums;
  struct Case {
    Sliders sliders;
    SameResultFiles files;
    std::string command;
    std::string ffmpeg;
    std::string melt;
    std::string gstreamer;
  };
  for (const Case& c : std::vector<Case>{
           {{5, 5, 5, 100, 100, 100, 100, 100, 100},
            Files("kestrune-preview", "", "chart-posterized.png", 256, 64, false, ""),
            "kestrune-preview --chart chart.png && kestrune-preview --levels 5,5,5 --gamma1 100,100,100 --gamma2 "
            "100,100,100 chart.png -o chart-posterized.png",
            "kestrune-preview --chart chart.png && ffmpeg -i chart.png -vf "
            "'frei0r=kestrune:0.011811|0.011811|0.011811|0.382239|0.382239|0.382239|0.382239|0.382239|0.382239|n' "
            "-update 1 chart-posterized.png",
            "kestrune-preview --chart chart.png && LC_ALL=C melt -quiet chart.png out=0 -filter frei0r.kestrune "
            "'levels R=0.011811' 'levels G=0.011811' 'levels B=0.011811' 'gamma1 R=0.382239' 'gamma1 G=0.382239' "
            "'gamma1 B=0.382239' 'gamma2 R=0.382239' 'gamma2 G=0.382239' 'gamma2 B=0.382239' link=0 "
            "-consumer 'avformat:chart-posterized.png' real_time=-1 vcodec=png f=image2 update=1 mlt_image_format=rgba "
            "pix_fmt=rgba width=256 height=64",
            "kestrune-preview --chart chart.png && gst-launch-1.0 -q filesrc 'location=chart.png' ! decodebin ! "
            "videoconvert ! frei0r-filter-kestrune levels-r=0.011811 levels-g=0.011811 levels-b=0.011811 "
            "gamma1-r=0.382239 gamma1-g=0.382239 gamma1-b=0.382239 gamma2-r=0.382239 gamma2-g=0.382239 "
            "gamma2-b=0.382239 link=false ! videoconvert ! pngenc ! filesink 'location=chart-posterized.png'"},
           {{2, 256, 17, 1, 260, 37, 99, 150, 3},
            Files("'/opt/k p/bin/kestrune-preview'", "../pics/-my photo.jpg", "-my photo-posterized.png", 1080, 1920,
                  false, "/opt/k p/lib/frei0r-1"),
            "'/opt/k p/bin/kestrune-preview' --levels 2,256,17 --gamma1 1,260,37 --gamma2 99,150,3 "
            "'../pics/-my photo.jpg' -o './-my photo-posterized.png'",
            "FREI0R_PATH='/opt/k p/lib/frei0r-1' ffmpeg -i '../pics/-my photo.jpg' -vf "
            "'pad=ceil(iw/16)*16:ih,frei0r=kestrune:0|1|0.0590551|0|1|0.138996|0.378378|0.57529|0.00772201|n,"
            "crop=1080:1920:0:0' -update 1 './-my photo-posterized.png'",
            "LC_ALL=C FREI0R_PATH='/opt/k p/lib/frei0r-1' melt -quiet '../pics/-my photo.jpg' out=0 -filter "
            "frei0r.kestrune 'levels R=0' 'levels G=1' 'levels B=0.0590551' 'gamma1 R=0' 'gamma1 G=1' "
            "'gamma1 B=0.138996' 'gamma2 R=0.378378' 'gamma2 G=0.57529' 'gamma2 B=0.00772201' link=0 "
            "-consumer 'avformat:-my photo-posterized.png' real_time=-1 vcodec=png f=image2 update=1 "
            "mlt_image_format=rgba "
            "pix_fmt=rgba width=1080 height=1920",
            "FREI0R_PATH='/opt/k p/lib/frei0r-1' gst-launch-1.0 -q filesrc 'location=../pics/-my photo.jpg' ! "
            "decodebin ! videoconvert ! frei0r-filter-kestrune levels-r=0 levels-g=1 levels-b=0.0590551 gamma1-r=0 "
            "gamma1-g=1 gamma1-b=0.138996 gamma2-r=0.378378 gamma2-g=0.57529 gamma2-b=0.00772201 link=false ! "
            "videoconvert ! pngenc ! filesink 'location=-my photo-posterized.png'"},
           {{3, 3, 3, 100, 100, 100, 100, 100, 100},
            Files("kestrune-preview", "in.mp4", "in-kestrune.mp4", 640, 360, true, ""),
            "kestrune-preview --levels 3,3,3 --gamma1 100,100,100 --gamma2 100,100,100 in.mp4 -o in-kestrune.mp4",
            "ffmpeg -i in.mp4 -vf "
            "'frei0r=kestrune:0.00393701|0.00393701|0.00393701|0.382239|0.382239|0.382239|0.382239|0.382239|0.382239|"
            "n' -c:v libx264 -crf 18 -pix_fmt yuv420p in-kestrune.mp4",
            "LC_ALL=C melt -quiet in.mp4 -filter frei0r.kestrune 'levels R=0.00393701' 'levels G=0.00393701' "
            "'levels B=0.00393701' 'gamma1 R=0.382239' 'gamma1 G=0.382239' 'gamma1 B=0.382239' 'gamma2 R=0.382239' "
            "'gamma2 G=0.382239' 'gamma2 B=0.382239' link=0 -consumer 'avformat:in-kestrune.mp4' real_time=-1 "
            "vcodec=libx264 "
            "crf=18 pix_fmt=yuv420p",
            "gst-launch-1.0 -q filesrc 'location=in.mp4' ! decodebin ! videoconvert ! frei0r-filter-kestrune "
            "levels-r=0.00393701 levels-g=0.00393701 levels-b=0.00393701 gamma1-r=0.382239 gamma1-g=0.382239 "
            "gamma1-b=0.382239 gamma2-r=0.382239 gamma2-g=0.382239 gamma2-b=0.382239 link=false ! videoconvert ! "
            "encodebin 'profile=video/quicktime,variant=iso:video/x-h264' ! filesink 'location=in-kestrune.mp4'"},
       }) {
    EXPECT_EQ(PreviewCommand(c.sliders, c.files), c.command);
    EXPECT_EQ(FfmpegCommand(declaration, c.sliders, c.files), c.ffmpeg);
    EXPECT_EQ(MeltCommand(declaration, c.sliders, c.files), c.melt);
    EXPECT_EQ(GstCommand(declaration, c.sliders, c.files), c.gstreamer);
  }
}

// A clip's GStreamer line encodes into the container its output's
// extension names: the extension of the last part of the path, none for a
// name that starts with its only dot.
TEST(SameResult, ClipsEncodeIntoTheOutputsContainer) {
  FilterTable declaration{};
  for (const auto& [output, profile] : std::vector<std::pair<std::string, std::string>>{
           {"out.mp4", "video/quicktime,variant=iso:video/x-h264"},
           {"a.b/out.m4v", "video/quicktime,variant=iso:video/x-h264"},
           {"out.mov", "video/quicktime:video/x-h264"},
           {"out.mkv", "video/x-matroska:video/x-h264"},
           {"out.mp4.webm", "video/x-matroska:video/x-h264"},
           {"in.mp4/out", "video/x-matroska:video/x-h264"},
           {".mp4", "video/x-matroska:video/x-h264"},
       }) {
    const std::string line = GstCommand(declaration, {}, Files("kestrune-preview", "in.mp4", output, 64, 64, true, ""));
    EXPECT_TRUE(line.ends_with("encodebin 'profile=" + profile + "' ! filesink 'location=" + output + "'")) << line;
  }
}

// The page's state as JSON reads back as the texts it was given: quotes,
// backslashes and control characters escaped, UTF-8 as it is, and a byte
// that starts no UTF-8 sequence (a file name of another encoding) as
// U+FFFD, so the state is always JSON.
TEST(PageStateJson, ReadsBackAsGiven) {
  for (const auto& [given, read] : std::vector<std::pair<std::string, std::string>>{
           {"plain", "plain"},
           {"say \"hi\" \\ bye", "say \"hi\" \\ bye"},
           {"tab\tnew\nline\x01\x1f\x7f", "tab\tnew\nline\x01\x1f\x7f"},
           {"\u5199\u771f \U0001F600.png", "\u5199\u771f \U0001F600.png"},
           {"caf\xe9.png", "caf\uFFFD.png"},
           {"\xC3", "\uFFFD"},
           {"a\xED\xA0\x80"
            "b",
            "a\uFFFD\uFFFD\uFFFDb"},
       }) {
    describe::PageState state;
    state.command = given;
    state.editor.checkbox = given;
    state.editor.sliders.push_back({given, 7});
    const nlohmann::json json = nlohmann::json::parse(describe::PageStateJson(state));
    EXPECT_EQ(json.at("command"), read) << ::testing::PrintToString(given);
    EXPECT_EQ(json.at("editor").at("checkbox").at("name"), read);
    EXPECT_EQ(json.at("editor").at("sliders").at(0), (nlohmann::json{{"name", read}, {"value", 7}}));
  }
}

} // namespace
} // namespace kestrune::preview
