// The picture the page shows and the settings it is filtered with: the
// module's filter and record, the picture (a clip's frame among them), the
// last run of the module over it. One lock guards all of it and every call
// into the filter: a slider move changes the record the next run reads, so
// moves, runs and the answers made from them take turns (one filter at a
// time). The state as the last change left it is kept aside, so asking for
// it never waits for that lock; a picture is made ready (its copy with the
// ramp) before the lock is taken. A clip's lock (shown_clip.h) may be held when this one is taken,
// never the other way round.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "module_runner/host_frame.h"
#include "module_runner/module_filter.h"
#include "module_runner/slider_request.h"
#include "picture/image.h"
#include "preview/server/answers.h"
#include "video/clip_reader.h"

namespace kestrune::preview {

using picture::RgbImage;
using runner::LevelCurves;
using runner::ModuleFilter;
using runner::SliderRequest;

// A clip's frame as the page is told of it.
struct ClipFrame {
  std::string name; // the clip's name for the page and the files made from it
  video::ClipInfo info;
  std::int64_t frame = 0;
  double time = 0;      // seconds from the first frame
  std::uint64_t id = 0; // which clip opened in this run: the page's frames of it tell by it
};

// `image` as the page filters it: RGBA (opaque where it has no alpha), its
// rows first, then the grey ramp's rows, from which each run of the module
// reads the level curves. Made without any lock, before a picture is shown.
RgbImage PictureWithRamp(const RgbImage& image);

class ShownPicture {
 public:
  // Filters through `filter`, which must outlive this object, starting
  // with its declared checkbox default and no picture.
  explicit ShownPicture(ModuleFilter& filter);
  ShownPicture(const ShownPicture&) = delete;
  ShownPicture& operator=(const ShownPicture&) = delete;

  // The module's controls, each slider with its place in the layout;
  // `upload_limit` is the largest file the page may send.
  Json DeclarationJson(std::size_t upload_limit) const;

  // Shows `image` named `name` (empty: the colour chart), a frame of the
  // clip `clip` when given; its decoded samples are freed before the host
  // frame and the filtered copy are made. Answers with the state when
  // `response` is given.
  void Show(RgbImage image, std::string name, std::optional<ClipFrame> clip, httplib::Response* response);
  // Shows the frame of the clip shown that `clip` describes, given as
  // PictureWithRamp made it from the frame's `height` rows (RGB), and
  // answers with a frame as after a move.
  void ShowFrame(std::shared_ptr<const RgbImage> with_ramp, std::int32_t height, ClipFrame clip,
                 httplib::Response& response);
  // The picture or clip shown is the file at `path` (as named on the
  // command line, from the server's folder), which the command lines of
  // the state read, until another is shown; without it they name the file
  // by its name.
  void SetInputPath(std::string path);

  // The answers of the page's routes: the state; the state with the
  // filtered picture (page_frame.h).
  void SendState(httplib::Response& response);
  void SendFrame(httplib::Response& response);

  // A slider move: `value` for slider `index`, checked against its declared
  // range (Refusal 400 with CheckSlider's code), spread over its group when
  // the box is ticked. Answers with a frame.
  void Move(int index, std::int32_t value, httplib::Response& response);
  // The link box ticked or cleared. Answers with a frame.
  void Link(bool link, httplib::Response& response);
  // Every slider as given (each checked, Refusal 400), written with the box
  // cleared so none spreads over its group, then the box as given; one
  // module run follows. Answers with a frame.
  void SetAll(const SliderRequest& given, bool link, httplib::Response& response);

  // The picture as it was read, raw RGBA rows with its size in headers.
  void SendOriginal(httplib::Response& response);
  // The filtered picture as a PNG file; Refusal 422 (png_unwritable) when
  // the PNG writer refuses it.
  void SendFilteredPng(httplib::Response& response);
  // The curves drawn, as a PNG.
  void SendCurvesPng(httplib::Response& response);

  // `frame` as RGBA into `rgba`, filtered with the settings as they stand,
  // for playback; returns the settings' generation.
  std::uint64_t FilterPlayback(const RgbImage& frame, RgbImage& rgba);

  // The sliders as they stand.
  std::array<std::int32_t, kSliderCount> Sliders();

 private:
  // The last run of the module over the source: the frame filtered (RGBA,
  // picture and ramp), the curves read off its ramp, and for which picture
  // and settings.
  struct Pass {
    std::shared_ptr<std::vector<std::uint8_t>> filtered;
    LevelCurves curves{};
    std::uint64_t picture = ~std::uint64_t{0};
    std::uint64_t settings = ~std::uint64_t{0};
  };

  // A picture made ready to show, without the lock: as RGBA with the ramp
  // below it (the frame the module filters), its own rows and alpha.
  struct Prepared {
    std::shared_ptr<const RgbImage> source;
    std::int32_t height = 0;
    bool has_alpha = false;
  };
  static Prepared Prepare(RgbImage image);

  // The helpers below run under the lock.
  void SetPicture(Prepared prepared, std::string name, std::optional<ClipFrame> clip);
  const Pass& Filtered();
  // The state's JSON text, published for SendState.
  std::shared_ptr<const std::string> StateText();
  std::string MakeStateText();
  void AnswerFrame(httplib::Response& response);
  std::int32_t width() const { return source_->width; }
  std::size_t picture_bytes() const;
  std::span<const std::uint8_t> original() const;

  ModuleFilter& filter_;
  mutable std::mutex mutex_; // guards everything below, and every call into the filter
  // The frame the module filters: the picture as RGBA, then the grey ramp
  // (WithRamp); the picture is its first `height_` rows. Shared with the
  // answers that send it.
  std::shared_ptr<const RgbImage> source_ = std::make_shared<const RgbImage>();
  std::int32_t height_ = 0;
  // The source as ToHost writes it, made at the first filtering of a
  // picture: each move copies it rather than converting again. The frame
  // is kept for the next picture of the same size (a clip's frames, one per
  // seek), which is written into it; `converted_current_` says it holds this
  // one.
  std::unique_ptr<standin::HostFrame> converted_;
  bool converted_current_ = false;
  bool source_has_alpha_ = false;
  std::string name_;              // empty: the colour chart
  std::string input_path_;        // empty: the picture's file is named by its name
  std::string program_word_;      // how the state's command lines name kestrune-preview
  std::string plugin_folder_;     // the frei0r plugin's folder they name (same_result.h)
  std::optional<ClipFrame> clip_; // the clip whose frame the picture is
  std::uint64_t picture_generation_ = 0;
  bool link_ = false;
  std::uint64_t settings_generation_ = 0;
  Pass pass_;

  // The state's JSON as the last change made it, so that asking for the
  // state never waits for a change under way. Its own lock, taken under the
  // one above or alone.
  std::mutex published_mutex_;
  std::shared_ptr<const std::string> published_;
};

} // namespace kestrune::preview
