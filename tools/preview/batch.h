// Many pictures at once: read and written on all cores, filtered through the
// module one frame at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/preview/preview_filter.h"
#include "tools/preview/progress.h"

namespace kestrune::preview {

struct BatchJob {
  std::string input;
  std::string output;
};

struct BatchPlan {
  std::vector<BatchJob> jobs;
  std::string folder; // the output folder to create first; empty for one output file
};

// Where each input goes: for one input, `output` itself, unless it names an
// existing folder or ends in '/'; otherwise <output>/<input's name less its
// extension>.png. Throws UsageError when two inputs would write the same
// file or an output would replace its own input.
BatchPlan PlanBatch(const std::vector<std::string>& inputs, const std::string& output);

// Creates plan.folder, then runs the jobs on `workers` threads (0: one per
// core, at most one per job): each reads its input, filters it and writes
// its output, all or nothing. A failed job is reported through
// progress.Print ("kestrune-preview: <file>: <fault>") and the others go on. Returns the
// number of failed jobs.
std::size_t RunBatch(PreviewFilter& filter, const BatchPlan& plan, Progress& progress, std::int32_t workers = 0);

} // namespace kestrune::preview
