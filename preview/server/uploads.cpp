/*
 * Receives pictures and clips sent from the page and answers every failure by throwing a Refusal.
 * Both paths start with DeclaredLength, which checks Content-Length against the upload limit
 * before any byte is read. A picture's body is reserved from the memory budget and read whole into
 * memory, then decoded in one of kDecodeSlots slots under a second reservation for what it costs
 * the page. A clip is streamed into a new file of the private folder, one clip at a time behind an
 * atomic flag.
 */
#include "preview/server/uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <new>

#include "picture/picture_io.h"
#include "preview/server/answers.h"
#include "preview/server/guarded_http.h"

namespace kestrune::preview {

using picture::PictureReader;

namespace {

constexpr char kBusyMessage[] = "busy: the page's server is reading other pictures; try again in a moment";

Refusal Busy() { return Refusal(503, "busy", {}, kBusyMessage); }

// A refusal sent without reading the request's body, which ends its
// connection.
Refusal Unread(Refusal refusal) {
  GuardedHttpServer::CloseAfterAnswer();
  return refusal;
}

// For `what` "picture" the message reads "the picture did not arrive whole".
Refusal Incomplete(const char* what) {
  return Refusal(400, "incomplete_upload", {{"what", std::string(what)}},
                 std::string("the ") + what + " did not arrive whole");
}

} // namespace

// The declared length of an upload's body, when it is within the upload
// limit; otherwise a refusal, the body unread.
std::size_t Uploads::DeclaredLength(const httplib::Request& request) const {
  std::size_t length = 0;
  const std::string declared = request.get_header_value("Content-Length");
  // from_chars takes digits only, so an empty header, a sign, spaces, trailing text such as "12x"
  // or a value too big for size_t all give 411, as does any Transfer-Encoding even beside a valid
  // length.
  const auto [end, error] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (declared.empty() || error != std::errc() || end != declared.data() + declared.size() ||
      request.has_header("Transfer-Encoding")) {
    throw Unread(Refusal(411, "length_required", {}, "a picture is sent with its length"));
  }
  // A length equal to the limit passes; the message gives the limit in whole MiB rounded down, so
  // a limit of 50 MiB plus one byte reads "50 MiB".
  if (length > upload_limit_) {
    throw Unread(Refusal(413, "upload_too_large", {{"limit", static_cast<std::int64_t>(upload_limit_)}},
                         "the file is larger than the page accepts (" + std::to_string(upload_limit_ >> 20) + " MiB)"));
  }
  return length;
}

// The body of an upload, read only when its declared length is within the
// upload limit and the memory budget (reserved in `reservation`).
std::string Uploads::ReadBody(const httplib::Request& request, const httplib::ContentReader& read_body,
                              MemoryBudget::Reservation& reservation) {
  const std::size_t length = DeclaredLength(request);
  // Assigned into the caller's object before reading, so the bytes stay held while the caller
  // decodes and are released whenever that object goes, throws included.
  reservation = budget_.TryReserve(length);
  if (!reservation) throw Unread(Busy());
  std::string body;
  body.reserve(length);
  const bool read = read_body([&](const char* data, std::size_t size) {
    // body.size() never exceeds length, so the subtraction cannot wrap; a chunk that would run
    // past the declared length stops the read.
    if (size > length - body.size()) return false;
    body.append(data, size);
    return true;
  });
  if (!read || body.size() != length) throw Unread(Incomplete("picture"));
  return body;
}

ArrivedPicture Uploads::ReceivePicture(const httplib::Request& request, const httplib::ContentReader& read_body,
                                       const std::string& name, const picture::DecodeLimits& limits) {
  MemoryBudget::Reservation body_reservation;
  std::string body = ReadBody(request, read_body, body_reservation);
  // fetch_add returns the count before this call: with 2 slots, callers seeing 0 and 1 go on, and
  // a third seeing 2 takes back its increment. The body is already read, so this refusal is not
  // marked to close the connection.
  if (decoding_.fetch_add(1) >= kDecodeSlots) {
    decoding_.fetch_sub(1);
    throw Busy();
  }
  ArrivedPicture arrived;
  // The deleter runs when the last copy of `slot` goes, even with a null pointer, so the slot
  // comes back whether `arrived` is handed on or destroyed by a throw below.
  arrived.slot = std::shared_ptr<void>(nullptr, [this](void*) { decoding_.fetch_sub(1); });
  try {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
    PictureReader reader({bytes, body.size()}, name, limits);
    // Computed in size_t: 4000 x 3000 gives 12,000,000 pixels.
    const std::size_t pixels = static_cast<std::size_t>(reader.width()) * static_cast<std::size_t>(reader.height());
    // Above max_pixels a picture would not fit even in an empty budget, so it gets 413 rather than
    // busy.
    if (pixels > max_pixels()) {
      throw Refusal(413, "too_large_for_page",
                    {{"name", name},
                     {"width", reader.width()},
                     {"height", reader.height()},
                     {"limit", static_cast<std::int64_t>(max_pixels())}},
                    name + ": " + std::to_string(reader.width()) + "x" + std::to_string(reader.height()) +
                        " is more than the page opens (at most " + std::to_string(max_pixels()) +
                        " pixels); the command line filters it");
    }
    // Held alongside the body's reservation, which is given back only when this function returns.
    arrived.reservation = budget_.TryReserve(pixels * kPageBytesPerPixel);
    if (!arrived.reservation) throw Busy();
    arrived.image = reader.ReadPixels();
  } catch (const Refusal&) {
    throw;
  } catch (const Error& error) {
    throw Refusal::Of(400, error);
  } catch (const std::bad_alloc&) {
    throw Refusal(400, "out_of_memory", {{"name", name}}, name + ": not enough memory for this picture");
  }
  return arrived;
}

std::shared_ptr<TemporaryFile> Uploads::ReceiveClip(const httplib::Request& request,
                                                    const httplib::ContentReader& read_body, const std::string& name) {
  // Checked before the flag is taken, so an oversized clip never blocks another.
  const std::size_t length = DeclaredLength(request);
  if (clip_arriving_.exchange(true)) throw Unread(Busy());
  // Clears the flag on every way out of this function, throws included.
  struct Arrived {
    std::atomic<bool>& flag;
    ~Arrived() { flag = false; }
  } arrived{clip_arriving_};
  const std::string extension = std::filesystem::path(name).extension().string();
  // extension() keeps the dot and only the last one: "a.tar.gz" gives ".gz"; anything longer than
  // 8 bytes or with other characters is dropped.
  const bool plain = extension.size() <= 8 && std::all_of(extension.begin(), extension.end(),
                                                          [](unsigned char c) { return c == '.' || std::isalnum(c); });
  std::shared_ptr<TemporaryFile> file;
  try {
    // Touched only while the flag is held, so the names clip-1, clip-2 and so on do not repeat.
    file = std::make_shared<TemporaryFile>(private_folder_.path() + "/clip-" + std::to_string(++clips_sent_) +
                                           (plain ? extension : std::string()));
  } catch (const Error& error) {
    throw Refusal::Of(400, error);
  }
  // O_EXCL refuses a file that is already there; 0600 limits it to the owner.
  const int fd = ::open(file->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw Refusal(400, "cannot_keep", {{"name", name}}, name + ": cannot keep it in the private folder");
  }
  std::size_t received = 0;
  bool written = true;
  const bool read = read_body([&](const char* data, std::size_t size) {
    if (size > length - received) return false;
    // write may take fewer bytes than asked, so it loops; a result of 0 or less sets `written`
    // false, and the callback's false then stops the read.
    for (std::size_t at = 0; at < size && written;) {
      const ssize_t put = ::write(fd, data + at, size - at);
      written = put > 0;
      if (written) at += static_cast<std::size_t>(put);
    }
    received += size;
    return written;
  });
  // A failed close counts as a failed write.
  written = ::close(fd) == 0 && written;
  if (!read || received != length) throw Unread(Incomplete("clip"));
  if (!written) throw Refusal(507, "no_room", {{"name", name}}, name + ": no room to keep it in the private folder");
  return file;
}

} // namespace kestrune::preview
