// Raw video through pipes: frames of packed 8-bit RGB (ffmpeg's rgb24) of a
// fixed size, read from one descriptor and written, filtered, to another.
#pragma once

#include <cstdint>
#include <functional>

#include "preview/cli/options.h"
#include "preview/filter/preview_filter.h"

namespace kestrune::preview {

// Filters frames of size.width x size.height x 3 bytes from `in_fd` to
// `out_fd` until the input ends, and returns how many it wrote, in the
// order read. Three frames are in flight at once (reused buffers): one
// thread reads the next, one filters the current on every core
// (PreviewFilter::FilterInBands: bands of rows converted around the
// module's own bands, so that each stays in one core's cache), and the
// calling thread writes the last. Throws
// PreviewError naming "stdin" or "stdout" on a read or write fault, and on
// input that ends inside a frame (the torn frame is not written). When the
// output's reader goes (a pipe closed, a terminal hung up) it stops at once,
// whatever the input does, with the fault a write meets: "stdout: cannot
// write: Broken pipe".
std::int64_t FilterRawFrames(PreviewFilter& filter, RawSize size, int in_fd, int out_fd);

// Makes the frame function of one worker thread, on that thread; the
// function filters one frame in place.
using RawFrameWorker = std::function<std::function<void(RgbImage&)>()>;

// The pipeline of FilterRawFrames with `workers` threads, each filtering
// through a function `make_worker` makes; frames are written in the order
// read, whichever finishes first.
std::int64_t PipeRawFrames(const RawFrameWorker& make_worker, RawSize size, int in_fd, int out_fd,
                           std::int32_t workers);

} // namespace kestrune::preview
