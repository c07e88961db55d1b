/*
 * Opens a container through an AVIOContext of its own, over a file it opened or a span in memory,
 * and reads the stream parameters. Each blocking libav call runs after StartStep, and both the
 * read callback and the interrupt callback compare the clock with the deadline it sets. Source
 * reaches that deadline through its owner pointer, so Open sets the owner before any read.
 * VideoDecoder wraps libavcodec's send and receive calls, counting broken data instead of
 * throwing.
 */
#include "video/media_input.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include "module_runner/usable_cpus.h"

namespace kestrune::video {

namespace {

// The AVIOContext's buffer.
constexpr int kIoBufferBytes = 64 * 1024;
// What the probe may read and analyse before it names the streams: enough
// for interleaved files whose first video packet comes late.
constexpr std::int64_t kProbeBytes = 8 << 20;

// libavformat polls this while it blocks; nonzero makes the pending call return AVERROR_EXIT.
// `opaque` is the MediaInput that Open registers.
int InterruptCallback(void* opaque) { return static_cast<MediaInput*>(opaque)->StepExpired() ? 1 : 0; }

// Nested opens (playlists, references, alternative URLs) are refused: the
// input is the bytes handed over, nothing else.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

} // namespace

std::string AvErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

// With AVFMT_FLAG_CUSTOM_IO set, closing leaves the pb to its owner, so io_ is freed by its own
// freer after this.
void FormatContextCloser::operator()(AVFormatContext* context) const { avformat_close_input(&context); }
void CodecContextCloser::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
void IoContextFreer::operator()(AVIOContext* context) const {
  av_freep(&context->buffer); // the buffer may have been replaced by libavformat
  avio_context_free(&context);
}
void FrameFreer::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void PacketFreer::operator()(AVPacket* packet) const { av_packet_free(&packet); }

// A failed allocation becomes Error, so a FramePtr handed out is never null.
FramePtr MakeFrame() {
  FramePtr frame(av_frame_alloc());
  if (!frame) throw Error("out of memory");
  return frame;
}

PacketPtr MakePacket() {
  PacketPtr packet(av_packet_alloc());
  if (!packet) throw Error("out of memory");
  return packet;
}

// Where the bytes come from: a file read once (seekable when regular), or
// memory. Both answer the read callback with the deadline checked first.
struct MediaInput::Source {
  // Read dereferences it without a check, so it must be set before the first read.
  MediaInput* owner = nullptr;
  // When open, the file is the source and `bytes` and `position` are unused.
  picture::InputFile file;
  bool seekable = false;
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;

  // Memory example: 100 bytes at position 90 asked for 64 copies 10 and leaves position at 100,
  // and the next call gives AVERROR_EOF. A file read of zero bytes is EIO when the stream has an
  // error, otherwise EOF.
  static int Read(void* opaque, std::uint8_t* buffer, int size) {
    Source& s = *static_cast<Source*>(opaque);
    if (s.owner->StepExpired()) return AVERROR_EXIT;
    if (s.file) {
      const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(size), s.file.get());
      if (got > 0) return static_cast<int>(got);
      return std::ferror(s.file.get()) ? AVERROR(EIO) : AVERROR_EOF;
    }
    const std::size_t left = s.bytes.size() - s.position;
    if (left == 0) return AVERROR_EOF;
    const std::size_t got = std::min(left, static_cast<std::size_t>(size));
    std::memcpy(buffer, s.bytes.data() + s.position, got);
    s.position += got;
    return static_cast<int>(got);
  }

  // AVSEEK_FORCE is masked off before the whence is used. In memory, with 100 bytes at position
  // 40, SEEK_CUR -50 gives -10 and is refused with EINVAL. SEEK_END 0 gives 100, which is allowed,
  // and the next read then returns EOF.
  static std::int64_t Seek(void* opaque, std::int64_t offset, int whence) {
    Source& s = *static_cast<Source*>(opaque);
    if (s.file) {
      if (!s.seekable) return AVERROR(ESPIPE);
      if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return fstat(fileno(s.file.get()), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
      }
      if (fseeko(s.file.get(), static_cast<off_t>(offset), whence & ~AVSEEK_FORCE) != 0) return AVERROR(errno);
      return static_cast<std::int64_t>(ftello(s.file.get()));
    }
    const auto size = static_cast<std::int64_t>(s.bytes.size());
    if (whence == AVSEEK_SIZE) return size;
    std::int64_t target = offset;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET:
        break;
      case SEEK_CUR:
        target += static_cast<std::int64_t>(s.position);
        break;
      case SEEK_END:
        target += size;
        break;
      default:
        return AVERROR(EINVAL);
    }
    if (target < 0 || target > size) return AVERROR(EINVAL);
    s.position = static_cast<std::size_t>(target);
    return target;
  }
};

MediaInput::MediaInput(const std::string& path, const DecodeLimits& limits)
    : name_(path), source_(std::make_unique<Source>()) {
  source_->file = picture::OpenInput(path);
  struct stat st {};
  // A pipe or FIFO fails S_ISREG, and its input is read strictly forward.
  source_->seekable = fstat(fileno(source_->file.get()), &st) == 0 && S_ISREG(st.st_mode);
  Open(limits);
}

MediaInput::MediaInput(std::span<const std::uint8_t> bytes, const std::string& name, const DecodeLimits& limits)
    : name_(name), source_(std::make_unique<Source>()) {
  // The span is kept, not copied.
  source_->bytes = bytes;
  source_->seekable = true;
  Open(limits);
}

MediaInput::~MediaInput() = default;

void MediaInput::StartStep() { deadline_ = std::chrono::steady_clock::now() + kStepTimeout; }

bool MediaInput::StepExpired() const { return std::chrono::steady_clock::now() > deadline_; }

void MediaInput::Open(const DecodeLimits& limits) {
  source_->owner = this;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) throw Error("out of memory");
  // The write flag is 0. Seek is registered only when seekable, so libavformat never seeks a
  // forward-only file.
  io_.reset(avio_alloc_context(buffer, kIoBufferBytes, 0, source_.get(), &Source::Read, nullptr,
                               source_->seekable ? &Source::Seek : nullptr));
  if (!io_) {
    // The context was not made, so the buffer is still this function's to free.
    av_free(buffer);
    throw Error("out of memory");
  }
  io_->seekable = source_->seekable ? AVIO_SEEKABLE_NORMAL : 0;

  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) throw Error("out of memory");
  context->pb = io_.get();
  // Marks pb as the caller's, so avformat_close_input leaves io_ alone.
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  context->interrupt_callback = {&InterruptCallback, this};
  context->io_open = &RefuseNestedOpen;
  context->probesize = kProbeBytes;
  StartStep();
  // avformat_open_input frees the context when it fails.
  if (const int opened = avformat_open_input(&context, name_.c_str(), nullptr, nullptr); opened < 0) {
    // The failed open has already freed and nulled the context, and format_ never takes it.
    throw Error(name_ + ": not a video the libraries read: " + AvErrorText(opened));
  }
  format_.reset(context);

  // The probe's decoders get the same pixel ceiling as the real one.
  std::vector<AVDictionary*> options(context->nb_streams, nullptr);
  // avformat_find_stream_info takes one dictionary per stream, in stream order.
  for (AVDictionary*& o : options) av_dict_set_int(&o, "max_pixels", limits.max_pixels, 0);
  StartStep();
  const int found = avformat_find_stream_info(context, options.data());
  // Freed whether or not the probe used the entries.
  for (AVDictionary*& o : options) av_dict_free(&o);
  // Checked before `found`, so a probe cut off by the interrupt is reported as a timeout rather
  // than as a read fault.
  if (StepExpired()) throw Error(name_ + ": reading the stream parameters takes too long");
  if (found < 0) throw Error(name_ + ": cannot read the stream parameters: " + AvErrorText(found));
  // Stays negative (an AVERROR) when no video stream is found.
  video_stream_ = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video_stream_ >= 0 && (context->streams[video_stream_]->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) {
    video_stream_ = -1; // cover art alone is not a video
  }
}

bool MediaInput::seekable() const { return source_->seekable; }

bool MediaInput::ReadPacket(AVPacket* packet, std::string& fault) {
  StartStep();
  // Taking a fresh deadline and emptying the packet come before the read.
  av_packet_unref(packet); // one a caller left filled (a decoder fault mid-packet) is not leaked
  const int read = av_read_frame(format_.get(), packet);
  if (read >= 0) return true;
  // Deadline expiry throws. AVERROR_EOF returns false with `fault` untouched. Any other error
  // returns false with its text in `fault`.
  if (read == AVERROR_EXIT || StepExpired()) {
    throw Error(name_ + ": reading takes more than " + std::to_string(kStepTimeout.count()) + " s for one packet");
  }
  if (read != AVERROR_EOF) fault = AvErrorText(read);
  return false;
}

int CodecThreadCount() {
  const std::int32_t usable = runner::UsableCpuCount();
  // Example: with 8 CPUs in the affinity mask and 4 usable under a quota, this gives 4; with 8 and
  // 8 it gives 0.
  return usable < runner::AffinityCpuCount() ? usable : 0;
}

std::int64_t FrameBytes(int format, std::int32_t width, std::int32_t height) {
  const AVPixFmtDescriptor* descriptor = format < 0 ? nullptr : av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  const int bits = descriptor == nullptr ? 0 : av_get_padded_bits_per_pixel(descriptor);
  // Example: yuv420p pads to 12 bits, so 1920x1080 gives 3110400 bytes, and the eighth added makes
  // 3499200. Without a descriptor, 64 bits gives 16588800 bytes before the eighth.
  const std::int64_t bytes = std::int64_t{width} * height * (bits > 0 ? bits : 64) / 8;
  return bytes + bytes / 8;
}

VideoDecoder::VideoDecoder(const MediaInput& input, int stream, const DecodeLimits& limits, int threads)
    : name_(input.name()), frame_(MakeFrame()) {
  const AVCodecParameters* parameters = input.format()->streams[stream]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) {
    throw Error(name_ + ": the libraries have no decoder for its video (" + avcodec_get_name(parameters->codec_id) +
                ")");
  }
  context_.reset(avcodec_alloc_context3(codec));
  if (!context_) throw Error("out of memory");
  if (const int copied = avcodec_parameters_to_context(context_.get(), parameters); copied < 0) {
    Fail("cannot set up the decoder", copied);
  }
  // Gives the decoder the stream's time base, so frame timestamps stay in it.
  context_->pkt_timebase = input.format()->streams[stream]->time_base;
  context_->max_pixels = limits.max_pixels;
  // 0 leaves the count to libavcodec.
  context_->thread_count = threads;
  context_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  if (const int opened = avcodec_open2(context_.get(), codec, nullptr); opened < 0) {
    Fail("cannot open the decoder", opened);
  }
}

void VideoDecoder::Send(const AVPacket* packet) {
  const int sent = avcodec_send_packet(context_.get(), packet);
  // AVERROR_EOF after the end has been sent is ignored. Invalid data, and any fault on the flush
  // (null packet), is counted and not thrown.
  if (sent < 0 && sent != AVERROR_EOF) {
    if (sent != AVERROR_INVALIDDATA && packet != nullptr) Fail("cannot decode", sent);
    ++broken_packets_;
  }
}

VideoDecoder::Received VideoDecoder::Receive(AVFrame* frame) {
  for (;;) {
    const int got = avcodec_receive_frame(context_.get(), frame);
    if (got == AVERROR(EAGAIN)) return Received::kNeedsPacket;
    if (got == AVERROR_EOF) return Received::kEnd;
    // Broken data for one frame is counted, and the loop asks for the next frame.
    if (got == AVERROR_INVALIDDATA) {
      ++broken_packets_;
      continue;
    }
    if (got < 0) Fail("cannot decode", got);
    return Received::kFrame;
  }
}

void VideoDecoder::Fail(const std::string& what, int code) const {
  throw Error(name_ + ": " + what + ": " + AvErrorText(code));
}

} // namespace kestrune::video
