#include "video/video_filter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "module_runner/usable_cpus.h"
#include "picture/output_file.h"
#include "video/frame_convert.h"
#include "video/media_input.h"
#include "video/module_look_up.h"

namespace kestrune::video {

namespace {

using picture::RgbImage;

// Filter workers at most: each runs a frame's libswscale conversions and
// look-up on one thread, beside the decoder's and the encoder's threads;
// more only add frames in flight.
constexpr std::int32_t kMaxWorkers = 4;
// Copied packets queued ahead of the writer at most (besides frames), in
// number and in bytes; one packet may always wait.
constexpr std::size_t kMaxQueuedPackets = 512;
constexpr std::int64_t kMaxQueuedPacketBytes = std::int64_t{256} << 20;
// The muxer's AVIOContext buffer.
constexpr int kOutputBufferBytes = 256 * 1024;
// The crf of the default rule for the x264/x265 encoders.
constexpr double kDefaultCrf = 18;

std::string CodecName(AVCodecID id) { return avcodec_get_name(id); }

// ---- output through the OutputFile's stream ----

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WrittenBytes = const std::uint8_t*;
#else
using WrittenBytes = std::uint8_t*;
#endif

int WriteOutput(void* opaque, WrittenBytes data, int size) {
  std::FILE* stream = static_cast<std::FILE*>(opaque);
  if (std::fwrite(data, 1, static_cast<std::size_t>(size), stream) != static_cast<std::size_t>(size)) {
    return AVERROR(errno != 0 ? errno : EIO);
  }
  return size;
}

std::int64_t SeekOutput(void* opaque, std::int64_t offset, int whence) {
  std::FILE* stream = static_cast<std::FILE*>(opaque);
  if (whence == AVSEEK_SIZE) {
    if (std::fflush(stream) != 0) return AVERROR(errno);
    struct stat st {};
    if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) return AVERROR(ESPIPE);
    return static_cast<std::int64_t>(st.st_size);
  }
  if (fseeko(stream, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE) != 0) return AVERROR(errno);
  return static_cast<std::int64_t>(ftello(stream));
}

// The output container, writing through an OutputFile's stream.
class OutputContext {
 public:
  // The container libavformat picks for the name (UsageError when none).
  explicit OutputContext(const std::string& path) {
    if (const int made = avformat_alloc_output_context2(&format, nullptr, nullptr, path.c_str()); made < 0) {
      throw UsageError("-o " + path + ": no video container for this name: " + AvErrorText(made));
    }
  }
  ~OutputContext() {
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    avformat_free_context(format);
  }
  OutputContext(const OutputContext&) = delete;
  OutputContext& operator=(const OutputContext&) = delete;

  // Points the muxer at `file`'s stream and writes the header.
  void WriteHeader(picture::OutputFile& file, const std::string& path) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kOutputBufferBytes));
    if (buffer == nullptr) throw Error("out of memory");
    io = avio_alloc_context(buffer, kOutputBufferBytes, 1, file.stream(), nullptr, &WriteOutput, &SeekOutput);
    if (io == nullptr) {
      av_free(buffer);
      throw Error("out of memory");
    }
    format->pb = io;
    if (const int written = avformat_write_header(format, nullptr); written < 0) {
      throw Error(path + ": cannot write the " + format->oformat->name + " header: " + AvErrorText(written));
    }
  }

  // Muxes one packet, already in its output stream's time base.
  void Write(AVPacket* packet, const std::string& path) {
    if (const int w = av_interleaved_write_frame(format, packet); w < 0) {
      throw Error(path + ": cannot write: " + AvErrorText(w));
    }
  }

  // Muxes every packet the encoder has ready into `stream`.
  void WriteEncoded(AVCodecContext& encoder, const AVStream& stream, const std::string& path) {
    for (;;) {
      const int got = avcodec_receive_packet(&encoder, packet_.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
      if (got < 0) throw Error(std::string("cannot encode: ") + AvErrorText(got));
      av_packet_rescale_ts(packet_.get(), encoder.time_base, stream.time_base);
      packet_->stream_index = stream.index;
      Write(packet_.get(), path);
    }
  }

  // Drains the encoder into `stream`, writes the trailer and flushes the
  // stream's buffer; Error for any fault on the way.
  void Finish(AVCodecContext& encoder, const AVStream& stream, const std::string& path) {
    avcodec_send_frame(&encoder, nullptr);
    WriteEncoded(encoder, stream, path);
    if (const int w = av_write_trailer(format); w < 0) throw Error(path + ": cannot write: " + AvErrorText(w));
    avio_flush(format->pb);
    if (format->pb->error < 0) throw Error(path + ": cannot write: " + AvErrorText(format->pb->error));
  }

  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;

 private:
  PacketPtr packet_ = MakePacket();
};

// ---- encoder choice ----

const AVCodec* ChooseEncoder(const VideoSettings& settings, const AVOutputFormat* container) {
  if (!settings.codec.empty()) {
    const AVCodec* codec = avcodec_find_encoder_by_name(settings.codec.c_str());
    if (codec == nullptr) {
      if (const AVCodecDescriptor* d = avcodec_descriptor_get_by_name(settings.codec.c_str())) {
        codec = avcodec_find_encoder(d->id);
      }
    }
    if (codec == nullptr || codec->type != AVMEDIA_TYPE_VIDEO) {
      throw UsageError("--codec: the libraries have no video encoder named '" + settings.codec + "'");
    }
    if (avformat_query_codec(container, codec->id, FF_COMPLIANCE_NORMAL) == 0) {
      throw UsageError("--codec: " + settings.codec + " (" + CodecName(codec->id) + ") cannot go into " +
                       container->name + " files");
    }
    return codec;
  }
  if (avformat_query_codec(container, AV_CODEC_ID_H264, FF_COMPLIANCE_NORMAL) != 0) {
    if (const AVCodec* x264 = avcodec_find_encoder_by_name("libx264")) return x264;
  }
  const AVCodec* codec = avcodec_find_encoder(container->video_codec);
  if (codec == nullptr) {
    throw Error(std::string("the libraries have no encoder for ") + container->name +
                " files' video; name one with --codec");
  }
  return codec;
}

AVPixelFormat ChoosePixelFormat(const VideoSettings& settings, const AVCodec* codec) {
  const AVPixelFormat* formats = codec->pix_fmts;
  const auto supported = [&](AVPixelFormat f) {
    if (formats == nullptr) return true;
    for (const AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p) {
      if (*p == f) return true;
    }
    return false;
  };
  if (!settings.pix_fmt.empty()) {
    const AVPixelFormat format = av_get_pix_fmt(settings.pix_fmt.c_str());
    if (format == AV_PIX_FMT_NONE) throw UsageError("--pix-fmt: no pixel format named '" + settings.pix_fmt + "'");
    if (!supported(format)) {
      std::string names;
      for (const AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p) {
        names += std::string(names.empty() ? "" : " ") + av_get_pix_fmt_name(*p);
      }
      throw UsageError("--pix-fmt: " + std::string(codec->name) + " does not take " + settings.pix_fmt +
                       "; it takes: " + names);
    }
    return format;
  }
  if (supported(AV_PIX_FMT_YUV420P)) return AV_PIX_FMT_YUV420P;
  return avcodec_find_best_pix_fmt_of_list(formats, AV_PIX_FMT_RGB24, 0, nullptr);
}

bool IsX26x(const AVCodec* codec) {
  const std::string name = codec->name;
  return name == "libx264" || name == "libx264rgb" || name == "libx265";
}

// The encoder, its pixel format and its crf (the rule of video_filter.h).
struct EncoderChoice {
  const AVCodec* codec = nullptr;
  AVPixelFormat pixel_format = AV_PIX_FMT_NONE;
  std::optional<double> crf;
};

EncoderChoice ChooseEncoding(const VideoSettings& settings, const AVOutputFormat* container) {
  EncoderChoice choice;
  choice.codec = ChooseEncoder(settings, container);
  choice.pixel_format = ChoosePixelFormat(settings, choice.codec);
  choice.crf = settings.crf;
  if (!choice.crf && IsX26x(choice.codec)) choice.crf = kDefaultCrf;
  return choice;
}

// ---- the filtered input: the reader and the filter workers ----

struct FrameSlot {
  FramePtr decoded = MakeFrame();
  FramePtr encoded = MakeFrame();
  RgbImage rgb;
  std::int64_t pts = AV_NOPTS_VALUE;
  bool done = false;
};

struct QueueItem {
  PacketPtr packet; // a copied stream's packet, or
  FrameSlot* slot = nullptr;
};

struct Geometry {
  Size size;   // the output's picture size
  Size padded; // with the padding its format needs
  AVPixelFormat format = AV_PIX_FMT_NONE;
  Colour colour;
};

// The filter workers, the frame slots they share with the reader and the
// writer, and the module bands in each piece of rows a worker takes.
struct FilterThreads {
  std::int32_t workers = 1;
  std::int32_t slots = 1;
  std::int32_t bands_per_piece = 1;
};

// The input as the writer takes it: a reader thread demuxes and decodes,
// filter workers take each decoded frame to the encoder's format, and Next
// hands out the copied streams' packets and the finished frames in input
// order (stages 1 and 2 of video_filter.h).
class FilteredInput {
 public:
  FilteredInput(runner::ModuleFilter& filter, MediaInput& input, VideoDecoder& decoder, const Geometry& geometry,
                const std::vector<int>& copied, const FilterThreads& threads)
      : look_up_(filter),
        input_(input),
        decoder_(decoder),
        geometry_(geometry),
        copied_(copied),
        bands_per_piece_(threads.bands_per_piece) {
    for (std::int32_t i = 0; i < threads.slots; ++i) {
      slots_.push_back(std::make_unique<FrameSlot>());
      free_.push_back(slots_.back().get());
    }
    threads_.emplace_back([this] { Read(); });
    for (std::int32_t i = 0; i < threads.workers; ++i) threads_.emplace_back([this] { Work(); });
  }

  ~FilteredInput() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  FilteredInput(const FilteredInput&) = delete;
  FilteredInput& operator=(const FilteredInput&) = delete;

  // The next item in input order; false at the end. Rethrows the reader's
  // or a worker's fault.
  bool Next(QueueItem& item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return fault_ || (!queue_.empty() && (queue_.front().slot == nullptr || queue_.front().slot->done)) ||
             (queue_.empty() && reading_done_);
    });
    if (fault_) std::rethrow_exception(fault_);
    if (queue_.empty()) return false;
    item = std::move(queue_.front());
    queue_.pop_front();
    if (item.packet) queued_bytes_ -= item.packet->size;
    changed_.notify_all();
    return true;
  }

  // The writer is done with a slot's frame (the encoder holds its own
  // reference where it needs one).
  void Release(FrameSlot* slot) {
    {
      const std::lock_guard lock(mutex_);
      slot->done = false;
      free_.push_back(slot);
    }
    changed_.notify_all();
  }

  const std::string& read_fault() const { return read_fault_; }

 private:
  void Fault() {
    const std::lock_guard lock(mutex_);
    if (!fault_) fault_ = std::current_exception();
    stopping_ = true;
  }

  bool Push(QueueItem item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return stopping_ || queue_.empty() ||
             (queue_.size() < kMaxQueuedPackets && queued_bytes_ < kMaxQueuedPacketBytes);
    });
    if (stopping_) return false;
    if (item.slot != nullptr) work_.push_back(item.slot);
    if (item.packet) queued_bytes_ += item.packet->size;
    queue_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }

  void Read() {
    try {
      PacketPtr packet = MakePacket();
      const int video = input_.video_stream();
      const auto take = [&](AVFrame* frame) {
        FrameSlot* slot = nullptr;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return stopping_ || !free_.empty(); });
          if (stopping_) return;
          slot = free_.back();
          free_.pop_back();
        }
        slot->pts = frame->best_effort_timestamp;
        av_frame_move_ref(slot->decoded.get(), frame);
        Push(QueueItem{nullptr, slot});
        input_.StartStep(); // waiting for the writer is not the decoder's time
      };
      for (;;) {
        {
          const std::lock_guard lock(mutex_);
          if (stopping_) break;
        }
        if (!input_.ReadPacket(packet.get(), read_fault_)) break;
        if (packet->stream_index == video) {
          decoder_.Decode(packet.get(), take);
          av_packet_unref(packet.get());
          if (input_.StepExpired()) {
            throw Error(input_.name() + ": decoding takes more than " + std::to_string(kStepTimeout.count()) +
                        " s for one frame");
          }
          continue;
        }
        if (std::find(copied_.begin(), copied_.end(), packet->stream_index) == copied_.end()) {
          av_packet_unref(packet.get());
          continue;
        }
        PacketPtr copy = MakePacket();
        av_packet_move_ref(copy.get(), packet.get());
        if (!Push(QueueItem{std::move(copy), nullptr})) break;
        input_.StartStep();
      }
      decoder_.Decode(nullptr, take);
    } catch (...) {
      Fault();
    }
    {
      const std::lock_guard lock(mutex_);
      reading_done_ = true;
    }
    changed_.notify_all();
  }

  void Work() {
    try {
      ToRgb to_rgb;
      FromRgb from_rgb;
      const std::int32_t width = geometry_.padded.width;
      const std::int32_t band_rows = runner::ModuleFilter::RowsPerBand(width);
      const std::int32_t piece_rows = std::min(band_rows * bands_per_piece_, geometry_.padded.height);
      for (;;) {
        FrameSlot* slot = nullptr;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return stopping_ || !work_.empty(); });
          if (stopping_) return;
          slot = work_.front();
          work_.pop_front();
        }
        if (slot->rgb.pixels.empty()) {
          slot->rgb = picture::MakeImage(width, geometry_.padded.height, false);
          // libswscale's vector readers of packed RGB read past the end of
          // a row (into the next one, and past the last one's end): the
          // allocation reaches AV_INPUT_BUFFER_PADDING_SIZE bytes beyond the
          // pixels, so those reads stay inside it.
          slot->rgb.pixels.reserve(slot->rgb.pixels.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        }
        // Piece by piece, so that a piece's rows are still in cache from
        // one step to the next: the decoded rows to RGB, the finished RGB
        // rows through the module's table, then to the encoder's format.
        const AVFrame& decoded = *slot->decoded;
        to_rgb.Start(decoded, ResolveColour(decoded), geometry_.size);
        from_rgb.Start(slot->rgb, geometry_.format, geometry_.colour, *slot->encoded);
        const std::int32_t step = to_rgb.PieceRows(decoded, piece_rows);
        std::int32_t filtered = 0;
        for (std::int32_t first = 0; first < decoded.height; first += step) {
          const std::int32_t ready =
              to_rgb.ConvertRows(decoded, first, std::min(first + step, decoded.height), slot->rgb);
          if (ready == filtered) continue;
          const std::size_t pixels = static_cast<std::size_t>(ready - filtered) * static_cast<std::size_t>(width);
          look_up_.Apply(slot->rgb.at(0, filtered), pixels);
          from_rgb.ConvertRows(slot->rgb, filtered, ready, *slot->encoded);
          filtered = ready;
        }
        av_frame_unref(slot->decoded.get());
        {
          const std::lock_guard lock(mutex_);
          slot->done = true;
        }
        changed_.notify_all();
      }
    } catch (...) {
      Fault();
      changed_.notify_all();
    }
  }

  const ModuleLookUp look_up_; // read by every worker
  MediaInput& input_;
  VideoDecoder& decoder_;
  Geometry geometry_;
  std::vector<int> copied_;
  std::int32_t bands_per_piece_;
  std::vector<std::unique_ptr<FrameSlot>> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FrameSlot*> free_;
  std::deque<FrameSlot*> work_;
  std::deque<QueueItem> queue_;
  std::int64_t queued_bytes_ = 0; // of the packets in queue_
  bool reading_done_ = false;
  bool stopping_ = false;
  std::exception_ptr fault_;
  std::string read_fault_; // written by the reader before reading_done_
  std::vector<std::thread> threads_;
};

// Stream side data (the display matrix among them): on the stream up to
// libavformat 60, in the codec parameters from 61 on (where copying the
// parameters already brought it along for copied streams).
void CopySideData(const AVStream* from, AVStream* to) {
#if LIBAVFORMAT_VERSION_MAJOR >= 61
  for (int i = 0; i < from->codecpar->nb_coded_side_data; ++i) {
    const AVPacketSideData& side = from->codecpar->coded_side_data[i];
    if (av_packet_side_data_get(to->codecpar->coded_side_data, to->codecpar->nb_coded_side_data, side.type)) continue;
    AVPacketSideData* copy = av_packet_side_data_new(&to->codecpar->coded_side_data, &to->codecpar->nb_coded_side_data,
                                                     side.type, side.size, 0);
    if (copy == nullptr) throw Error("out of memory");
    std::memcpy(copy->data, side.data, side.size);
  }
#else
  for (int i = 0; i < from->nb_side_data; ++i) {
    const AVPacketSideData& side = from->side_data[i];
    std::uint8_t* data = av_stream_new_side_data(to, side.type, side.size);
    if (data == nullptr) throw Error("out of memory");
    std::memcpy(data, side.data, side.size);
  }
#endif
}

std::int64_t ExpectedFrames(const AVFormatContext* format, const AVStream* stream) {
  if (stream->nb_frames > 0) return stream->nb_frames;
  const AVRational rate = stream->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return 0;
  double seconds = 0;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  } else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
    seconds = static_cast<double>(format->duration) / AV_TIME_BASE;
  }
  return static_cast<std::int64_t>(seconds * av_q2d(rate) + 0.5);
}

// ---- the run's phases ----

// The input's stream to filter, whose frames fit `limits`; Error naming
// the input when it has none or its frames are too big.
const AVStream& FilteredStream(const MediaInput& input, const std::string& path, const picture::DecodeLimits& limits) {
  const AVFormatContext* in = input.format();
  const int video = input.video_stream();
  if (video < 0) {
    for (unsigned i = 0; i < in->nb_streams; ++i) {
      if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
          (in->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
        throw Error(path + ": its video stream holds no frame the libraries can decode");
      }
    }
    throw Error(path + ": no video stream to filter");
  }
  const AVStream& stream = *in->streams[video];
  const AVCodecParameters* parameters = stream.codecpar;
  if (parameters->width <= 0 || parameters->height <= 0) {
    throw Error(path + ": its video stream gives no frame size");
  }
  const std::int64_t pixels = std::int64_t{parameters->width} * parameters->height;
  if (pixels > limits.max_pixels) {
    throw Error(path + ": frames of " + std::to_string(parameters->width) + "x" + std::to_string(parameters->height) +
                " are more than --max-pixels " + std::to_string(limits.max_pixels) + " pixels");
  }
  return stream;
}

// The output frames' size, padding, format and colour for the stream
// `parameters` describes; a note when the format pads the size.
Geometry GeometryOf(const AVCodecParameters& parameters, AVPixelFormat pixel_format, VideoObserver& observer) {
  Geometry geometry;
  geometry.size = {parameters.width, parameters.height};
  geometry.padded = PaddedSize(geometry.size, pixel_format);
  geometry.format = pixel_format;
  AVFrame probe{};
  probe.width = parameters.width;
  probe.height = parameters.height;
  probe.format = parameters.format;
  probe.colorspace = KnownOr(parameters.color_space, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
  probe.color_range = KnownOr(parameters.color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
  geometry.colour = ResolveColour(probe);
  if (geometry.padded.width != geometry.size.width || geometry.padded.height != geometry.size.height) {
    observer.Note(std::to_string(geometry.size.width) + "x" + std::to_string(geometry.size.height) + " padded to " +
                  std::to_string(geometry.padded.width) + "x" + std::to_string(geometry.padded.height) + " for " +
                  av_get_pix_fmt_name(pixel_format) +
                  " (the last column or row repeated; --pix-fmt yuv444p keeps the size)");
  }
  return geometry;
}

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextCloser>;

// The encoder, opened for the geometry's frames in the input stream's time
// base, rate, aspect and colour tags; UsageError for a crf it cannot take.
CodecContextPtr OpenEncoder(const EncoderChoice& choice, const Geometry& geometry, const AVFormatContext& in,
                            const AVStream& in_video, const AVOutputFormat& container, int codec_threads) {
  const AVCodec* codec = choice.codec;
  const AVCodecParameters* parameters = in_video.codecpar;
  CodecContextPtr encoder(avcodec_alloc_context3(codec));
  if (!encoder) throw Error("out of memory");
  encoder->width = geometry.padded.width;
  encoder->height = geometry.padded.height;
  encoder->pix_fmt = choice.pixel_format;
  encoder->time_base = in_video.time_base;
  auto* format = const_cast<AVFormatContext*>(&in);
  auto* stream = const_cast<AVStream*>(&in_video);
  encoder->framerate = av_guess_frame_rate(format, stream, nullptr);
  encoder->sample_aspect_ratio = av_guess_sample_aspect_ratio(format, stream, nullptr);
  if (!IsRgbFormat(choice.pixel_format)) {
    encoder->colorspace = geometry.colour.matrix;
    encoder->color_range = geometry.colour.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    encoder->color_primaries = KnownOr(parameters->color_primaries, AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED);
    encoder->color_trc = KnownOr(parameters->color_trc, AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED);
  }
  encoder->chroma_sample_location = KnownOr(parameters->chroma_location, AVCHROMA_LOC_NB, AVCHROMA_LOC_UNSPECIFIED);
  encoder->thread_count = codec_threads;
  if ((container.flags & AVFMT_GLOBALHEADER) != 0) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (choice.crf) {
    if (av_opt_find(encoder->priv_data, "crf", nullptr, 0, 0) == nullptr) {
      throw UsageError(std::string("--crf: ") + codec->name + " has no crf setting");
    }
    if (av_opt_set_double(encoder->priv_data, "crf", *choice.crf, 0) < 0) {
      throw UsageError("--crf: " + std::to_string(*choice.crf) + " is outside " + codec->name + "'s range");
    }
    if (std::string(codec->name).starts_with("libvpx") || std::string(codec->name) == "libaom-av1") {
      encoder->bit_rate = 0; // constant quality, no bitrate cap
    }
  }
  if (const int opened = avcodec_open2(encoder.get(), codec, nullptr); opened < 0) {
    throw Error(std::string("cannot open the encoder ") + codec->name + ": " + AvErrorText(opened));
  }
  return encoder;
}

// The output's streams: where each input stream goes (-1: left out), the
// input streams copied packet for packet, and the filtered stream's output.
struct OutputStreams {
  std::vector<int> map;
  std::vector<int> copied;
  const AVStream* filtered = nullptr;
};

void CopyChapters(const AVFormatContext& in, AVFormatContext& out) {
  for (unsigned i = 0; i < in.nb_chapters; ++i) {
    const AVChapter* from = in.chapters[i];
    auto** chapters = static_cast<AVChapter**>(av_realloc_array(out.chapters, out.nb_chapters + 1, sizeof(AVChapter*)));
    if (chapters == nullptr) throw Error("out of memory");
    out.chapters = chapters;
    auto* to = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (to == nullptr) throw Error("out of memory");
    to->id = from->id;
    to->time_base = from->time_base;
    to->start = from->start;
    to->end = from->end;
    av_dict_copy(&to->metadata, from->metadata, 0);
    out.chapters[out.nb_chapters++] = to;
  }
}

// Adds the filtered stream (the encoder's) and each copied stream to `out`,
// with the container's metadata and chapters (the Streams rule of
// video_filter.h); a note for each stream left out.
OutputStreams AddOutputStreams(const AVFormatContext& in, int video, const AVCodecContext& encoder,
                               AVFormatContext& out, VideoObserver& observer) {
  OutputStreams streams;
  streams.map.assign(in.nb_streams, -1);
  av_dict_copy(&out.metadata, in.metadata, 0);
  for (unsigned i = 0; i < in.nb_streams; ++i) {
    const AVStream* from = in.streams[i];
    const AVMediaType type = from->codecpar->codec_type;
    const bool filtered = static_cast<int>(i) == video;
    const std::string label = "stream #" + std::to_string(i) + " (" + av_get_media_type_string(type) + ", " +
                              CodecName(from->codecpar->codec_id) + ")";
    if (!filtered) {
      if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_SUBTITLE) {
        observer.Note(label + " left out: only audio, video and subtitles are copied");
        continue;
      }
      if (avformat_query_codec(out.oformat, from->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 0) {
        observer.Note(label + " left out: " + out.oformat->name + " files cannot hold it");
        continue;
      }
    }
    AVStream* to = avformat_new_stream(&out, nullptr);
    if (to == nullptr) throw Error("out of memory");
    if (filtered) {
      if (avcodec_parameters_from_context(to->codecpar, &encoder) < 0) throw Error("out of memory");
      to->time_base = encoder.time_base;
      to->avg_frame_rate = from->avg_frame_rate;
      to->r_frame_rate = from->r_frame_rate;
    } else {
      if (avcodec_parameters_copy(to->codecpar, from->codecpar) < 0) throw Error("out of memory");
      to->codecpar->codec_tag = 0;
      to->time_base = from->time_base;
      to->avg_frame_rate = from->avg_frame_rate;
      to->r_frame_rate = from->r_frame_rate;
      streams.copied.push_back(static_cast<int>(i));
    }
    to->sample_aspect_ratio = filtered ? encoder.sample_aspect_ratio : from->sample_aspect_ratio;
    to->disposition = from->disposition;
    av_dict_copy(&to->metadata, from->metadata, 0);
    CopySideData(from, to);
    streams.map[i] = to->index;
  }
  CopyChapters(in, out);
  streams.filtered = out.streams[streams.map[static_cast<std::size_t>(video)]];
  return streams;
}

// The filter threads for frames of the geometry's size: the slots within
// kFramePixelsInFlight (one at least), the workers one per two usable CPUs
// (the decoder's and the encoder's threads take the rest) within the slots,
// and one band per piece while the workers alone keep half the usable CPUs
// busy: a piece's rows then go from the decoded frame to the encoder's
// format on the worker's own core, in its cache, without waking another
// thread. Fewer workers (frames too big for more slots) take pieces of as
// many bands as half the usable CPUs per worker.
FilterThreads FilterThreadsFor(const Geometry& geometry) {
  const std::int32_t cores = runner::UsableCpuCount();
  const std::int64_t frame_pixels = std::int64_t{geometry.padded.width} * geometry.padded.height;
  FilterThreads threads;
  threads.slots =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(kFramePixelsInFlight / frame_pixels, 1, kMaxWorkers + 2));
  threads.workers = std::clamp(std::min(cores / 2, threads.slots), 1, kMaxWorkers);
  threads.bands_per_piece = std::max(1, cores / (2 * threads.workers));
  return threads;
}

// Frames each kind of run keeps, as counted by the Memory rule of
// video_filter.h (the decoder's references: kMostReferenceFrames).
constexpr std::int64_t kMaxAutoDecoderThreads = 16;
constexpr std::int64_t kX26xLookahead = 40; // rc_lookahead, bframes and ref at the medium preset
constexpr std::int64_t kX26xBFrames = 3;
constexpr std::int64_t kX26xReferences = 3;
// The program, its libraries and the threads' stacks.
constexpr std::int64_t kProgramBytes = std::int64_t{128} << 20;

// The Memory rule of video_filter.h: the bytes a run over frames of the
// geometry's size decoded from `in` and encoded as `choice` holds at most.
// `codec_threads` is the decoder's and the encoder's thread_count (0: the
// libraries' own).
std::int64_t RunMemoryEstimate(const AVCodecParameters& in, const Geometry& geometry, const EncoderChoice& choice,
                               const FilterThreads& threads, std::int64_t codec_threads) {
  const std::int64_t cpus = runner::UsableCpuCount();
  const std::int64_t decoder_threads = codec_threads > 0 ? codec_threads : std::min(cpus + 1, kMaxAutoDecoderThreads);
  const std::int64_t encoder_threads = codec_threads > 0 ? codec_threads : (3 * cpus + 1) / 2;
  const std::int64_t pixels = std::int64_t{geometry.padded.width} * geometry.padded.height;
  const std::int64_t decoded = FrameBytes(in.format, geometry.padded.width, geometry.padded.height);
  const std::int64_t encoded = FrameBytes(geometry.format, geometry.padded.width, geometry.padded.height);
  const std::int64_t piece_rows =
      std::int64_t{runner::ModuleFilter::RowsPerBand(geometry.padded.width)} * threads.bands_per_piece;
  const std::int64_t filter = threads.slots * (pixels * picture::kBytesPerPixelInFlight + encoded) +
                              threads.workers * piece_rows * geometry.padded.width * picture::kBytesPerPixelInFlight;
  const std::int64_t decoder = (kMostReferenceFrames + 1 + decoder_threads + threads.slots) * decoded;
  const std::int64_t encoder = IsX26x(choice.codec)
                                   ? (kX26xLookahead + kX26xBFrames + 2 * encoder_threads + 2) * 5 * encoded / 3 +
                                         (kX26xReferences + encoder_threads + 1) * 3 * encoded
                                   : (encoder_threads + 4) * 8 * encoded;
  return kProgramBytes + filter + decoder + encoder;
}

// The codec threads (thread_count, 0: the libraries' own) a run uses: the
// usual ones (CodecThreadCount) when the estimate fits the settings' limit;
// with VideoSettings::fit_threads, else the most of cpus, cpus / 2, ... 1
// that fits. Refuses the run (Error kVideoNeedsMoreMemory, the estimate
// with the usual threads) when none fits; tells the observer the estimate
// of the threads chosen.
int FitCodecThreads(const std::string& path, const AVCodecParameters& in, const Geometry& geometry,
                    const EncoderChoice& choice, const FilterThreads& threads, const VideoSettings& settings,
                    VideoObserver& observer) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  const auto mib = [&](int codec_threads) {
    return (RunMemoryEstimate(in, geometry, choice, threads, codec_threads) + kMiB - 1) / kMiB;
  };
  const int usual = CodecThreadCount();
  const std::int64_t estimate_mib = mib(usual);
  int chosen = usual;
  std::int64_t chosen_mib = estimate_mib;
  if (settings.fit_threads) {
    for (int count = usual > 0 ? usual : runner::UsableCpuCount(); chosen_mib > settings.max_memory_mib && count >= 1;
         count /= 2) {
      chosen = count;
      chosen_mib = mib(count);
    }
  }
  if (chosen_mib > settings.max_memory_mib) {
    throw Error(kVideoNeedsMoreMemory,
                {{"name", path},
                 {"width", std::int64_t{geometry.size.width}},
                 {"height", std::int64_t{geometry.size.height}},
                 {"estimate_mib", estimate_mib},
                 {"limit_mib", settings.max_memory_mib}},
                path + ": frames of " + std::to_string(geometry.size.width) + "x" +
                    std::to_string(geometry.size.height) + " need about " + std::to_string(estimate_mib) +
                    " MiB to filter and encode, above the limit of " + std::to_string(settings.max_memory_mib) +
                    " MiB (--max-memory MiB raises it)");
  }
  observer.Estimated(chosen_mib * kMiB);
  return chosen;
}

// What writing the frames came to.
struct WriteTotals {
  std::int64_t frames = 0;  // frames encoded
  std::int64_t retimed = 0; // frames given a timestamp
  std::string read_fault;   // why the input broke off, when it did
};

// Stage 3 of video_filter.h: takes the filtered input in input order,
// encodes each frame with its timestamp (retimed where broken) and muxes
// it, and muxes each copied packet; VideoCancelled when the observer asks.
WriteTotals WriteFrames(runner::ModuleFilter& filter, MediaInput& input, VideoDecoder& decoder,
                        const Geometry& geometry, const FilterThreads& threads, const OutputStreams& streams,
                        AVCodecContext& encoder, OutputContext& output, const std::string& path,
                        VideoObserver& observer) {
  const AVFormatContext* in = input.format();
  AVFormatContext* out = output.format;
  WriteTotals totals;
  FilteredInput filtered(filter, input, decoder, geometry, streams.copied, threads);
  std::int64_t last_pts = AV_NOPTS_VALUE;
  for (QueueItem item; filtered.Next(item);) {
    if (item.packet) {
      const int from = item.packet->stream_index;
      const AVStream* to = out->streams[streams.map[static_cast<std::size_t>(from)]];
      av_packet_rescale_ts(item.packet.get(), in->streams[from]->time_base, to->time_base);
      item.packet->stream_index = to->index;
      item.packet->pos = -1;
      output.Write(item.packet.get(), path);
      continue;
    }
    FrameSlot* slot = item.slot;
    if (observer.Cancelled()) throw VideoCancelled();
    std::int64_t pts = slot->pts;
    if (pts == AV_NOPTS_VALUE || (last_pts != AV_NOPTS_VALUE && pts <= last_pts)) {
      pts = last_pts == AV_NOPTS_VALUE ? 0 : last_pts + 1;
      ++totals.retimed;
    }
    last_pts = pts;
    slot->encoded->pts = pts;
    const int sent = avcodec_send_frame(&encoder, slot->encoded.get());
    filtered.Release(slot);
    if (sent < 0) throw Error(std::string("cannot encode: ") + AvErrorText(sent));
    output.WriteEncoded(encoder, *streams.filtered, path);
    ++totals.frames;
    observer.FrameDone();
  }
  totals.read_fault = filtered.read_fault();
  return totals;
}

} // namespace

bool IsVideoOutputName(const std::string& path) {
  const AVOutputFormat* format = av_guess_format(nullptr, path.c_str(), nullptr);
  if (format == nullptr || format->video_codec == AV_CODEC_ID_NONE) return false;
  // Pictures and animated pictures are not videos here: one picture named
  // .gif or .webp is refused as a picture format the tool cannot write.
  const std::string name = format->name;
  for (const char* picture : {"image2", "image2pipe", "gif", "apng", "webp", "ico"}) {
    if (name == picture) return false;
  }
  return true;
}

VideoResult FilterVideo(runner::ModuleFilter& filter, const std::string& input_path, const std::string& output_path,
                        const VideoSettings& settings, const picture::DecodeLimits& limits, VideoObserver& observer,
                        picture::OutputFile::Existing existing) {
  // Everything that can refuse the settings does so before the input is
  // read.
  OutputContext output(output_path);
  const EncoderChoice choice = ChooseEncoding(settings, output.format->oformat);

  MediaInput input(input_path, limits);
  const AVStream& in_video = FilteredStream(input, input_path, limits);
  const Geometry geometry = GeometryOf(*in_video.codecpar, choice.pixel_format, observer);
  const FilterThreads threads = FilterThreadsFor(geometry);
  const int codec_threads =
      FitCodecThreads(input_path, *in_video.codecpar, geometry, choice, threads, settings, observer);
  const CodecContextPtr encoder =
      OpenEncoder(choice, geometry, *input.format(), in_video, *output.format->oformat, codec_threads);
  const OutputStreams streams = AddOutputStreams(*input.format(), in_video.index, *encoder, *output.format, observer);

  picture::OutputFile file(output_path, existing);
  output.WriteHeader(file, output_path);
  VideoDecoder decoder(input, in_video.index, limits, codec_threads);
  observer.Start(ExpectedFrames(input.format(), &in_video));
  const WriteTotals totals =
      WriteFrames(filter, input, decoder, geometry, threads, streams, *encoder, output, output_path, observer);
  if (totals.frames == 0) {
    throw Error(input_path + ": no video frame could be decoded" +
                (totals.read_fault.empty() ? std::string() : " (" + totals.read_fault + ")"));
  }
  output.Finish(*encoder, *streams.filtered, output_path);
  picture::OwnedDescriptor written;
  if (settings.keep_output) written = file.OpenForReading();
  file.Commit();

  if (!totals.read_fault.empty()) {
    observer.Note(input_path + ": the input breaks off (" + totals.read_fault + "); the " +
                  std::to_string(totals.frames) + " frames before it are written");
  }
  VideoResult result;
  result.frames = totals.frames;
  result.retimed = totals.retimed;
  result.broken_packets = decoder.broken_packets();
  result.output = std::move(written);
  result.summary = std::to_string(geometry.size.width) + "x" + std::to_string(geometry.size.height) + " " +
                   CodecName(in_video.codecpar->codec_id) + " -> " + choice.codec->name + " " +
                   av_get_pix_fmt_name(choice.pixel_format) +
                   (choice.crf ? " crf " + std::to_string(static_cast<int>(*choice.crf)) : std::string()) + ", " +
                   std::to_string(streams.copied.size()) + (streams.copied.size() == 1 ? " stream" : " streams") +
                   " copied";
  return result;
}

} // namespace kestrune::video
