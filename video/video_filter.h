// A video through the filter: `kestrune-preview IN.mp4 -o OUT.mp4`.
//
// Design. Three stages run at once, joined by bounded queues:
//   1. the reader (a thread): demuxes the input, decodes the filtered
//      stream (the codec's own frame and slice threads), and queues its
//      frames and the packets of the copied streams in input order;
//   2. filter workers (threads, one per two usable CPUs, at most 4): each
//      takes a frame through in pieces of rows, a module band's worth
//      (ModuleFilter::RowsPerBand, which a core's cache holds): a piece
//      goes to RGB (frame_convert, the stream's matrix and range, a
//      libswscale slice), through the module's level table (ModuleLookUp:
//      the bytes the module's round trip through the host's YCbCr gives,
//      looked up in place) and to the encoder's format (another slice), all
//      on the worker's own core, so that its rows stay in that core's cache
//      from the decoded frame to the encoder's and no other thread is woken
//      for them; slices give the same pixels as whole frames, and the
//      module maps pixel by pixel. Frames too big for as many slots as
//      workers leave fewer workers, and each piece then spans as many bands
//      as keep half the usable CPUs busy. The table is read from the module
//      once, before the workers start, and they share it;
//   3. the writer (the calling thread): takes the queue in input order,
//      encodes each frame, copies each packet, and muxes both.
// Frames in flight are at most workers + 2, and fewer for big frames:
// together they hold at most kFramePixelsInFlight pixels (one frame
// always fits), so memory follows the pixel ceiling, not the stream; each
// worker adds one piece's host frame. Copied
// packets wait at most 512 at a time, or 256 MiB. Reading one packet and
// decoding each frame have MediaInput's step deadline; time spent waiting
// for the writer does not count.
//
// Memory. Before the decoder or the encoder opens, the run estimates what
// it will hold at once for frames of the stream's size, and a run above
// VideoSettings::max_memory_mib is refused (Error "video_needs_more_memory",
// parameters name, width, height, estimate_mib, limit_mib; --max-memory
// raises the limit). With VideoSettings::fit_threads, a run above the limit
// first tries fewer codec threads (thread_count cpus, cpus / 2, ... 1,
// each estimated with that count for T and X) and takes the most that fit;
// the refusal names the estimate with the usual threads. With P the padded frame's pixels, D the bytes of one
// decoded frame and E of one encoder-format frame (the format's padded
// bits per pixel, 64 when the stream does not name its format; each plus
// an eighth for the libraries' row alignment and borders), S the frame
// slots and W the workers (FilterThreadsFor), T the decoder's threads and
// X the encoder's (CodecThreadCount when it names a count, else the
// libraries' automatic ones: CPUs + 1 up to 16 for the decoder, 1.5 x CPUs
// for x264 and x265), the estimate is 128 MiB (the program, its libraries,
// the threads' stacks) plus
//   filter   S x (P x kBytesPerPixelInFlight + E) + W x a piece's host frame
//   decoder  (16 reference frames + 1 + T + S) x D
//   encoder  x264/x265: (rc_lookahead 40 + 3 B-frames + 2 x X + 2) input
//              frames at 5/3 E (the picture and its four half-resolution
//              planes) + (3 references + X + 1) reconstructed frames at 3E
//              (the picture and its sub-pixel planes): the medium preset's
//              look-ahead, its sync look-ahead (X + B-frames) and a frame
//              per thread
//            any other encoder: (X + 4) x 8E (ffv1 at 2160p takes about
//              100 frames' worth on 8 CPUs)
// The counts are the most the libraries keep with these settings, not
// what a typical clip reaches: on 8 CPUs a 2160p run with libx264 is
// estimated at 3.2 GiB and peaks at 1.6 GiB; 8192x8192 is estimated at
// 22 GiB, and 50 frames of it peaked at 16 GiB unbounded.
//
// Timestamps. The encoder's time base is the input stream's; each frame is
// encoded with its own timestamp (best_effort_timestamp), so variable frame
// rates stay as they are and no frame is dropped or repeated. A frame
// without a timestamp, or with one not after its predecessor's (broken
// streams), gets the predecessor's plus one tick, and is counted.
//
// Streams. The filtered stream is the input's best video stream (cover art
// excepted). Every other audio, video and subtitle stream is copied packet
// for packet, unless the output container cannot hold its codec (then it is
// left out, with a note); data and attachment streams are left out.
// Container and stream metadata, chapters, dispositions and stream side
// data (the display matrix that rotates a video among them) are copied.
//
// Encoder (the one rule): libx264 in yuv420p at crf 18, unless the output
// container cannot hold H.264, in which case the container's own default
// video codec in its first pixel format closest to RGB. --codec, --pix-fmt
// and --crf choose otherwise; --crf applies to codecs that have a crf
// setting (libx264 and libx265 default to 18, others to their own
// defaults). Odd sizes in subsampled formats are padded (frame_convert.h).
//
// Output. The muxer writes through an AVIOContext over the OutputFile's
// stream, so the file appears whole or not at all (picture/output_file.h);
// containers that must seek back (MP4, MOV) need a file, not a pipe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/error.h"
#include "module_runner/module_filter.h"
#include "picture/output_file.h"
#include "picture/picture_limits.h"

namespace kestrune::video {

// The frames a video run holds at once, summed (one frame alone always
// fits): 2^27 pixels, at picture::kBytesPerPixelInFlight bytes each about
// 1.3 GB.
inline constexpr std::int64_t kFramePixelsInFlight = std::int64_t{1} << 27;

// The estimate (the Memory rule above) a run may reach unless
// --max-memory says otherwise, in MiB: a 2160p run with libx264 fits on
// up to 32 CPUs (6.3 GiB estimated there); an 8192x8192 or 7168x7168 one
// does not on any number of CPUs.
inline constexpr std::int64_t kDefaultMaxMemoryMiB = 8192;

// The error code of a run refused by its estimate.
inline constexpr char kVideoNeedsMoreMemory[] = "video_needs_more_memory";

struct VideoSettings {
  std::string codec;         // --codec: an encoder name (libx264, ffv1, ...); empty: the rule above
  std::optional<double> crf; // --crf
  std::string pix_fmt;       // --pix-fmt: a libavutil pixel format name; empty: the rule above
  std::int64_t max_memory_mib = kDefaultMaxMemoryMiB; // --max-memory: the largest estimate run
  bool fit_threads = false;                           // fewer codec threads before a refusal (the Memory rule)
  bool keep_output = false;                           // VideoResult::output holds the file written, open for reading
  bool given() const { return !codec.empty() || crf.has_value() || !pix_fmt.empty(); }
};

// True when the output's name makes libavformat pick a video container
// (out.mp4, out.mkv, out.mov, out.webm, out.avi, out.nut, ...), not a
// picture format (out.png, out.jpg) nor an animated picture's (out.gif,
// out.webp, out.apng).
bool IsVideoOutputName(const std::string& path);

// What the run reports as it goes.
class VideoObserver {
 public:
  virtual ~VideoObserver() = default;
  // Before the first frame: the number of frames the input announces (0
  // when it does not say).
  virtual void Start(std::int64_t expected_frames) = 0;
  // One frame written.
  virtual void FrameDone() = 0;
  // A line for the user (a stream left out, padding, a broken input).
  virtual void Note(const std::string& line) = 0;
  // Asked before each frame is written: true ends the run with
  // VideoCancelled, and the output does not appear. Called on the run's
  // calling thread; may be set from any other.
  virtual bool Cancelled() { return false; }
  // Before the decoder and the encoder open: the run's estimate in bytes
  // (the Memory rule), within the limit. May throw to refuse the run, which
  // then writes nothing.
  virtual void Estimated(std::int64_t /*bytes*/) {}
};

// The run ended because the observer asked it to (VideoObserver::Cancelled).
class VideoCancelled : public Error {
 public:
  VideoCancelled() : Error("cancelled") {}
};

struct VideoResult {
  std::int64_t frames = 0;         // frames filtered and encoded
  std::int64_t retimed = 0;        // frames given a timestamp (see above)
  std::int64_t broken_packets = 0; // packets the decoder refused as broken
  std::string summary;             // "1920x1080 h264 -> libx264 yuv420p crf 18, 2 streams copied"
  // With VideoSettings::keep_output: the file written, open for reading,
  // opened through the descriptor that wrote it before it was put into
  // place (never by its name), so it is that file whatever the name holds
  // later.
  picture::OwnedDescriptor output;
};

// Filters the video `input` into `output`. Throws UsageError for settings
// that cannot work (an unknown codec or pixel format, --crf for a codec
// without one), Error for input, output or library faults,
// VideoCancelled when the observer cancels; the output then does not
// appear. With Existing::kKeep the output is a new file or nothing: a file
// at `output` when the run starts, or made there during it, stays as it is
// (Error).
VideoResult FilterVideo(runner::ModuleFilter& filter, const std::string& input, const std::string& output,
                        const VideoSettings& settings, const picture::DecodeLimits& limits, VideoObserver& observer,
                        picture::OutputFile::Existing existing = picture::OutputFile::Existing::kReplace);

} // namespace kestrune::video
