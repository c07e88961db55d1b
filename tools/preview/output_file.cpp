/*
 * A caller constructs an OutputFile, writes through stream(), then calls Commit; without Commit
 * the destructor discards the temporary file. Discard serves both the destructor and Commit's
 * failure path, and stream_ is nulled after closing so nothing closes it twice.
 */
#include "tools/preview/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tools/preview/image.h"

namespace kestrune::preview {

namespace {

std::atomic<unsigned> temporary_counter{0};

// The process id and a per-process counter keep names apart across processes and across outputs in
// one process.
std::string TemporaryPathFor(const std::string& path) {
  const std::filesystem::path destination(path);
  std::string name = ".";
  name += destination.filename().string();
  name += ".tmp-";
  name += std::to_string(getpid());
  name += "-";
  name += std::to_string(temporary_counter++);
  return (destination.parent_path() / name).string();
}

} // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  int fd = -1;
  do {
    temporary_path_ = TemporaryPathFor(path_);
    // O_EXCL refuses a name already taken, for instance by a stale file; the loop retries with the
    // next counter value.
    fd = open(temporary_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EEXIST);
  if (fd < 0) throw PreviewError(path_ + ": cannot create: " + std::strerror(errno));
  stream_ = fdopen(fd, "wb");
  if (stream_ == nullptr) {
    // Saved first, because close and unlink may change errno.
    const int error = errno;
    close(fd);
    unlink(temporary_path_.c_str());
    throw PreviewError(path_ + ": cannot create: " + std::strerror(error));
  }
}

OutputFile::~OutputFile() {
  if (!committed_) Discard();
}

void OutputFile::Discard() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  unlink(temporary_path_.c_str());
}

void OutputFile::Commit() {
  int error = 0;
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) error = errno != 0 ? errno : EIO;
  if (std::fclose(stream_) != 0 && error == 0) error = errno;
  stream_ = nullptr;
  if (error == 0 && std::rename(temporary_path_.c_str(), path_.c_str()) != 0) error = errno;
  if (error != 0) {
    Discard();
    throw PreviewError(path_ + ": cannot write: " + std::strerror(error));
  }
  committed_ = true;
}

} // namespace kestrune::preview
