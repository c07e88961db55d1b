// Many pictures at once: read and written on every usable CPU, filtered through the
// module one frame at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.h"
#include "module_runner/module_filter.h"
#include "picture/picture_io.h"
#include "picture/picture_limits.h"
#include "preview/cli/progress.h"

namespace kestrune::preview {

using picture::DecodeLimits;

using picture::kDefaultJpegQuality;
using picture::PictureFormat;
using runner::ModuleFilter;

// Pictures a batch holds at once, summed: a new one is read only while the
// others in flight claim fewer pixels than this (one alone may always run),
// the file bytes a reader holds counted as pixels of
// picture::kBytesPerPixelInFlight bytes.
inline constexpr std::int64_t kBatchPixelsInFlight = std::int64_t{1} << 27;

struct BatchJob {
  std::string input;
  std::string output;
  PictureFormat format = PictureFormat::kPng;
};

struct BatchPlan {
  std::vector<BatchJob> jobs;
  std::string folder; // the output folder to create first; empty for one output file
  int jpeg_quality = kDefaultJpegQuality;
  bool keep_metadata = true; // each output carries its input's EXIF, ICC profile and XMP where its format can
};

// Where each input goes, and in which format: for one input, `output`
// itself, unless it names an existing folder or ends in '/', in the format
// its extension names (FormatOfName), else `format`, else PNG; otherwise
// <output>/<input's name less its extension>.png, or .jpg when `format` is
// JPEG. Throws UsageError for an extension the tool cannot write, for a
// `format` that contradicts the output's extension, and when two inputs
// would write the same file.
BatchPlan PlanBatch(const std::vector<std::string>& inputs, const std::string& output,
                    std::optional<PictureFormat> format = std::nullopt);

// A path of the command line and the option that named it ("-o",
// "--curves", "input").
struct NamedPath {
  std::string option;
  std::string path;
};

// Refuses, with UsageError naming both, an output that is the same file
// (IdentifyPath) as an input or as another output. Outputs that are
// character devices (/dev/null) may be shared.
void RefuseClashes(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs);

// Creates plan.folder, then runs the jobs on `workers` threads (0: one per usable
// CPU, module_runner/usable_cpus.h; at most one per job): each reads its input within `limits`, filters
// it and writes its output, all or nothing. A job decodes its pixels only
// while the pictures in flight claim at most kBatchPixelsInFlight pixels
// together (or it is alone), so memory stays bounded however many workers
// there are. An RGBA picture written as JPEG loses its alpha, with a note
// through progress.Print. A failed job is reported through progress.Print
// ("kestrune-preview: <file>: <fault>") and the others go on. Returns the
// number of failed jobs.
std::size_t RunBatch(ModuleFilter& filter, const BatchPlan& plan, Progress& progress, const DecodeLimits& limits = {},
                     std::int32_t workers = 0);

} // namespace kestrune::preview
