#include "preview/server/clip_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "preview/server/attachment_header.h"
#include "preview/server/output_names.h"
#include "video/video_filter.h"

namespace kestrune::preview {

using runner::ModuleFilter;

namespace {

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

// The folder an export of `clip` is written in: the clip's own, unless it
// was sent from the page or cannot be written, then the working folder.
std::filesystem::path ExportFolder(const ExportSource& clip) {
  std::error_code error;
  const std::filesystem::path working = std::filesystem::current_path(error);
  std::filesystem::path folder = std::filesystem::path(clip.path).parent_path();
  if (folder.empty()) folder = ".";
  if (clip.upload != nullptr || ::access(folder.c_str(), W_OK | X_OK) != 0) {
    folder = working.empty() ? "." : working;
  }
  return folder;
}

// What an export's run tells the page: frames done of those expected, and
// whether it is to stop; and its estimate, reserved from the page's budget
// for as long as the observer lives (busy when the budget cannot hold it).
class ExportObserver : public video::VideoObserver {
 public:
  ExportObserver(std::mutex& mutex, std::int64_t& frames, std::int64_t& expected, const std::atomic<bool>& cancel,
                 MemoryBudget& budget)
      : mutex_(mutex), frames_(frames), expected_(expected), cancel_(cancel), budget_(budget) {}
  void Estimated(std::int64_t bytes) override {
    reservation_ = budget_.TryReserve(static_cast<std::size_t>(bytes));
    if (!reservation_) {
      throw Refusal(503, "busy", {}, "busy: the page's server is reading other pictures; try again in a moment");
    }
  }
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
  MemoryBudget& budget_;
  MemoryBudget::Reservation reservation_;
};

} // namespace

ExportedFile::~ExportedFile() { ::close(fd); }

ClipExport::~ClipExport() {
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
}

// Holds the one place for an export while it is prepared.
void ClipExport::Reserve() {
  const std::lock_guard lock(mutex_);
  if (status_ == "running") {
    throw Refusal(409, "export_running", {}, "an export is running: wait for it or cancel it");
  }
  status_ = "running";
  cancel_ = false;
  frames_ = 0;
  expected_ = 0;
  failure_.reset();
  name_.clear();
  path_.clear();
  written_.reset();
  ++id_;
}

void ClipExport::GiveUp() {
  const std::lock_guard lock(mutex_);
  status_ = "idle";
}

void ClipExport::Start(const std::string& module_path, ShownClip& clip, ShownPicture& picture) {
  Reserve();
  try {
    const ExportSource source = clip.ForExport(picture);
    runner::SliderRequest settings; // every slider as it stands, the box cleared: the same frames
    for (std::size_t i = 0; i < source.sliders.size(); ++i) settings.values[i] = source.sliders[i];
    const std::filesystem::path folder = ExportFolder(source);
    const std::string output = FreeExportPath(folder, source.name);
    if (output.empty()) {
      throw Refusal(409, "export_names_taken", {{"name", source.name}, {"folder", folder.string()}},
                    "every export name for " + source.name + " is taken in " + folder.string());
    }
    std::unique_ptr<ModuleFilter> filter;
    try {
      filter = std::make_unique<ModuleFilter>(module_path, 0);
      filter->Apply(settings);
    } catch (const Error& error) {
      throw Refusal::Of(500, error);
    } catch (const std::exception& error) {
      throw Refusal(500, kUnclassifiedError, {}, error.what());
    }
    const std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.join(); // an export that has ended
    path_ = output;
    name_ = std::filesystem::path(output).filename().string();
    thread_ = std::thread([this, f = std::move(filter), upload = source.upload, clip_path = source.path,
                           clip_name = source.name,
                           output]() mutable { Run(std::move(f), std::move(upload), clip_path, clip_name, output); });
  } catch (...) {
    GiveUp();
    throw;
  }
}

// The export's thread: the whole clip through FilterVideo with the rule's
// encoder; the file appears only when it is whole, and never over a file
// made at its name meanwhile.
void ClipExport::Run(std::unique_ptr<ModuleFilter> filter, std::shared_ptr<TemporaryFile> upload,
                     const std::string& clip_path, const std::string& clip_name, const std::string& output) {
  std::string status = "done";
  std::optional<Json> failure;
  std::shared_ptr<ExportedFile> written;
  // The page knows an uploaded clip by its name, not by the private file's.
  const auto page_text = [&](std::string text) {
    if (upload != nullptr) {
      const std::size_t at = text.find(upload->path);
      if (at != std::string::npos) text.replace(at, upload->path.size(), "the clip");
    }
    return text;
  };
  try {
    ExportObserver observer(mutex_, frames_, expected_, cancel_, budget_);
    video::VideoSettings settings;
    settings.max_memory_mib = static_cast<std::int64_t>(budget_.capacity() >> 20);
    settings.fit_threads = true;
    settings.keep_output = true;
    video::VideoResult result = video::FilterVideo(*filter, clip_path, output, settings, limits_, observer,
                                                   picture::OutputFile::Existing::kKeep);
    written = std::make_shared<ExportedFile>(result.output.Release());
    struct stat status_of {};
    if (::fstat(written->fd, &status_of) != 0) throw Error("cannot read back the export");
    written->size = static_cast<std::uint64_t>(status_of.st_size);
  } catch (const video::VideoCancelled&) {
    status = "cancelled";
  } catch (const Refusal& refusal) {
    status = "failed";
    failure = RefusalJson(refusal, refusal.what());
  } catch (const Error& error) {
    status = "failed";
    const std::string message = page_text(error.what());
    if (error.code() == kUnclassifiedError) {
      failure = RefusalJson(CodedFailure("export_failed", {{"detail", message}}), message);
    } else {
      ErrorParams params = error.params();
      for (auto& [key, value] : params) {
        if (key == "name") value = clip_name;
      }
      failure = RefusalJson(CodedFailure(error.code(), params), message);
    }
  } catch (const std::exception& fault) {
    status = "failed";
    const std::string message = page_text(fault.what());
    failure = RefusalJson(CodedFailure("export_failed", {{"detail", message}}), message);
  }
  const std::lock_guard lock(mutex_);
  status_ = status;
  failure_ = std::move(failure);
  written_ = std::move(written);
}

void ClipExport::Cancel() {
  const std::lock_guard lock(mutex_);
  if (status_ != "running") throw Refusal(409, "no_export_running", {}, "no export is running");
  cancel_ = true; // under the lock: never the next export's, started once this one ended
}

Json ClipExport::StateJson() {
  const std::lock_guard lock(mutex_);
  return Json{{"id", id_},
              {"status", status_},
              {"frames", frames_},
              {"expected", expected_},
              {"name", name_},
              {"error", failure_ ? (*failure_)["message"].get<std::string>() : std::string()},
              {"failure", failure_ ? *failure_ : Json(nullptr)}};
}

void ClipExport::SendFile(httplib::Response& response) {
  std::shared_ptr<ExportedFile> file;
  std::string path;
  std::string file_name;
  {
    const std::lock_guard lock(mutex_);
    if (status_ != "done") throw Refusal(404, "no_export", {}, "no export is done");
    file = written_;
    path = path_;
    file_name = name_;
  }
  // The bytes sent are those of the file the export wrote, read through
  // the descriptor opened when it was written, and only while its name
  // still holds that file (so a removed export is gone, and a name given
  // to another file sends nothing).
  struct stat named {};
  struct stat opened {};
  if (file == nullptr || ::lstat(path.c_str(), &named) != 0 || ::fstat(file->fd, &opened) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    throw Refusal(404, "export_gone", {{"name", file_name}}, file_name + ": the export is no longer there");
  }
  response.set_header("Content-Disposition", AttachmentHeader(file_name));
  response.set_header("Cache-Control", "no-store");
  response.set_content_provider(static_cast<std::size_t>(file->size), "application/octet-stream",
                                [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                  std::vector<char> piece(std::min<std::size_t>(length, std::size_t{1} << 20));
                                  const ssize_t got =
                                      ::pread(file->fd, piece.data(), piece.size(), static_cast<off_t>(offset));
                                  return got > 0 && sink.write(piece.data(), static_cast<std::size_t>(got));
                                });
}

} // namespace kestrune::preview
