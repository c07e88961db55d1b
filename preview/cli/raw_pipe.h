// Raw video through pipes: frames of packed 8-bit RGB (ffmpeg's rgb24) of a
// fixed size, read from one descriptor and written, filtered, to another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "preview/cli/options.h"
#include "preview/filter/preview_filter.h"

namespace kestrune::preview {

// Filters frames of size.width x size.height x 3 bytes from `in_fd` to
// `out_fd` until the input ends, and returns how many it wrote, in the
// order read. Each frame is filtered in bands of rows small enough that a
// band's RGB and host pixels stay in one core's cache
// (PreviewFilter::FilterRows: conversion, ProcessFrame over the band as a
// frame, conversion back), by one worker thread per core; one thread reads
// while they work, and the calling thread writes. Throws PreviewError naming
// "stdin" or "stdout" on a read or write fault, and on input that ends
// inside a frame (the torn frame is not written). When the output's reader
// goes (a pipe closed, a terminal hung up) it stops at once, whatever the
// input does, with the fault a write meets: "stdout: cannot write: Broken
// pipe".
std::int64_t FilterRawFrames(PreviewFilter& filter, RawSize size, int in_fd, int out_fd);

// Rows per band for frames `width` pixels wide: as many as keep a band's
// rows of RGB (3 bytes a pixel) and of host pixels within kRawBandBytes,
// at least 1.
inline constexpr std::size_t kRawBandBytes = 256 * 1024;
std::int32_t RawBandRows(std::int32_t width);

// Filters the rows `rows` of a frame in place; made by a RawBandWorker on
// the worker thread that calls it, and called by that thread alone.
using RawBandFilter = std::function<void(RgbImage&, BandRows)>;
using RawBandWorker = std::function<RawBandFilter()>;

// The pipeline of FilterRawFrames: every frame is split into `band_count`
// bands, RowsOfBand(band, band_count, size.height), which `workers` threads
// filter, each through a function `make_worker` makes; a frame is written
// once all its bands are filtered, frames in the order read.
std::int64_t PipeRawFrames(const RawBandWorker& make_worker, RawSize size, std::int32_t band_count, int in_fd,
                           int out_fd, std::int32_t workers);

} // namespace kestrune::preview
