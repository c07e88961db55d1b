// Raw video through pipes: frames of packed 8-bit RGB (ffmpeg's rgb24) of a
// fixed size, read from one descriptor and written, filtered, to another.
#pragma once

#include <cstdint>
#include <functional>

#include "errors/error.h"
#include "module_runner/module_filter.h"
#include "preview/cli/options.h"

namespace kestrune::preview {

using runner::ModuleFilter;
using runner::RgbPixels;

// Filters frames of size.width x size.height x 3 bytes from `in_fd` to
// `out_fd` until the input ends, and returns how many it wrote, in the
// order read. A frame is read a chunk of rows at a time, and each chunk is
// filtered on every usable CPU as soon as it is read, while the next is read
// (ModuleFilter::FilterInBands: one ProcessFrame per chunk, whose bands of
// rows are converted around the module's own, so that each stays in one
// core's cache); the calling thread writes finished frames. Three frames
// at most are held (reused buffers). Pipes at either end get 1 MiB buffers.
// Throws Error naming "stdin" or "stdout" on a read or write fault,
// and on input that ends inside a frame (the torn frame is not written).
// When the output's reader goes (a pipe closed, a terminal hung up) it stops
// at once, whatever the input does, with the fault a write meets: "stdout:
// cannot write: Broken pipe".
std::int64_t FilterRawFrames(ModuleFilter& filter, RawSize size, int in_fd, int out_fd);

// Filters the rows `rows` of a frame in place; made by a RawRowsWorker on
// the worker thread that calls it, and called by that thread alone, for
// consecutive runs of rows from the frame's top to its bottom.
using RawRowsFilter = std::function<void(RgbPixels, BandRows)>;
using RawRowsWorker = std::function<RawRowsFilter()>;

// The pipeline of FilterRawFrames: frames are read `piece_rows` rows at a
// time, and each frame is filtered by one of `workers` threads, each
// through a function `make_worker` makes, in runs of the rows read so far;
// frames are written in the order read, whichever finishes first.
std::int64_t PipeRawFrames(const RawRowsWorker& make_worker, RawSize size, std::int32_t piece_rows, int in_fd,
                           int out_fd, std::int32_t workers);

} // namespace kestrune::preview
