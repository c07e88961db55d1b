// The settings page: a local web server (cpp-httplib) that serves the page
// built into the program and a few routes the page calls. The page's
// controls come from the loaded module's declaration; a slider move writes
// the live record and calls the module's setting-change entry, as the host
// does; the picture is filtered through the module's ProcessFrame.
//
// Requests run on the library's worker threads. The server is in parts,
// each with its own lock: the picture shown and its settings, with every
// call into the filter (shown_picture.h: one filter at a time); the clip
// (shown_clip.h), whose lock is taken before the picture's, never after;
// the uploads (uploads.h: the memory budget, the decode slots, the one clip
// arriving); the export (clip_export.h). Each route is a short handler over
// them; what it refuses it answers with a stable code and parameters beside
// an English message (answers.h).
//
// Clips: with a clip open, frame n becomes the picture when the page seeks
// to it (full size), so every route works on it as on a picture; playback
// asks for frames filtered at a reduced size. An export filters the whole
// clip on a thread of its own, through a filter of its own given a copy of
// the settings when it starts, so no lock is held while it runs and moves
// meanwhile do not change what it writes. One export at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "module_runner/module_filter.h"
#include "picture/image.h"
#include "picture/picture_limits.h"
#include "preview/server/memory_budget.h"
#include "preview/server/request_guard.h"

namespace kestrune::preview {

using picture::DecodeLimits;
using picture::RgbImage;
using runner::ModuleFilter;

// The memory that requests in flight (upload bodies, pictures and clips
// being opened) and a running export may hold at once; beyond it the page
// is answered "busy" (503). A picture or clip whose opening alone would
// cost more, or an export whose run would, is refused (413).
inline constexpr std::size_t kPageMemoryBudget = static_cast<std::size_t>(kPageMemoryBudgetMiB) << 20;

// A picture or clip sent to the page: its file at most this size.
inline constexpr std::size_t kMaxUploadBytes = std::size_t{256} << 20;

class PreviewServer {
 public:
  // Serves `picture` (named `picture_name` in the page and the command line
  // it shows; the colour chart when empty) through `filter`, which must
  // outlive the server. Pictures sent from the page are read within
  // `limits`; larger uploads than `upload_limit` bytes are refused (413),
  // and uploads and pictures being opened share `memory_budget` bytes.
  PreviewServer(ModuleFilter& filter, RgbImage picture, std::string picture_name, const DecodeLimits& limits,
                std::size_t upload_limit = kMaxUploadBytes, std::size_t memory_budget = kPageMemoryBudget);
  ~PreviewServer();
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  // Shows the clip at `path` (video/clip_reader.h) instead of the picture:
  // its frame 0 becomes the picture, and the page shows a timeline. An
  // export is written beside the clip, or in the working folder when that
  // folder is not writable. Error when the page cannot show it (not
  // a video, frames larger than the memory budget opens). Call before Run.
  void OpenClip(const std::string& path);

  // Binds `address`:`port` (port 0: a free one) and returns the port bound;
  // a port another program listens on is an error. Requests are admitted
  // as request_guard.h states: a Host the server was started for (any
  // loopback name while bound to loopback), not made by a page of another
  // origin, carrying the secret. Throws Error.
  std::int32_t Bind(const std::string& address, std::int32_t port);

  // This run's secret: the page's address is /?token=<token>, which sets
  // it as the cookie the page's requests carry.
  const std::string& token() const;

  // Serves until Stop; call after Bind.
  void Run();
  // Ends Run; callable from any thread.
  void Stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

} // namespace kestrune::preview
