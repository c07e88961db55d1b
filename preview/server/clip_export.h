// An export of the clip shown: the whole clip filtered on a thread of its
// own, through a filter of its own given a copy of the settings when it
// starts, so no other lock is held while it runs and moves meanwhile do not
// change what it writes. One export at a time. Its memory is the page's
// budget's: the run's estimate (video_filter.h's Memory rule, with fewer
// codec threads where that makes it fit) must be within the budget's
// capacity, and is reserved from it while the export runs. Its own lock guards what the
// page is told of it; no other lock is taken while it is held.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "module_runner/module_filter.h"
#include "picture/picture_limits.h"
#include "preview/server/answers.h"
#include "preview/server/memory_budget.h"
#include "preview/server/shown_clip.h"

namespace kestrune::preview {

// A file an export wrote, open for reading; its size when opened.
struct ExportedFile {
  explicit ExportedFile(int descriptor) : fd(descriptor) {}
  ~ExportedFile();
  ExportedFile(const ExportedFile&) = delete;
  ExportedFile& operator=(const ExportedFile&) = delete;
  int fd;
  std::uint64_t size = 0;
};

class ClipExport {
 public:
  ClipExport(const picture::DecodeLimits& limits, MemoryBudget& budget) : limits_(limits), budget_(budget) {}
  // An export still running is cancelled (its file does not appear).
  ~ClipExport();
  ClipExport(const ClipExport&) = delete;
  ClipExport& operator=(const ClipExport&) = delete;

  // Starts an export of the clip `clip` shows with the settings `picture`
  // holds as they stand (every slider given, the box cleared: the same
  // frames), through a filter of the module at `module_path`, written beside
  // the clip (or, for a clip sent from the page or a folder that is not
  // writable, in the working folder) under the next free ExportFileName.
  // Once running, an export whose estimate is above the budget's capacity
  // fails with video_needs_more_memory, and one the budget cannot hold now
  // with busy.
  // Refusal 409 while another runs (export_running), without a clip
  // (no_clip) or when every name is taken (export_names_taken); 500 when
  // the filter cannot be made.
  void Start(const std::string& module_path, ShownClip& clip, ShownPicture& picture);

  // Asks the export running to stop; Refusal 409 (no_export_running)
  // when none runs.
  void Cancel();

  // What the page is told: the export's id (a new one at each start, also
  // in the answer that starts it), status (idle, running, done, failed,
  // cancelled), frames done of those expected (0: not known), the file's
  // name, and for a failed export its failure.
  Json StateJson();

  // The file the last export wrote, sent from the disk a piece at a time
  // through a descriptor taken from the one that wrote it before it was put
  // into place (so never another file put at its name), named as it is on
  // the disk; Refusal 404 (no_export) when none is done, (export_gone)
  // when its name no longer holds that file.
  void SendFile(httplib::Response& response);

 private:
  void Reserve();
  void GiveUp();
  void Run(std::unique_ptr<runner::ModuleFilter> filter, std::shared_ptr<TemporaryFile> upload,
           const std::string& clip_path, const std::string& clip_name, const std::string& output);

  picture::DecodeLimits limits_;
  MemoryBudget& budget_;
  std::atomic<bool> cancel_{false};
  std::mutex mutex_; // guards the rest
  std::thread thread_;
  std::string status_ = "idle"; // running, done, failed, cancelled
  std::int64_t frames_ = 0;
  std::int64_t expected_ = 0;             // 0: not known
  std::optional<Json> failure_;           // a failed export's refusal JSON
  std::string path_;                      // the file written
  std::string name_;                      // its file name
  std::shared_ptr<ExportedFile> written_; // the file written, once done
  std::int64_t id_ = 0;                   // the latest export's, 0: none yet
};

} // namespace kestrune::preview
