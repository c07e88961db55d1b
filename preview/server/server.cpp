#include "preview/server/server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "host/declaration_text.h"
#include "host/slider_layout.h"
#include "module_runner/slider_request.h"
#include "picture/picture_io.h"
#include "picture/png_io.h"
#include "preview/common/chart.h"
#include "preview/common/curves.h"
#include "preview/common/settings_text.h"
#include "preview/server/guarded_http.h"
#include "preview/server/memory_budget.h"
#include "preview/server/page_assets.h"
#include "preview/server/page_frame.h"
#include "preview/server/request_guard.h"
#include "video/clip_reader.h"
#include "video/video_filter.h"

namespace kestrune::preview {

using picture::DecodeLimits;
using picture::EncodePng;
using picture::kBytesPerPixelInFlight;
using picture::MakeImage;
using picture::OutputFile;
using picture::PictureReader;
using runner::CheckSliderRanges;
using runner::GroupOptionName;
using runner::ModuleFilter;
using runner::SliderOptionName;
using runner::SliderRequest;

namespace {

constexpr char kChartName[] = "chart.png";

// Bytes a picture costs the page while it is opened: its RGBA samples with
// the ramp, the host's YCbCr frame, and the filtered RGBA the answers are
// made from (the decoded picture, 3 or 4 bytes a pixel, is gone before the
// last two are made).
constexpr std::size_t kPageBytesPerPixel = static_cast<std::size_t>(kBytesPerPixelInFlight) + 4;

// Pictures decoded at once; one more is answered "busy".
constexpr int kDecodeSlots = 2;

constexpr char kTokenHeader[] = "X-Kestrune-Token";

constexpr char kBusy[] = "busy: the page's server is reading other pictures; try again in a moment";

using Json = nlohmann::ordered_json;

// JSON text of `json`; bytes that are not UTF-8 (a file name given on the
// command line may hold any) become U+FFFD rather than failing the answer.
std::string JsonText(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// `text` as one shell word.
std::string ShellWord(const std::string& text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '/' || c >= 0x80;
  });
  if (plain && text[0] != '-') return text;
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A file name as one shell word the command line reads as a file: a name
// starting with '-' is written ./-name, so it is not taken for an option.
std::string FileArgument(const std::string& name) { return ShellWord(name.starts_with('-') ? "./" + name : name); }

// The length in bytes of the UTF-8 sequence starting at text[at], or 0
// when none starts there (a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, a truncated sequence).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf; // bounds of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
  }
  return length;
}

// A file name from the page, kept to its last component: UTF-8 in any
// script passes as it is; control characters, path separators and bytes
// that are not UTF-8 become '_'; at most 120 bytes, cut between characters.
std::string SafeFileName(const std::string& name) {
  const std::string base = std::filesystem::path(name).filename().string();
  constexpr std::size_t kMaxBytes = 120;
  std::string safe;
  for (std::size_t at = 0; at < base.size();) {
    const std::size_t length = Utf8SequenceLength(base, at);
    const auto c = static_cast<unsigned char>(base[at]);
    const bool kept = length > 0 && !(length == 1 && (c < 0x20 || c == 0x7f || c == '/' || c == '\\'));
    const std::string_view piece = kept ? std::string_view(base).substr(at, length) : std::string_view("_");
    if (safe.size() + piece.size() > kMaxBytes) break;
    safe += piece;
    at += kept ? length : 1;
  }
  if (safe.empty() || safe[0] == '.') safe.insert(0, "picture");
  return safe;
}

// The Content-Disposition of a download named `name` (UTF-8): the name as
// RFC 6266 gives it, filename*=UTF-8'' with RFC 5987's percent-encoding,
// after an ASCII filename (other bytes, quotes and backslashes as '_') for
// clients that read only that; only the ASCII form when it is the name.
std::string AttachmentHeader(const std::string& name) {
  std::string ascii;
  std::string encoded;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    ascii += u < 0x20 || u >= 0x7f || c == '"' || c == '\\' ? '_' : c;
    if (std::isalnum(u) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned>(u));
      encoded += escaped;
    }
  }
  std::string header = "attachment; filename=\"" + ascii + "\"";
  if (ascii != name) header += "; filename*=UTF-8''" + encoded;
  return header;
}

std::string OutputName(const std::string& name) {
  return std::filesystem::path(name).stem().string() + "-posterized.png";
}

template <typename Int>
bool ParseInt(const std::string& text, Int& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return !text.empty() && error == std::errc() && stop == end;
}

// --- clips ---------------------------------------------------------------

// The file name an export of the clip named `name` gets:
// "<stem>-kestrune<ext>", the clip's extension kept when it names a video
// container, else ".mkv"; `number` above 1 adds "-<number>" after
// "-kestrune".
std::string ExportFileName(const std::string& name, int number = 1) {
  const std::filesystem::path path(name);
  const std::string extension = video::IsVideoOutputName(name) ? path.extension().string() : std::string(".mkv");
  return path.stem().string() + "-kestrune" + (number > 1 ? "-" + std::to_string(number) : "") + extension;
}

// Where an export of `clip_name` goes: the next free ExportFileName in
// `folder` (a name that exists, as anything, is never taken), or "" when
// the first 999 are taken.
std::string FreeExportPath(const std::filesystem::path& folder, const std::string& clip_name) {
  for (int number = 1; number < 1000; ++number) {
    const std::filesystem::path candidate = folder / ExportFileName(clip_name, number);
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) return candidate.string();
  }
  return "";
}

// A private folder (mkdtemp: mode 0700) for the clips sent from the page,
// made on first use and removed with everything in it when the server ends.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // The folder; Error when it cannot be made.
  const std::string& path() {
    if (path_.empty()) {
      std::error_code error;
      std::string pattern = (std::filesystem::temp_directory_path(error) / "kestrune-page-clips-XXXXXX").string();
      if (error) pattern = "/tmp/kestrune-page-clips-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) {
        throw Error("cannot make a private folder for clips sent to the page: " + pattern);
      }
      path_ = pattern;
    }
    return path_;
  }

 private:
  std::string path_;
};

// A file of the private folder, removed when the last holder lets go (the
// clip shown, an export reading it).
struct TemporaryFile {
  std::string path;
  explicit TemporaryFile(std::string p) : path(std::move(p)) {}
  ~TemporaryFile() { ::unlink(path.c_str()); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
};

// The side a playback frame may ask for at most.
constexpr std::int32_t kMaxPlaybackSide = 8192;

// The grey ramp rides below the picture in the frame the module filters:
// grey v (v = 0..255) at pixel v of the rows after the picture's last,
// wrapped at the picture's width, the rest of the last ramp row black. One
// run of the module over that frame gives the picture filtered and the
// three level curves: the ramp's pixel v comes back as (R[v], G[v], B[v]).
constexpr std::int32_t kLevelCount = 256;

std::int32_t RampRows(std::int32_t width) { return width > 0 ? (kLevelCount + width - 1) / width : 0; }

// The picture's pixels as 8-bit RGBA (opaque where it has no alpha) from
// `out` on.
void WriteRgba(const RgbImage& image, std::uint8_t* out) {
  const std::size_t count = image.pixel_count();
  if (image.has_alpha) {
    std::copy_n(image.pixels.begin(), count * 4, out);
    return;
  }
  const std::uint8_t* in = image.pixels.data();
  for (std::size_t i = 0; i < count; ++i, in += 3, out += 4) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
    out[3] = 255;
  }
}

// The picture as 8-bit RGBA.
RgbImage ToRgba(const RgbImage& image) {
  RgbImage rgba = MakeImage(image.width, image.height, true);
  WriteRgba(image, rgba.pixels.data());
  return rgba;
}

// The picture as 8-bit RGBA (opaque where it has no alpha), then the ramp's
// rows, opaque.
RgbImage WithRamp(const RgbImage& image) {
  RgbImage rgba = MakeImage(image.width, image.height + RampRows(image.width), true);
  const std::size_t count = image.pixel_count();
  WriteRgba(image, rgba.pixels.data());
  std::uint8_t* ramp = rgba.pixels.data() + count * 4;
  const std::size_t ramp_pixels = rgba.pixel_count() - count;
  for (std::size_t v = 0; v < ramp_pixels; ++v) {
    const auto grey = static_cast<std::uint8_t>(v < kLevelCount ? v : 0);
    ramp[v * 4] = ramp[v * 4 + 1] = ramp[v * 4 + 2] = grey;
    ramp[v * 4 + 3] = 255;
  }
  return rgba;
}

// The level curves read off the filtered ramp, which starts at `ramp`.
LevelCurves CurvesOfRamp(const std::uint8_t* ramp) {
  LevelCurves curves{};
  for (std::size_t v = 0; v < kLevelCount; ++v) {
    for (std::size_t c = 0; c < kChannelCount; ++c) curves[c][v] = ramp[v * 4 + c];
  }
  return curves;
}

// The page's channel maps for a filter that maps channels through `curves`
// and leaves alpha alone.
ChannelMaps MapsOfCurves(const LevelCurves& curves) {
  ChannelMaps maps{};
  for (std::size_t v = 0; v < kLevelCount; ++v) {
    for (std::size_t c = 0; c < kChannelCount; ++c) maps[c * kLevelCount + v] = curves[c][v];
    maps[kChannelCount * kLevelCount + v] = static_cast<std::uint8_t>(v);
  }
  return maps;
}

// The first `height` rows of `rgba` (RGBA, `width` wide), as RGBA or RGB.
RgbImage PictureRows(std::span<const std::uint8_t> rgba, std::int32_t width, std::int32_t height, bool alpha) {
  RgbImage image = MakeImage(width, height, alpha);
  const std::size_t count = image.pixel_count();
  if (alpha) {
    std::copy_n(rgba.begin(), count * 4, image.pixels.begin());
  } else {
    for (std::size_t i = 0; i < count; ++i) std::copy_n(&rgba[i * 4], 3, &image.pixels[i * 3]);
  }
  return image;
}

void SendJson(httplib::Response& response, const Json& json, int status = 200) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(JsonText(json), "application/json; charset=utf-8");
}

void SendError(httplib::Response& response, int status, const std::string& message) {
  SendJson(response, Json{{"error", message}}, status);
}

} // namespace

struct PreviewServer::State {
  ModuleFilter& filter;
  DecodeLimits limits;
  std::size_t upload_limit = kMaxUploadBytes;
  GuardedHttpServer server;
  // Upload bodies and pictures being opened hold reservations on it.
  MemoryBudget budget;
  std::atomic<int> decoding{0};
  const std::string token = NewSessionToken();
  std::string cookie_name = "kestrune";
  std::unique_ptr<HostNames> hosts;
  std::atomic<bool> stop_asked{false};
  std::atomic<bool> run_started{false};
  std::atomic<bool> run_ended{false};

  std::mutex mutex; // guards everything below, and every call into the filter
  // The frame the module filters: the picture as RGBA, then the grey ramp
  // (WithRamp); the picture is its first `height` rows. Shared with the
  // answers that send it.
  std::shared_ptr<const RgbImage> source = std::make_shared<const RgbImage>();
  std::int32_t height = 0;
  // The source as ToHost writes it, made at the first filtering of a
  // picture: each move copies it rather than converting again. The frame
  // is kept for the next picture of the same size (a clip's frames, one per
  // seek), which is written into it; `converted_current` says it holds this
  // one.
  std::unique_ptr<standin::HostFrame> converted;
  bool converted_current = false;
  bool source_has_alpha = false;
  std::string name; // empty: the colour chart
  std::uint64_t picture_generation = 0;
  bool link = false;
  std::uint64_t settings_generation = 0;

  // The clip shown, or null (a picture, the chart): its frame `frame` is
  // the picture.
  struct Clip {
    std::unique_ptr<video::ClipReader> reader;
    std::shared_ptr<TemporaryFile> upload; // the file sent from the page; null for one named on the command line
    std::string path;                      // the file read
    std::string name;                      // its name for the page and the files made from it
    std::int64_t frame = 0;
  };
  std::unique_ptr<Clip> clip;

  // Clips sent from the page, one at a time, into the private folder.
  std::atomic<bool> clip_arriving{false};
  PrivateFolder private_folder; // used by the one arriving clip only
  std::uint64_t clips_sent = 0; // likewise

  // The export: its thread, and what the page is told of it.
  struct Export {
    std::atomic<bool> cancel{false};
    std::mutex mutex; // guards the rest
    std::thread thread;
    std::string status = "idle"; // running, done, failed, cancelled
    std::int64_t frames = 0;
    std::int64_t expected = 0; // 0: not known
    std::string error;
    std::string path; // the file written
    std::string name; // its file name
  } exporting;

  // The last run of the module over the source: the frame filtered (RGBA,
  // picture and ramp), the curves read off its ramp, and for which picture
  // and settings.
  struct Pass {
    std::shared_ptr<std::vector<std::uint8_t>> filtered;
    LevelCurves curves{};
    std::uint64_t picture = ~std::uint64_t{0};
    std::uint64_t settings = ~std::uint64_t{0};
  } pass;

  State(ModuleFilter& f, const DecodeLimits& l, std::size_t memory_budget)
      : filter(f), limits(l), budget(memory_budget) {}
  // An export still running is cancelled (its file does not appear).
  ~State() {
    exporting.cancel = true;
    if (exporting.thread.joinable()) exporting.thread.join();
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::int32_t width() const { return source->width; }
  std::size_t picture_bytes() const { return static_cast<std::size_t>(width()) * static_cast<std::size_t>(height) * 4; }
  std::span<const std::uint8_t> original() const { return {source->pixels.data(), picture_bytes()}; }

  // Takes the picture, whose decoded samples are freed here, before the
  // host frame and the filtered copy are made.
  void SetPicture(RgbImage image, std::string picture_name) {
    converted_current = false;
    // The host frame and the filtered buffer are kept for a picture of the
    // same size (a clip's frames), else freed before the picture's copy is
    // made.
    if (source->width != image.width || source->height != image.height + RampRows(image.width)) {
      converted.reset();
      pass.filtered.reset();
    }
    pass.picture = ~std::uint64_t{0};
    source_has_alpha = image.has_alpha;
    height = image.height;
    source = std::make_shared<const RgbImage>(WithRamp(image));
    image = RgbImage{};
    name = std::move(picture_name);
    ++picture_generation;
  }

  // The module run once over the source when the picture or the settings
  // changed since the last run. Caller holds the lock.
  // The buffer is reused when no response still sends it: a fresh 8 MB
  // buffer per move costs more in page faults than the filter itself. A
  // reused buffer of the same picture already holds its alpha, which
  // filtering leaves alone, so only the RGB is written again.
  const Pass& Filtered() {
    if (pass.picture == picture_generation && pass.settings == settings_generation) return pass;
    if (!converted_current) {
      if (converted == nullptr || converted->width() != source->width || converted->height() != source->height) {
        converted.reset();
        converted = std::make_unique<standin::HostFrame>(source->width, source->height);
      }
      filter.ToHost(*source, *converted, 0);
      converted_current = true;
    }
    RgbImage work = MakeImage(0, 0, true);
    const bool reuse = pass.filtered != nullptr && pass.filtered.use_count() == 1;
    if (reuse) work.pixels = std::move(*pass.filtered);
    work.width = source->width;
    work.height = source->height;
    if (!reuse || pass.picture != picture_generation) work.pixels.assign(source->pixels.begin(), source->pixels.end());
    pass.filtered.reset();
    pass.picture = ~std::uint64_t{0};
    filter.Filter(*converted, work, 0);
    pass.curves = CurvesOfRamp(work.pixels.data() + picture_bytes());
    pass.filtered = std::make_shared<std::vector<std::uint8_t>>(std::move(work.pixels));
    pass.picture = picture_generation;
    pass.settings = settings_generation;
    return pass;
  }

  // The command that writes the same picture: every slider value given, the
  // box cleared, so each stands as given whatever the module's linking does.
  std::string CommandLine() const {
    const auto& sliders = filter.sliders();
    const std::string input = name.empty() ? kChartName : name;
    const std::string output = clip != nullptr ? ExportFileName(clip->name) : OutputName(input);
    std::string command = name.empty() ? std::string("kestrune-preview --chart ") + kChartName + " && " : "";
    command.append("kestrune-preview");
    for (int group = 0; group < kGroupCount; ++group) {
      command.append(" ").append(GroupOptionName(group)).append(" ").append(GroupText(sliders, group));
    }
    return command.append(" ").append(FileArgument(input)).append(" -o ").append(FileArgument(output));
  }

  Json StateJson() {
    const auto& sliders = filter.sliders();
    const Pass& current = Filtered();
    return Json{{"sliders", sliders},
                {"link", link},
                {"settings", DescribeSettings(sliders, current.curves)},
                // curves[c][v]: the output level of channel c for input level v.
                {"curves", current.curves},
                {"command", CommandLine()},
                {"picture",
                 {{"name", name.empty() ? "colour chart" : name},
                  {"width", width()},
                  {"height", height},
                  {"generation", picture_generation}}},
                {"clip", ClipJson()},
                {"generation", settings_generation}};
  }

  // The clip shown (null without one): its frames, the frame shown and its
  // time in seconds from the first, the rate (0: not known), the name an
  // export gets.
  Json ClipJson() const {
    if (clip == nullptr) return nullptr;
    const video::ClipInfo& info = clip->reader->info();
    return Json{{"name", clip->name},
                {"frames", info.frame_count},
                {"frame", clip->frame},
                {"time", clip->reader->FrameTime(clip->frame)},
                {"fps", info.frames_per_second},
                {"duration", info.duration_seconds},
                {"width", info.width},
                {"height", info.height},
                {"export_name", ExportFileName(clip->name)}};
  }

  Json ExportJson() {
    const std::lock_guard lock(exporting.mutex);
    return Json{{"status", exporting.status},
                {"frames", exporting.frames},
                {"expected", exporting.expected},
                {"name", exporting.name},
                {"error", exporting.error}};
  }

  // Opens a clip and decodes its frame 0, outside the lock. Error
  // when it cannot, ClipTooLarge when its frames cost more than the page
  // opens.
  struct ClipTooLarge : Error {
    using Error::Error;
  };
  std::unique_ptr<Clip> ReadClip(const std::string& path, const std::string& clip_name,
                                 std::shared_ptr<TemporaryFile> upload, RgbImage& first) {
    auto opened = std::make_unique<Clip>();
    opened->reader = std::make_unique<video::ClipReader>(path, limits);
    const video::ClipInfo& info = opened->reader->info();
    const std::size_t pixels = static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height);
    if (pixels > budget.capacity() / kPageBytesPerPixel) {
      throw ClipTooLarge(clip_name + ": " + std::to_string(info.width) + "x" + std::to_string(info.height) +
                         " is more than the page opens (at most " +
                         std::to_string(budget.capacity() / kPageBytesPerPixel) +
                         " pixels); the command line filters it");
    }
    try {
      first = opened->reader->Frame(0);
    } catch (const std::out_of_range&) {
      throw Error(clip_name + ": no frame to show");
    }
    opened->upload = std::move(upload);
    opened->path = path;
    opened->name = clip_name;
    return opened;
  }

  // Shows the clip at its frame 0. Caller holds the lock.
  void ShowClip(std::unique_ptr<Clip> opened, RgbImage first) {
    clip = std::move(opened);
    clip->frame = 0;
    SetPicture(std::move(first), clip->name);
  }

  // The module's controls; each slider with its place in the layout (group
  // and channel indices, the key "<group key> <channel key>").
  Json DeclarationJson() const {
    const FilterTable& declaration = filter.declaration();
    Json sliders = Json::array();
    for (int i = 0; i < kSliderCount && i < declaration.slider_count; ++i) {
      sliders.push_back({{"name", SliderName(declaration, i)},
                         {"option", SliderOptionName(i)},
                         {"min", declaration.slider_minimums[i]},
                         {"max", declaration.slider_maximums[i]},
                         {"default", declaration.slider_defaults[i]},
                         {"group", GroupOf(i)},
                         {"channel", ChannelOf(i)},
                         {"key", std::string(kGroupKeys[GroupOf(i)]) + " " + kChannelKeys[ChannelOf(i)]}});
    }
    return Json{{"sliders", std::move(sliders)},
                {"checkbox", {{"label", CheckboxLabel(declaration)}, {"default", CheckboxDefault(declaration)}}},
                {"name", ShiftJisToUtf8(declaration.name)},
                {"upload_limit", upload_limit}};
  }

  // The state and the filtered picture in one answer (page_frame.h), the
  // picture as channel maps when the curves of the same run reproduce it.
  void SendFrame(httplib::Response& response) {
    const Pass& current = Filtered();
    const std::shared_ptr<const std::vector<std::uint8_t>> pixels = current.filtered;
    const ChannelMaps maps = MapsOfCurves(current.curves);
    response.set_header("Cache-Control", "no-store");
    response.set_content(
        PackPageFrame(JsonText(StateJson()), width(), height, {pixels->data(), picture_bytes()}, original(), &maps),
        "application/octet-stream");
  }

  // The routes, one handler each.
  void ServeAsset(const PageAsset& asset, httplib::Response& response);
  void GetDeclaration(httplib::Response& response);
  void GetState(httplib::Response& response);
  void GetFrame(httplib::Response& response);
  void PostSlider(const httplib::Request& request, httplib::Response& response);
  void PostLink(const httplib::Request& request, httplib::Response& response);
  void PostSettings(const httplib::Request& request, httplib::Response& response);
  void PostPicture(const httplib::Request& request, httplib::Response& response,
                   const httplib::ContentReader& read_body);
  std::string ReadUpload(const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader& read_body, MemoryBudget::Reservation& reservation);
  httplib::Server::HandlerResponse Admit(const httplib::Request& request, httplib::Response& response);
  void PostChart(httplib::Response& response);
  void GetOriginal(httplib::Response& response);
  void GetFilteredPng(httplib::Response& response);
  void GetCurvesPng(httplib::Response& response);
  bool ClipHasFrame(std::int64_t frame, httplib::Response& response);
  void PostSeek(const httplib::Request& request, httplib::Response& response);
  void GetClipFrame(const httplib::Request& request, httplib::Response& response);
  void PostClip(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& read_body);
  void PostExport(httplib::Response& response);
  void RunExport(std::unique_ptr<ModuleFilter> export_filter, std::shared_ptr<TemporaryFile> upload,
                 const std::string& clip_path, const std::string& output);
  void PostExportCancel(httplib::Response& response);
  void GetExport(httplib::Response& response);
  void GetExportFile(httplib::Response& response);
  bool DeclaredLength(const httplib::Request& request, httplib::Response& response, std::size_t& length);
  static void SendException(httplib::Response& response, std::exception_ptr error);
  void Routes();
};

void PreviewServer::State::ServeAsset(const PageAsset& asset, httplib::Response& response) {
  response.set_header("Cache-Control", "no-store");
  response.set_content(asset.body.data(), asset.body.size(), std::string(asset.type).c_str());
}

void PreviewServer::State::GetDeclaration(httplib::Response& response) {
  const std::lock_guard lock(mutex);
  SendJson(response, DeclarationJson());
}

void PreviewServer::State::GetState(httplib::Response& response) {
  const std::lock_guard lock(mutex);
  SendJson(response, StateJson());
}

void PreviewServer::State::GetFrame(httplib::Response& response) {
  const std::lock_guard lock(mutex);
  SendFrame(response);
}

// A slider move: a slider index and a value inside its declared range.
void PreviewServer::State::PostSlider(const httplib::Request& request, httplib::Response& response) {
  std::int32_t index = -1;
  std::int32_t value = 0;
  if (!ParseInt(request.get_param_value("index"), index) || index < 0 || index >= kSliderCount ||
      !ParseInt(request.get_param_value("value"), value)) {
    return SendError(response, 400,
                     "a slider move needs index 0.." + std::to_string(kSliderCount - 1) + " and a whole value");
  }
  const std::lock_guard lock(mutex);
  const FilterTable& declaration = filter.declaration();
  if (index >= declaration.slider_count) return SendError(response, 400, "the module declares no such slider");
  const std::int32_t minimum = declaration.slider_minimums[index];
  const std::int32_t maximum = declaration.slider_maximums[index];
  if (value < minimum || value > maximum) {
    return SendError(response, 400,
                     SliderName(declaration, index) + ": " + std::to_string(value) + " is outside " +
                         std::to_string(minimum) + ".." + std::to_string(maximum));
  }
  SliderRequest move;
  move.link = link;
  move.values[static_cast<std::size_t>(index)] = value;
  filter.Apply(move);
  ++settings_generation;
  SendFrame(response);
}

void PreviewServer::State::PostLink(const httplib::Request& request, httplib::Response& response) {
  const std::string value = request.get_param_value("value");
  if (value != "0" && value != "1") return SendError(response, 400, "the checkbox is 0 or 1");
  const std::lock_guard lock(mutex);
  link = value == "1";
  filter.Apply(SliderRequest{{}, link});
  SendFrame(response);
}

// Every setting at once, as given (a restored state: undo, a preset, the
// defaults): values=v0,...,v8 in slider order, each inside its declared
// range, and link=0|1. The sliders are written with the box cleared, so none
// spreads over its group, then the box is set; one module run follows.
void PreviewServer::State::PostSettings(const httplib::Request& request, httplib::Response& response) {
  const std::string link_value = request.get_param_value("link");
  const std::string values = request.get_param_value("values");
  SliderRequest given;
  std::size_t count = 0;
  bool whole = true;
  for (std::size_t at = 0; whole && at <= values.size(); ++count) {
    const std::size_t end = std::min(values.find(',', at), values.size());
    std::int32_t value = 0;
    whole = count < given.values.size() && ParseInt(values.substr(at, end - at), value);
    if (whole) given.values[count] = value;
    at = end + 1;
  }
  if (!whole || count != given.values.size() || (link_value != "0" && link_value != "1")) {
    return SendError(
        response, 400,
        "settings need values=v0,...,v" + std::to_string(kSliderCount - 1) + " (whole numbers) and link=0 or 1");
  }
  const std::lock_guard lock(mutex);
  try {
    CheckSliderRanges(given, filter.declaration());
  } catch (const std::exception& error) {
    return SendError(response, 400, error.what());
  }
  filter.Apply(given);
  link = link_value == "1";
  filter.Apply(SliderRequest{{}, link});
  ++settings_generation;
  SendFrame(response);
}

// The body of an upload, read only when its declared length is within the
// upload limit and the memory budget (reserved in `reservation`); otherwise
// "" and the refusal in `response` (whose status is then set).
std::string PreviewServer::State::ReadUpload(const httplib::Request& request, httplib::Response& response,
                                             const httplib::ContentReader& read_body,
                                             MemoryBudget::Reservation& reservation) {
  const auto refuse = [&](int status, const std::string& message) {
    GuardedHttpServer::CloseAfterAnswer(); // the body stays unread
    SendError(response, status, message);
    return std::string();
  };
  std::size_t length = 0;
  if (!DeclaredLength(request, response, length)) return std::string();
  reservation = budget.TryReserve(length);
  if (!reservation) return refuse(503, kBusy);
  std::string body;
  body.reserve(length);
  const bool read = read_body([&](const char* data, std::size_t size) {
    if (size > length - body.size()) return false;
    body.append(data, size);
    return true;
  });
  if (!read || body.size() != length) return refuse(400, "the picture did not arrive whole");
  return body;
}

// The declared length of an upload's body, when it is within the upload
// limit; otherwise false and the refusal in `response`, the body unread.
bool PreviewServer::State::DeclaredLength(const httplib::Request& request, httplib::Response& response,
                                          std::size_t& length) {
  const auto refuse = [&](int status, const std::string& message) {
    GuardedHttpServer::CloseAfterAnswer(); // the body stays unread
    SendError(response, status, message);
    return false;
  };
  const std::string declared = request.get_header_value("Content-Length");
  const auto [end, error] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (declared.empty() || error != std::errc() || end != declared.data() + declared.size() ||
      request.has_header("Transfer-Encoding")) {
    return refuse(411, "a picture is sent with its length");
  }
  if (length > upload_limit) {
    return refuse(413, "the file is larger than the page accepts (" + std::to_string(upload_limit >> 20) + " MiB)");
  }
  return true;
}

// A picture from the page: at most kDecodeSlots decoded at once, each
// within the memory budget for what it costs the page, else "busy" (503).
void PreviewServer::State::PostPicture(const httplib::Request& request, httplib::Response& response,
                                       const httplib::ContentReader& read_body) {
  const std::string file_name = SafeFileName(request.get_param_value("name"));
  struct Trim {
    ~Trim() { malloc_trim(0); } // freed pictures go back to the system, not to idle arenas
  } trim;
  MemoryBudget::Reservation body_reservation;
  std::string body = ReadUpload(request, response, read_body, body_reservation);
  if (response.status != -1) return; // refused
  if (decoding.fetch_add(1) >= kDecodeSlots) {
    decoding.fetch_sub(1);
    return SendError(response, 503, kBusy);
  }
  struct Slot {
    std::atomic<int>& count;
    ~Slot() { count.fetch_sub(1); }
  } slot{decoding};
  try {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
    PictureReader reader({bytes, body.size()}, file_name, limits);
    const std::size_t pixels = static_cast<std::size_t>(reader.width()) * static_cast<std::size_t>(reader.height());
    if (pixels > budget.capacity() / kPageBytesPerPixel) {
      return SendError(response, 413,
                       file_name + ": " + std::to_string(reader.width()) + "x" + std::to_string(reader.height()) +
                           " is more than the page opens (at most " +
                           std::to_string(budget.capacity() / kPageBytesPerPixel) +
                           " pixels); the command line filters it");
    }
    MemoryBudget::Reservation picture_reservation = budget.TryReserve(pixels * kPageBytesPerPixel);
    if (!picture_reservation) return SendError(response, 503, kBusy);
    // Decoded outside the lock: a large picture does not hold up the sliders.
    RgbImage image = reader.ReadPixels();
    body = std::string();
    body_reservation.Release();
    const std::lock_guard lock(mutex);
    clip.reset();
    SetPicture(std::move(image), file_name);
    SendJson(response, StateJson());
  } catch (const Error& error) {
    SendError(response, 400, error.what());
  } catch (const std::bad_alloc&) {
    SendError(response, 400, file_name + ": not enough memory for this picture");
  }
}

void PreviewServer::State::PostChart(httplib::Response& response) {
  const std::lock_guard lock(mutex);
  clip.reset();
  SetPicture(MakeChart(), "");
  SendJson(response, StateJson());
}

// The picture as it was read, raw RGBA rows with the size in headers: the
// page puts it on its canvas as it is.
void PreviewServer::State::GetOriginal(httplib::Response& response) {
  const std::lock_guard lock(mutex);
  response.set_header("Cache-Control", "no-store");
  response.set_header("X-Picture-Generation", std::to_string(picture_generation));
  response.set_header("X-Picture-Width", std::to_string(width()));
  response.set_header("X-Picture-Height", std::to_string(height));
  response.set_content_provider(picture_bytes(), "application/octet-stream",
                                [picture = source](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                  return sink.write(reinterpret_cast<const char*>(picture->pixels.data()) + offset,
                                                    length);
                                });
}

// The filtered picture as a PNG file; a picture the PNG writer refuses is
// answered 422 with the writer's reason, which the page shows.
void PreviewServer::State::GetFilteredPng(httplib::Response& response) {
  const std::lock_guard lock(mutex);
  std::vector<std::uint8_t> png;
  try {
    png = EncodePng(PictureRows(*Filtered().filtered, width(), height, source_has_alpha));
  } catch (const Error& error) {
    return SendError(response, 422, std::string("the filtered picture cannot be written as PNG: ") + error.what());
  }
  const std::string shown =
      clip != nullptr ? std::filesystem::path(clip->name).stem().string() + "-" + std::to_string(clip->frame) + ".png"
      : name.empty()  ? kChartName
                      : name;
  response.set_header("Content-Disposition", AttachmentHeader(OutputName(shown)));
  response.set_header("Cache-Control", "no-store");
  response.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
}

void PreviewServer::State::GetCurvesPng(httplib::Response& response) {
  const std::lock_guard lock(mutex);
  const std::vector<std::uint8_t> png = EncodePng(DrawCurves(Filtered().curves, filter.sliders()), 1);
  response.set_header("Cache-Control", "no-store");
  response.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
}

// True when a clip is open and `frame` is one of its frames; otherwise
// answers 409 (no clip) or 400 (outside it) and returns false. Under the lock.
bool PreviewServer::State::ClipHasFrame(std::int64_t frame, httplib::Response& response) {
  if (clip == nullptr) {
    SendError(response, 409, "no clip is open");
    return false;
  }
  const std::int64_t count = clip->reader->info().frame_count;
  if (frame < 0 || frame >= count) {
    SendError(response, 400, "frame " + std::to_string(frame) + " is outside 0.." + std::to_string(count - 1));
    return false;
  }
  return true;
}

// A seek: frame=n (0 <= n < frames) of the clip becomes the picture, full
// size, and the answer is a frame as after a move.
void PreviewServer::State::PostSeek(const httplib::Request& request, httplib::Response& response) {
  std::int64_t frame = -1;
  if (!ParseInt(request.get_param_value("frame"), frame)) {
    return SendError(response, 400, "a seek needs frame=<a whole number>");
  }
  const std::lock_guard lock(mutex);
  if (!ClipHasFrame(frame, response)) return;
  RgbImage image;
  try {
    image = clip->reader->Frame(frame);
  } catch (const std::exception& error) {
    return SendError(response, 422, error.what());
  }
  clip->frame = frame;
  SetPicture(std::move(image), clip->name);
  SendFrame(response);
}

// A frame for playback: frame=n filtered with the current settings,
// scaled down to fit width x height (1..kMaxPlaybackSide each), as a page
// frame (page_frame.h) without channel maps; its JSON holds the frame's
// number and time and the settings' generation.
void PreviewServer::State::GetClipFrame(const httplib::Request& request, httplib::Response& response) {
  std::int64_t frame = -1;
  std::int32_t fit_width = 0;
  std::int32_t fit_height = 0;
  if (!ParseInt(request.get_param_value("frame"), frame) || !ParseInt(request.get_param_value("width"), fit_width) ||
      !ParseInt(request.get_param_value("height"), fit_height) || fit_width < 1 || fit_height < 1 ||
      fit_width > kMaxPlaybackSide || fit_height > kMaxPlaybackSide) {
    return SendError(
        response, 400,
        "a playback frame needs frame=<a whole number>, width and height=1.." + std::to_string(kMaxPlaybackSide));
  }
  const std::lock_guard lock(mutex);
  if (!ClipHasFrame(frame, response)) return;
  RgbImage rgba;
  try {
    rgba = ToRgba(clip->reader->Frame(frame, fit_width, fit_height));
  } catch (const std::exception& error) {
    return SendError(response, 422, error.what());
  }
  filter.Filter(rgba, 0);
  const Json json{{"frame", frame}, {"time", clip->reader->FrameTime(frame)}, {"generation", settings_generation}};
  response.set_header("Cache-Control", "no-store");
  response.set_content(PackPageFrame(JsonText(json), rgba.width, rgba.height, rgba.pixels, {}, nullptr),
                       "application/octet-stream");
}

// A clip from the page: its body, within the upload limit, goes to a file
// of the private folder as it arrives (never whole in memory); one at a
// time, another is answered "busy". The answer is the state, as for a
// picture.
void PreviewServer::State::PostClip(const httplib::Request& request, httplib::Response& response,
                                    const httplib::ContentReader& read_body) {
  const std::string file_name = SafeFileName(request.get_param_value("name"));
  std::size_t length = 0;
  if (!DeclaredLength(request, response, length)) return;
  if (clip_arriving.exchange(true)) {
    GuardedHttpServer::CloseAfterAnswer();
    return SendError(response, 503, kBusy);
  }
  struct Arrived {
    std::atomic<bool>& flag;
    ~Arrived() { flag = false; }
  } arrived{clip_arriving};
  try {
    const std::string extension = std::filesystem::path(file_name).extension().string();
    const bool plain = extension.size() <= 8 && std::all_of(extension.begin(), extension.end(), [](unsigned char c) {
                         return c == '.' || std::isalnum(c);
                       });
    auto file = std::make_shared<TemporaryFile>(private_folder.path() + "/clip-" + std::to_string(++clips_sent) +
                                                (plain ? extension : std::string()));
    const int fd = ::open(file->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw Error(file_name + ": cannot keep it in the private folder");
    std::size_t received = 0;
    bool written = true;
    const bool read = read_body([&](const char* data, std::size_t size) {
      if (size > length - received) return false;
      for (std::size_t at = 0; at < size && written;) {
        const ssize_t put = ::write(fd, data + at, size - at);
        written = put > 0;
        if (written) at += static_cast<std::size_t>(put);
      }
      received += size;
      return written;
    });
    written = ::close(fd) == 0 && written;
    if (!read || received != length) {
      GuardedHttpServer::CloseAfterAnswer();
      return SendError(response, 400, "the clip did not arrive whole");
    }
    if (!written) return SendError(response, 507, file_name + ": no room to keep it in the private folder");
    RgbImage first;
    std::unique_ptr<Clip> opened = ReadClip(file->path, file_name, file, first);
    const std::lock_guard lock(mutex);
    ShowClip(std::move(opened), std::move(first));
    SendJson(response, StateJson());
  } catch (const ClipTooLarge& error) {
    SendError(response, 413, error.what());
  } catch (const Error& error) {
    // The reader names the private file; the page knows the clip by its name.
    std::string message = error.what();
    const std::size_t colon = message.find(": ");
    SendError(response, 400, file_name + (colon == std::string::npos ? ": " + message : message.substr(colon)));
  } catch (const std::bad_alloc&) {
    SendError(response, 400, file_name + ": not enough memory for this clip");
  }
}

namespace {

// What an export's run tells the page: frames done of those expected, and
// whether it is to stop.
class ExportObserver : public video::VideoObserver {
 public:
  ExportObserver(std::mutex& mutex, std::int64_t& frames, std::int64_t& expected, const std::atomic<bool>& cancel)
      : mutex_(mutex), frames_(frames), expected_(expected), cancel_(cancel) {}
  void Start(std::int64_t expected_frames) override {
    const std::lock_guard lock(mutex_);
    expected_ = expected_frames;
  }
  void FrameDone() override {
    const std::lock_guard lock(mutex_);
    ++frames_;
  }
  void Note(const std::string&) override {}
  bool Cancelled() override { return cancel_; }

 private:
  std::mutex& mutex_;
  std::int64_t& frames_;
  std::int64_t& expected_;
  const std::atomic<bool>& cancel_;
};

} // namespace

// Starts an export of the clip with the settings as they stand (202 and the
// export's state), through a filter of its own; 409 without a clip or while
// another runs.
void PreviewServer::State::PostExport(httplib::Response& response) {
  {
    const std::lock_guard lock(exporting.mutex);
    if (exporting.status == "running") {
      return SendError(response, 409, "an export is running: wait for it or cancel it");
    }
    exporting.status = "running"; // held while the export is prepared
    exporting.cancel = false;
    exporting.frames = 0;
    exporting.expected = 0;
    exporting.error.clear();
    exporting.name.clear();
    exporting.path.clear();
  }
  const auto give_up = [&](int status, const std::string& message) {
    {
      const std::lock_guard lock(exporting.mutex);
      exporting.status = "idle";
    }
    SendError(response, status, message);
  };
  SliderRequest settings; // every slider as it stands, the box cleared: the same frames
  std::shared_ptr<TemporaryFile> upload;
  std::string clip_path;
  std::string output;
  {
    const std::lock_guard lock(mutex);
    if (clip == nullptr) return give_up(409, "no clip is open to export");
    const auto& sliders = filter.sliders();
    for (std::size_t i = 0; i < sliders.size(); ++i) settings.values[i] = sliders[i];
    upload = clip->upload;
    clip_path = clip->path;
    std::error_code error;
    const std::filesystem::path working = std::filesystem::current_path(error);
    std::filesystem::path folder = std::filesystem::path(clip->path).parent_path();
    if (folder.empty()) folder = ".";
    if (upload != nullptr || ::access(folder.c_str(), W_OK | X_OK) != 0) folder = working.empty() ? "." : working;
    output = FreeExportPath(folder, clip->name);
    if (output.empty()) return give_up(409, "every export name for " + clip->name + " is taken in " + folder.string());
  }
  std::unique_ptr<ModuleFilter> export_filter;
  try {
    export_filter = std::make_unique<ModuleFilter>(filter.module_path(), 0);
    export_filter->Apply(settings);
  } catch (const std::exception& error) {
    return give_up(500, error.what());
  }
  {
    const std::lock_guard lock(exporting.mutex);
    if (exporting.thread.joinable()) exporting.thread.join(); // an export that has ended
    exporting.path = output;
    exporting.name = std::filesystem::path(output).filename().string();
    exporting.thread = std::thread([this, f = std::move(export_filter), upload, clip_path, output]() mutable {
      RunExport(std::move(f), std::move(upload), clip_path, output);
    });
  }
  SendJson(response, ExportJson(), 202);
}

// The export's thread: the whole clip through FilterVideo with the rule's
// encoder; the file appears only when it is whole, and never over a file
// made at its name meanwhile.
void PreviewServer::State::RunExport(std::unique_ptr<ModuleFilter> export_filter, std::shared_ptr<TemporaryFile> upload,
                                     const std::string& clip_path, const std::string& output) {
  ExportObserver observer(exporting.mutex, exporting.frames, exporting.expected, exporting.cancel);
  std::string status = "done";
  std::string error;
  try {
    video::FilterVideo(*export_filter, clip_path, output, video::VideoSettings{}, limits, observer,
                       OutputFile::Existing::kKeep);
  } catch (const video::VideoCancelled&) {
    status = "cancelled";
  } catch (const std::exception& fault) {
    status = "failed";
    error = fault.what();
    // The page knows an uploaded clip by its name, not by the private file's.
    if (upload != nullptr) {
      const std::size_t at = error.find(upload->path);
      if (at != std::string::npos) error.replace(at, upload->path.size(), "the clip");
    }
  }
  const std::lock_guard lock(exporting.mutex);
  exporting.status = status;
  exporting.error = error;
}

void PreviewServer::State::PostExportCancel(httplib::Response& response) {
  {
    const std::lock_guard lock(exporting.mutex);
    if (exporting.status != "running") return SendError(response, 409, "no export is running");
    exporting.cancel = true; // under the lock: never the next export's, started once this one ended
  }
  SendJson(response, ExportJson(), 202);
}

void PreviewServer::State::GetExport(httplib::Response& response) { SendJson(response, ExportJson()); }

// The file the last export wrote, sent from the disk a piece at a time,
// named as it is on the disk.
void PreviewServer::State::GetExportFile(httplib::Response& response) {
  std::string path;
  std::string file_name;
  {
    const std::lock_guard lock(exporting.mutex);
    if (exporting.status != "done") return SendError(response, 404, "no export is done");
    path = exporting.path;
    file_name = exporting.name;
  }
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (!*file || error) return SendError(response, 404, file_name + ": the export is no longer there");
  response.set_header("Content-Disposition", AttachmentHeader(file_name));
  response.set_header("Cache-Control", "no-store");
  response.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                                [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                  std::vector<char> piece(std::min<std::size_t>(length, std::size_t{1} << 20));
                                  file->seekg(static_cast<std::streamoff>(offset));
                                  file->read(piece.data(), static_cast<std::streamsize>(piece.size()));
                                  const auto got = static_cast<std::size_t>(file->gcount());
                                  return got > 0 && sink.write(piece.data(), got);
                                });
}

void PreviewServer::State::SendException(httplib::Response& response, std::exception_ptr error) {
  std::string message = "internal error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  SendError(response, 500, message);
}

void PreviewServer::State::Routes() {
  using Request = httplib::Request;
  using Response = httplib::Response;
  for (std::size_t i = 0; i < kPageAssetCount; ++i) {
    const PageAsset& asset = kPageAssets[i];
    server.Get(std::string(asset.path), [this, &asset](const Request&, Response& r) { ServeAsset(asset, r); });
  }
  server.Get("/api/declaration", [this](const Request&, Response& r) { GetDeclaration(r); });
  server.Get("/api/state", [this](const Request&, Response& r) { GetState(r); });
  server.Get("/api/frame", [this](const Request&, Response& r) { GetFrame(r); });
  server.Post("/api/slider", [this](const Request& q, Response& r) { PostSlider(q, r); });
  server.Post("/api/link", [this](const Request& q, Response& r) { PostLink(q, r); });
  server.Post("/api/settings", [this](const Request& q, Response& r) { PostSettings(q, r); });
  server.Post("/api/picture",
              [this](const Request& q, Response& r, const httplib::ContentReader& c) { PostPicture(q, r, c); });
  server.Post("/api/chart", [this](const Request&, Response& r) { PostChart(r); });
  server.Get("/api/original.rgba", [this](const Request&, Response& r) { GetOriginal(r); });
  server.Get("/api/filtered.png", [this](const Request&, Response& r) { GetFilteredPng(r); });
  server.Get("/api/curves.png", [this](const Request&, Response& r) { GetCurvesPng(r); });
  server.Post("/api/seek", [this](const Request& q, Response& r) { PostSeek(q, r); });
  server.Get("/api/clip/frame", [this](const Request& q, Response& r) { GetClipFrame(q, r); });
  server.Post("/api/clip",
              [this](const Request& q, Response& r, const httplib::ContentReader& c) { PostClip(q, r, c); });
  server.Post("/api/export", [this](const Request&, Response& r) { PostExport(r); });
  server.Post("/api/export/cancel", [this](const Request&, Response& r) { PostExportCancel(r); });
  server.Get("/api/export", [this](const Request&, Response& r) { GetExport(r); });
  server.Get("/api/export/file", [this](const Request&, Response& r) { GetExportFile(r); });
  server.set_exception_handler([](const Request&, Response& r, std::exception_ptr e) { SendException(r, e); });
  server.set_pre_routing_handler([this](const Request& q, Response& r) { return Admit(q, r); });
}

// Every request, before its route and before its body is read: the Host
// one the server was started for, not made by a page of another origin,
// and carrying the secret, except for the page's script and style and for
// the page opened with the secret in its URL, which is answered with the
// cookie and sent on to the plain address.
httplib::Server::HandlerResponse PreviewServer::State::Admit(const httplib::Request& request,
                                                             httplib::Response& response) {
  const auto refuse = [&](const std::string& message) {
    GuardedHttpServer::CloseAfterAnswer();
    SendError(response, 403, message);
    return httplib::Server::HandlerResponse::Handled;
  };
  const std::string host = request.get_header_value("Host");
  if (hosts == nullptr || !hosts->Allows(host))
    return refuse("this page answers to the address it was started on only");
  if (FromElsewhere(request.get_header_value("Origin"), request.get_header_value("Sec-Fetch-Site"), host)) {
    return refuse("requests made by other pages are refused");
  }
  if (request.path == "/" && request.has_param("token")) {
    if (!SameSecret(request.get_param_value("token"), token)) return refuse("this is not the address of this run");
    response.set_header("Set-Cookie", cookie_name + "=" + token + "; SameSite=Strict; HttpOnly; Path=/");
    response.set_header("Cache-Control", "no-store");
    response.set_redirect("/", 303);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (request.path != "/" && std::any_of(kPageAssets, kPageAssets + kPageAssetCount,
                                         [&](const PageAsset& asset) { return asset.path == request.path; })) {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  const std::string header = request.get_header_value(kTokenHeader);
  const std::string given = header.empty() ? CookieValue(request.get_header_value("Cookie"), cookie_name) : header;
  if (!SameSecret(given, token)) {
    return refuse("open the address kestrune-preview printed: it holds this run's secret");
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

PreviewServer::PreviewServer(ModuleFilter& filter, RgbImage picture, std::string picture_name,
                             const DecodeLimits& limits, std::size_t upload_limit, std::size_t memory_budget)
    : state_(std::make_unique<State>(filter, limits, memory_budget)) {
  state_->link = CheckboxDefault(filter.declaration());
  filter.Apply(SliderRequest{{}, state_->link});
  if (picture.pixel_count() == 0) {
    state_->SetPicture(MakeChart(), "");
  } else {
    state_->SetPicture(std::move(picture), std::filesystem::path(picture_name).filename().string());
  }
  state_->server.set_payload_max_length(upload_limit);
  state_->upload_limit = upload_limit;
  // Answers go out at once: with Nagle's algorithm a small answer written
  // in two parts waits for the client's delayed acknowledgement (40 ms).
  state_->server.set_tcp_nodelay(true);
  state_->Routes();
}

PreviewServer::~PreviewServer() = default;

std::int32_t PreviewServer::Bind(const std::string& address, std::int32_t port) {
  const std::string host =
      address.starts_with('[') && address.ends_with(']') ? address.substr(1, address.size() - 2) : address;
  // SO_REUSEADDR alone: a port another server listens on is an error, not
  // shared (the library's default adds SO_REUSEPORT).
  state_->server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    static_cast<void>(::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes));
  });
  std::int32_t bound = port;
  if (port == 0) {
    bound = state_->server.bind_to_any_port(host);
    if (bound < 0) throw Error("cannot listen on " + address + ": no free port");
  } else if (!state_->server.bind_to_port(host, port)) {
    throw Error("cannot listen on " + address + ":" + std::to_string(port) +
                ": the port is taken (another server?) or the address is not this machine's; "
                "--port 0 picks a free port");
  }
  state_->server.WidenBacklog();
  state_->hosts = std::make_unique<HostNames>(address, bound);
  // Cookies are kept per host name, not per port: each server's has its own
  // name.
  state_->cookie_name = "kestrune-" + std::to_string(bound);
  return bound;
}

void PreviewServer::OpenClip(const std::string& path) {
  RgbImage first;
  std::unique_ptr<State::Clip> opened =
      state_->ReadClip(path, std::filesystem::path(path).filename().string(), nullptr, first);
  const std::lock_guard lock(state_->mutex);
  state_->ShowClip(std::move(opened), std::move(first));
}

const std::string& PreviewServer::token() const { return state_->token; }

// Stop may come before Run has begun listening, when the library's stop
// does nothing: Run does not begin once a stop is asked for, and Stop asks
// again until a Run that has begun has ended.
void PreviewServer::Run() {
  state_->run_started = true;
  if (!state_->stop_asked) state_->server.listen_after_bind();
  state_->run_ended = true;
}

void PreviewServer::Stop() {
  state_->stop_asked = true;
  while (state_->run_started && !state_->run_ended) {
    state_->server.stop();
    if (!state_->run_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

} // namespace kestrune::preview
