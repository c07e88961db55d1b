#include "preview/server/shown_picture.h"

#include <algorithm>
#include <filesystem>

#include "describe/page_state.h"
#include "host/declaration_text.h"
#include "host/slider_layout.h"
#include "picture/png_io.h"
#include "preview/common/curves.h"
#include "preview/common/settings_text.h"
#include "preview/server/attachment_header.h"
#include "preview/server/output_names.h"
#include "preview/server/page_frame.h"
#include "preview/server/same_result.h"

namespace kestrune::preview {

using picture::EncodePng;
using picture::MakeImage;
using runner::CheckSlider;
using runner::SliderOptionName;

namespace {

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

} // namespace

RgbImage PictureWithRamp(const RgbImage& image) {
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

namespace {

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

// The declaration's texts in UTF-8 (iconv's CP932).
describe::DeclaredWords WordsOf(const FilterTable& declaration) {
  describe::DeclaredWords words;
  for (int i = 0; i < kSliderCount; ++i) words.slider_names[static_cast<std::size_t>(i)] = SliderName(declaration, i);
  words.checkbox_label = CheckboxLabel(declaration);
  return words;
}

} // namespace

ShownPicture::ShownPicture(ModuleFilter& filter)
    : filter_(filter), program_word_(ThisProgramWord()), plugin_folder_(ThisPluginFolder()) {
  link_ = CheckboxDefault(filter.declaration());
  filter_.Apply(SliderRequest{{}, link_});
}

std::size_t ShownPicture::picture_bytes() const {
  return static_cast<std::size_t>(width()) * static_cast<std::size_t>(height_) * 4;
}

std::span<const std::uint8_t> ShownPicture::original() const { return {source_->pixels.data(), picture_bytes()}; }

Json ShownPicture::DeclarationJson(std::size_t upload_limit) const {
  const std::lock_guard lock(mutex_);
  const FilterTable& declaration = filter_.declaration();
  Json sliders = Json::array();
  for (int i = 0; i < kSliderCount && DeclaresSlider(declaration, i); ++i) {
    const SliderRange range = DeclaredRange(declaration, i);
    sliders.push_back({{"name", SliderName(declaration, i)},
                       {"option", SliderOptionName(i)},
                       {"min", range.minimum},
                       {"max", range.maximum},
                       {"default", declaration.slider_defaults[i]},
                       {"group", GroupOf(i)},
                       {"channel", ChannelOf(i)},
                       {"key", kSliderKeys.of[i].text}});
  }
  return Json{{"sliders", std::move(sliders)},
              {"checkbox", {{"label", CheckboxLabel(declaration)}, {"default", CheckboxDefault(declaration)}}},
              {"name", ShiftJisToUtf8(declaration.name)},
              {"upload_limit", upload_limit}};
}

ShownPicture::Prepared ShownPicture::Prepare(RgbImage image) {
  Prepared prepared{std::make_shared<const RgbImage>(PictureWithRamp(image)), image.height, image.has_alpha};
  image = RgbImage{};
  return prepared;
}

void ShownPicture::SetPicture(Prepared prepared, std::string name, std::optional<ClipFrame> clip) {
  converted_current_ = false;
  // The host frame and the filtered buffer are kept for a picture of the
  // same size (a clip's frames), else freed.
  if (source_->width != prepared.source->width || source_->height != prepared.source->height) {
    converted_.reset();
    pass_.filtered.reset();
  }
  pass_.picture = ~std::uint64_t{0};
  source_has_alpha_ = prepared.has_alpha;
  height_ = prepared.height;
  source_ = std::move(prepared.source);
  name_ = std::move(name);
  clip_ = std::move(clip);
  ++picture_generation_;
}

void ShownPicture::Show(RgbImage image, std::string name, std::optional<ClipFrame> clip, httplib::Response* response) {
  Prepared prepared = Prepare(std::move(image));
  const std::lock_guard lock(mutex_);
  SetPicture(std::move(prepared), std::move(name), std::move(clip));
  input_path_.clear();
  const std::shared_ptr<const std::string> state = StateText();
  if (response != nullptr) SendJsonText(*response, *state);
}

void ShownPicture::SetInputPath(std::string path) {
  const std::lock_guard lock(mutex_);
  input_path_ = std::move(path);
  StateText(); // the published state's command names the path
}

void ShownPicture::ShowFrame(std::shared_ptr<const RgbImage> with_ramp, std::int32_t height, ClipFrame clip,
                             httplib::Response& response) {
  Prepared prepared{std::move(with_ramp), height, false};
  const std::lock_guard lock(mutex_);
  std::string name = clip.name;
  SetPicture(std::move(prepared), std::move(name), std::move(clip));
  AnswerFrame(response);
}

// The module run once over the source when the picture or the settings
// changed since the last run.
// The buffer is reused when no response still sends it: a fresh 8 MB
// buffer per move costs more in page faults than the filter itself. A
// reused buffer of the same picture already holds its alpha, which
// filtering leaves alone, so only the RGB is written again.
const ShownPicture::Pass& ShownPicture::Filtered() {
  if (pass_.picture == picture_generation_ && pass_.settings == settings_generation_) return pass_;
  if (!converted_current_) {
    if (converted_ == nullptr || converted_->width() != source_->width || converted_->height() != source_->height) {
      converted_.reset();
      converted_ = std::make_unique<standin::HostFrame>(source_->width, source_->height);
    }
    filter_.ToHost(*source_, *converted_, 0);
    converted_current_ = true;
  }
  RgbImage work = MakeImage(0, 0, true);
  const bool reuse = pass_.filtered != nullptr && pass_.filtered.use_count() == 1;
  if (reuse) work.pixels = std::move(*pass_.filtered);
  work.width = source_->width;
  work.height = source_->height;
  if (!reuse || pass_.picture != picture_generation_) {
    work.pixels.assign(source_->pixels.begin(), source_->pixels.end());
  }
  pass_.filtered.reset();
  pass_.picture = ~std::uint64_t{0};
  filter_.Filter(*converted_, work, 0);
  pass_.curves = CurvesOfRamp(work.pixels.data() + picture_bytes());
  pass_.filtered = std::make_shared<std::vector<std::uint8_t>>(std::move(work.pixels));
  pass_.picture = picture_generation_;
  pass_.settings = settings_generation_;
  return pass_;
}

std::shared_ptr<const std::string> ShownPicture::StateText() {
  auto text = std::make_shared<const std::string>(MakeStateText());
  const std::lock_guard published(published_mutex_);
  published_ = text;
  return text;
}

std::string ShownPicture::MakeStateText() {
  const auto& sliders = filter_.sliders();
  const Pass& current = Filtered();
  const FilterTable& declaration = filter_.declaration();
  const std::string output = clip_ ? ExportFileName(clip_->name) : OutputName(name_.empty() ? kChartName : name_);
  SameResultFiles files;
  files.program = program_word_;
  files.input = input_path_.empty() ? name_ : input_path_;
  files.output = output;
  files.width = width();
  files.height = height_;
  files.clip = clip_.has_value();
  files.plugin_folder = plugin_folder_;
  // The clip (null without one): its frames, the frame shown and its time
  // in seconds from the first, the rate (0: not known), the name an export
  // gets, and which clip opened in this run it is (its frames sent ahead
  // are told apart by it).
  Json clip = nullptr;
  if (clip_) {
    clip = Json{{"name", clip_->name},
                {"frames", clip_->info.frame_count},
                {"frame", clip_->frame},
                {"time", clip_->time},
                {"fps", clip_->info.frames_per_second},
                {"duration", clip_->info.duration_seconds},
                {"width", clip_->info.width},
                {"height", clip_->info.height},
                {"export_name", ExportFileName(clip_->name)},
                {"id", clip_->id}};
  }
  // The setting's part (describe/page_state.h), then the picture's and the
  // clip's, one object: the first's closing brace and the second's opening
  // one become a comma.
  std::string state = describe::PageStateJson(
      describe::DescribePage(declaration, WordsOf(declaration), sliders, link_, current.curves, files));
  const std::string shown = JsonText(Json{{"picture",
                                           {{"name", name_.empty() ? "colour chart" : name_},
                                            {"width", width()},
                                            {"height", height_},
                                            {"generation", picture_generation_},
                                            {"chart", name_.empty()}}},
                                          {"clip", std::move(clip)},
                                          {"generation", settings_generation_}});
  state.back() = ',';
  return state.append(shown, 1);
}

// The state and the filtered picture in one answer (page_frame.h), the
// picture as channel maps when the curves of the same run reproduce it.
void ShownPicture::AnswerFrame(httplib::Response& response) {
  const Pass& current = Filtered();
  const std::shared_ptr<const std::vector<std::uint8_t>> pixels = current.filtered;
  const ChannelMaps maps = MapsOfCurves(current.curves);
  response.set_header("Cache-Control", "no-store");
  response.set_content(
      PackPageFrame(*StateText(), width(), height_, {pixels->data(), picture_bytes()}, original(), &maps),
      "application/octet-stream");
}

// The state as the last change left it, without waiting for a change
// under way (a seek's frame being filtered); made under the lock only
// before any change has made it.
void ShownPicture::SendState(httplib::Response& response) {
  std::shared_ptr<const std::string> text;
  {
    const std::lock_guard published(published_mutex_);
    text = published_;
  }
  if (text == nullptr) {
    const std::lock_guard lock(mutex_);
    text = StateText();
  }
  SendJsonText(response, *text);
}

void ShownPicture::SendFrame(httplib::Response& response) {
  const std::lock_guard lock(mutex_);
  AnswerFrame(response);
}

void ShownPicture::Move(int index, std::int32_t value, httplib::Response& response) {
  const std::lock_guard lock(mutex_);
  try {
    CheckSlider(filter_.declaration(), index, value);
  } catch (const UsageError& error) {
    throw Refusal::Of(400, error);
  }
  SliderRequest move;
  move.link = link_;
  move.values[static_cast<std::size_t>(index)] = value;
  filter_.Apply(move);
  ++settings_generation_;
  AnswerFrame(response);
}

void ShownPicture::Link(bool link, httplib::Response& response) {
  const std::lock_guard lock(mutex_);
  link_ = link;
  filter_.Apply(SliderRequest{{}, link_});
  AnswerFrame(response);
}

void ShownPicture::SetAll(const SliderRequest& given, bool link, httplib::Response& response) {
  const std::lock_guard lock(mutex_);
  try {
    runner::CheckSliderRanges(given, filter_.declaration());
  } catch (const UsageError& error) {
    throw Refusal::Of(400, error);
  }
  filter_.Apply(given);
  link_ = link;
  filter_.Apply(SliderRequest{{}, link_});
  ++settings_generation_;
  AnswerFrame(response);
}

void ShownPicture::SendOriginal(httplib::Response& response) {
  const std::lock_guard lock(mutex_);
  response.set_header("Cache-Control", "no-store");
  response.set_header("X-Picture-Generation", std::to_string(picture_generation_));
  response.set_header("X-Picture-Width", std::to_string(width()));
  response.set_header("X-Picture-Height", std::to_string(height_));
  response.set_content_provider(picture_bytes(), "application/octet-stream",
                                [picture = source_](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                  return sink.write(reinterpret_cast<const char*>(picture->pixels.data()) + offset,
                                                    length);
                                });
}

void ShownPicture::SendFilteredPng(httplib::Response& response) {
  const std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> png;
  try {
    png = EncodePng(PictureRows(*Filtered().filtered, width(), height_, source_has_alpha_));
  } catch (const Error& error) {
    throw Refusal(422, "png_unwritable", {{"detail", std::string(error.what())}},
                  std::string("the filtered picture cannot be written as PNG: ") + error.what());
  }
  const std::string shown =
      clip_           ? std::filesystem::path(clip_->name).stem().string() + "-" + std::to_string(clip_->frame) + ".png"
      : name_.empty() ? kChartName
                      : name_;
  response.set_header("Content-Disposition", AttachmentHeader(OutputName(shown)));
  response.set_header("Cache-Control", "no-store");
  response.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
}

void ShownPicture::SendCurvesPng(httplib::Response& response) {
  const std::lock_guard lock(mutex_);
  const std::vector<std::uint8_t> png = EncodePng(DrawCurves(Filtered().curves, filter_.sliders()), 1);
  response.set_header("Cache-Control", "no-store");
  response.set_content(reinterpret_cast<const char*>(png.data()), png.size(), "image/png");
}

std::uint64_t ShownPicture::FilterPlayback(const RgbImage& frame, RgbImage& rgba) {
  rgba = MakeImage(frame.width, frame.height, true);
  WriteRgba(frame, rgba.pixels.data());
  const std::lock_guard lock(mutex_);
  filter_.Filter(rgba, 0);
  return settings_generation_;
}

std::array<std::int32_t, kSliderCount> ShownPicture::Sliders() {
  const std::lock_guard lock(mutex_);
  return filter_.sliders();
}

} // namespace kestrune::preview
