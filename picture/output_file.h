// Output files that never destroy what they did not mean to replace.
//
// - "-" is standard output.
// - A device, FIFO or socket (or a link to one, or a path to the file this
//   process's standard output already is) is opened and written through: no
//   temporary file, no rename.
// - A regular file, or a path where none exists yet, is written all or
//   nothing: the bytes go to an anonymous file in the destination's folder
//   (O_TMPFILE), which is linked into place only when Commit() succeeds;
//   where the file system has no anonymous files, to a hidden
//   "<folder>/.<name>.tmp-<pid>-<n>" renamed into place. A link to a regular
//   file is followed: its target is replaced, never the link.
// - A replaced file keeps its permission bits, and its owner and group as
//   far as the process may set them (set-ID bits only with the owner or
//   group they name), given to the new file before it is linked into place;
//   while written, the new file is no more open than the old one. A file
//   this user may not write, or another user's file in a sticky folder, is
//   not replaced: Error "<path>: not replaced: <why>", before any
//   byte is written.
// - A named temporary file is removed when the output is abandoned, and, once
//   RemoveTemporaryFilesOnSignals() has been called, when SIGINT, SIGTERM or
//   SIGHUP ends the process (which then ends by that signal, status
//   128 + signal).
// - Opened with Existing::kKeep, nothing is ever replaced: a path where
//   anything exists (a link too) is refused, and a file made there while the
//   output is written stays, the output then failing at Commit().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

struct stat;

namespace kestrune::picture {

// A descriptor this process owns, closed when the object ends; -1: none.
class OwnedDescriptor {
 public:
  OwnedDescriptor() = default;
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(other.Release()) {}
  OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept;
  ~OwnedDescriptor();
  int get() const { return fd_; }
  // The descriptor, no longer owned.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

class OutputFile {
 public:
  enum class Existing { kReplace, kKeep };

  // Opens `path` as above (mode 0666 less the umask for new files). Throws
  // Error "<path>: cannot create: <reason>" when it cannot.
  explicit OutputFile(std::string path, Existing existing = Existing::kReplace);
  // Removes the temporary file unless committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::FILE* stream() { return stream_; }
  const std::string& path() const { return path_; }

  // The file being written, opened for reading through its own descriptor
  // (/proc/self/fd; never by its name), so that after Commit it is the file
  // this output wrote whatever its name holds by then. Error "<path>:
  // cannot read back: <reason>" when it cannot be opened (or the output is
  // standard output).
  OwnedDescriptor OpenForReading();

  // Flushes, closes and puts the file into place. Throws Error naming
  // the destination on any write, close or link fault (a temporary file is
  // then removed).
  void Commit();

 private:
  enum class Kind { kStandardOutput, kThrough, kAnonymous, kNamed };
  // The steps of the constructor. Each Open* sets kind_ and returns the
  // descriptor to write, or throws Error "<path>: cannot create: <reason>".
  void UseStandardOutput();
  // A device, FIFO or socket, or an open file of this process: written
  // where it is.
  int OpenThrough(bool truncate);
  // A temporary file in the destination's folder, anonymous where the file
  // system has them, else named. `existing` is the regular file it is to
  // replace (nullptr: none), refused ("<path>: not replaced: <why>") unless
  // this run may replace it.
  int OpenReplacement(const struct stat* existing);
  int OpenNamedTemporary(mode_t creation_mode);
  // stream_ over `fd`; on a fault `fd` is closed and Error thrown.
  void AttachStream(int fd);
  void Discard();
  int LinkIntoPlace(int fd);

  std::string path_;
  std::string destination_;    // path_ with its links followed
  std::string temporary_path_; // kNamed, and kAnonymous briefly while it replaces a file
  int cleanup_slot_ = -1;
  Kind kind_ = Kind::kThrough;
  std::FILE* stream_ = nullptr;
  bool committed_ = false;
  bool replacing_ = false; // a regular file was at the destination when opened
  bool keep_existing_ = false;
};

// Installs handlers for SIGINT, SIGTERM and SIGHUP (those not ignored) that
// remove every named temporary file of open OutputFiles, then end the
// process by the same signal.
void RemoveTemporaryFilesOnSignals();

// Tests set this to try the named temporary files that file systems without
// O_TMPFILE get: the environment variable KESTRUNE_PREVIEW_NAMED_TEMPORARY=1
// does the same for the tool.
void UseNamedTemporaryFiles(bool named);

// What an output path names, for telling whether two paths are the same
// file: standard output for "-"; device and inode where the file exists
// (links followed); otherwise the absolute path with its links followed.
struct FileIdentity {
  bool standard_output = false;
  bool exists = false;
  bool character_device = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string resolved;

  bool operator==(const FileIdentity& other) const;
};
FileIdentity IdentifyPath(const std::string& path);
// The same for an input path: "-" is standard input, identified by the file
// it reads (so `- -o -` names two streams, and `- -o in.png < in.png` one
// file).
FileIdentity IdentifyInputPath(const std::string& path);

} // namespace kestrune::picture
