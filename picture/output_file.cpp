#include "picture/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "errors/error.h"
#include "picture/image.h"

namespace kestrune::picture {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> temporary_counter{0};
std::atomic<bool> force_named{std::getenv("KESTRUNE_PREVIEW_NAMED_TEMPORARY") != nullptr};

// Named temporary files a signal handler must remove: fixed slots, so that
// the handler only reads memory that stays put and calls unlink. A slot is
// claimed (state 1), filled, then published (state 2); the handler removes
// the published ones.
struct CleanupSlot {
  std::atomic<int> state{0};
  char path[PATH_MAX];
};
constexpr int kCleanupSlots = 1024;
CleanupSlot cleanup_slots[kCleanupSlots];

int RegisterForCleanup(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kCleanupSlots; ++i) {
    int free = 0;
    if (!cleanup_slots[i].state.compare_exchange_strong(free, 1)) continue;
    std::memcpy(cleanup_slots[i].path, path.c_str(), path.size() + 1);
    cleanup_slots[i].state.store(2);
    return i;
  }
  return -1; // more temporary files than slots at once: this one is removed by its owner only
}

void Unregister(int& slot) {
  if (slot >= 0) cleanup_slots[slot].state.store(0);
  slot = -1;
}

// A signal ends the process while other threads run on: a thread could make
// a temporary file after the handler looked. So files are made inside a
// CreationGuard, with the cleanup signals blocked on that thread and counted
// in `creating`; the handler sets `dying`, waits for the creations under way
// to end (each is one open or link call), and only then removes what is
// listed. A creation that starts after `dying` never happens: its thread
// waits for the end.
std::atomic<bool> dying{false};
std::atomic<int> creating{0};

class CreationGuard {
 public:
  CreationGuard() {
    sigset_t cleanup_signals;
    sigemptyset(&cleanup_signals);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&cleanup_signals, signal_number);
    pthread_sigmask(SIG_BLOCK, &cleanup_signals, &previous_);
    ++creating;
    if (dying) {
      --creating;
      for (;;) pause();
    }
  }
  ~CreationGuard() {
    --creating;
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  CreationGuard(const CreationGuard&) = delete;
  CreationGuard& operator=(const CreationGuard&) = delete;

 private:
  sigset_t previous_;
};

extern "C" void RemoveTemporariesAndDie(int signal_number) {
  dying = true;
  for (long spins = 0; creating.load() > 0 && spins < 100000000; ++spins) {
  }
  for (CleanupSlot& slot : cleanup_slots) {
    if (slot.state.load() == 2) unlink(slot.path);
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Follows `path` through symbolic links (at most 40, as the kernel does) to
// the file it names, which need not exist.
std::string FollowLinks(const std::string& path) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) break;
    std::error_code error;
    const fs::path target = fs::read_symlink(current, error);
    if (error) break;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current.string();
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when `status` is the file this process's standard output already is.
bool IsStandardOutput(const struct stat& status) {
  struct stat out_status {};
  return fstat(STDOUT_FILENO, &out_status) == 0 && SameFile(status, out_status);
}

Error CannotCreate(const std::string& path, int error) {
  return Error(path + ": cannot create: " + std::strerror(error));
}

// A link that passes through /proc (/dev/stdout, /dev/fd/N) names an open
// file of this process: it is written through, whatever it is.
bool PassesThroughProc(const std::string& path) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    if (current.string().starts_with("/proc/")) return true;
    std::error_code error;
    const fs::path target = fs::read_symlink(current, error);
    if (error) return false;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return false;
}

std::string TemporaryPathFor(const std::string& destination) {
  const fs::path path(destination);
  std::string name = ".";
  name += path.filename().string();
  name += ".tmp-";
  name += std::to_string(getpid());
  name += "-";
  name += std::to_string(temporary_counter++);
  return (path.parent_path() / name).string();
}

std::string FolderOf(const std::string& destination) {
  const fs::path folder = fs::path(destination).parent_path();
  return folder.empty() ? "." : folder.string();
}

// Why the regular file `existing` at `destination` is not this run's to
// replace, or "" when it is: a file this user may not write (the kernel's
// own check, as open() would make it), or another user's file in a sticky
// folder (/tmp), where only its owner may remove it.
std::string WhyNotReplaceable(const std::string& destination, const struct stat& existing) {
  if (faccessat(AT_FDCWD, destination.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::string("not replaced: this user may not write it (") + std::strerror(errno) + ")";
  }
  struct stat folder {};
  const uid_t user = geteuid();
  if (stat(FolderOf(destination).c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 && user != 0 &&
      existing.st_uid != user && folder.st_uid != user) {
    return "not replaced: another user's file in a sticky folder";
  }
  return "";
}

// Gives the file `fd` the owner, group and permission bits of `replaced`:
// the owner and group as far as this process may set them, the set-user-ID
// and set-group-ID bits only where the owner or group they refer to is
// kept. Returns 0 or the errno of fchmod's fault.
int KeepOwnerAndMode(int fd, const struct stat& replaced) {
  if (fchown(fd, replaced.st_uid, replaced.st_gid) != 0) {
    [[maybe_unused]] const int group_only = fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
  }
  struct stat now {};
  if (fstat(fd, &now) != 0) return errno;
  mode_t mode = replaced.st_mode & 07777;
  if (now.st_uid != replaced.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
  if (now.st_gid != replaced.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
  return fchmod(fd, mode) == 0 ? 0 : errno;
}

// Renames `from` to `to` unless something exists at `to` (EEXIST); where
// the file system cannot rename so, links `to` and removes `from`. Returns
// 0 or the errno of the fault.
int MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  unlink(from.c_str());
  return 0;
}

} // namespace

void UseNamedTemporaryFiles(bool named) { force_named = named; }

void RemoveTemporaryFilesOnSignals() {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = &RemoveTemporariesAndDie;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigaction(signal_number, &action, nullptr);
  }
}

OutputFile::OutputFile(std::string path, Existing existing)
    : path_(std::move(path)), keep_existing_(existing == Existing::kKeep) {
  struct stat any {};
  if (keep_existing_ && (path_ == "-" || lstat(path_.c_str(), &any) == 0)) {
    throw Error(path_ + ": not replaced: it exists");
  }
  if (path_ == "-") {
    UseStandardOutput();
    return;
  }
  destination_ = FollowLinks(path_);
  struct stat status {};
  const bool exists = stat(destination_.c_str(), &status) == 0;
  if (exists && IsStandardOutput(status)) {
    UseStandardOutput();
    return;
  }
  if (exists && S_ISDIR(status.st_mode)) throw CannotCreate(path_, EISDIR);
  if ((exists && !S_ISREG(status.st_mode)) || PassesThroughProc(path_)) {
    AttachStream(OpenThrough(S_ISREG(status.st_mode)));
  } else {
    AttachStream(OpenReplacement(exists ? &status : nullptr));
  }
}

void OutputFile::UseStandardOutput() {
  kind_ = Kind::kStandardOutput;
  stream_ = stdout;
}

int OutputFile::OpenThrough(bool truncate) {
  kind_ = Kind::kThrough;
  const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
  if (fd < 0) throw CannotCreate(path_, errno);
  return fd;
}

int OutputFile::OpenReplacement(const struct stat* existing) {
  if (existing != nullptr) {
    const std::string refused = WhyNotReplaceable(destination_, *existing);
    if (!refused.empty()) throw Error(path_ + ": " + refused);
    replacing_ = true;
  }
  // A replacement is no more open than the file it replaces while it is
  // written; Commit() gives it that file's mode.
  const mode_t creation_mode = existing != nullptr ? (existing->st_mode & 0666) : 0666;
  if (!force_named) {
    const int fd = open(FolderOf(destination_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, creation_mode);
    if (fd >= 0) {
      kind_ = Kind::kAnonymous;
      return fd;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw CannotCreate(path_, errno);
  }
  return OpenNamedTemporary(creation_mode);
}

int OutputFile::OpenNamedTemporary(mode_t creation_mode) {
  kind_ = Kind::kNamed;
  // Registered before it exists, so that no signal finds it unlisted.
  for (;;) {
    temporary_path_ = TemporaryPathFor(destination_);
    const CreationGuard guard;
    cleanup_slot_ = RegisterForCleanup(temporary_path_);
    const int fd = open(temporary_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, creation_mode);
    if (fd >= 0) return fd;
    const int error = errno;
    Unregister(cleanup_slot_);
    temporary_path_.clear();
    if (error != EEXIST) throw CannotCreate(path_, error);
  }
}

void OutputFile::AttachStream(int fd) {
  stream_ = fdopen(fd, "wb");
  if (stream_ == nullptr) {
    const int error = errno;
    close(fd);
    Discard();
    throw CannotCreate(path_, error);
  }
}

OutputFile::~OutputFile() {
  if (!committed_) Discard();
}

void OutputFile::Discard() {
  if (stream_ != nullptr && kind_ != Kind::kStandardOutput) std::fclose(stream_);
  stream_ = nullptr;
  if (!temporary_path_.empty()) unlink(temporary_path_.c_str());
  temporary_path_.clear();
  Unregister(cleanup_slot_);
}

// Links the anonymous file into place: straight to the destination when
// nothing is there, else to a hidden name renamed over the destination.
// Returns 0 or the errno of the fault.
int OutputFile::LinkIntoPlace(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, destination_.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != EEXIST || keep_existing_) return errno;
  for (;;) {
    temporary_path_ = TemporaryPathFor(destination_);
    const CreationGuard guard;
    cleanup_slot_ = RegisterForCleanup(temporary_path_);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary_path_.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    const int error = errno;
    Unregister(cleanup_slot_);
    temporary_path_.clear();
    if (error != EEXIST) return error;
  }
  return std::rename(temporary_path_.c_str(), destination_.c_str()) == 0 ? 0 : errno;
}

OwnedDescriptor& OwnedDescriptor::operator=(OwnedDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

OwnedDescriptor::~OwnedDescriptor() {
  if (fd_ >= 0) close(fd_);
}

OwnedDescriptor OutputFile::OpenForReading() {
  if (stream_ == nullptr || kind_ == Kind::kStandardOutput) throw Error(path_ + ": cannot read back: not a file");
  const std::string self = "/proc/self/fd/" + std::to_string(fileno(stream_));
  const int fd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(path_ + ": cannot read back: " + std::strerror(errno));
  return OwnedDescriptor(fd);
}

void OutputFile::Commit() {
  int error = 0;
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) error = errno != 0 ? errno : EIO;
  if (kind_ == Kind::kStandardOutput) {
    stream_ = nullptr;
  } else {
    struct stat replaced {};
    if (error == 0 && replacing_ && stat(destination_.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
      error = KeepOwnerAndMode(fileno(stream_), replaced);
    }
    if (error == 0 && kind_ == Kind::kAnonymous) {
      error = LinkIntoPlace(fileno(stream_));
    }
    if (std::fclose(stream_) != 0 && error == 0) error = errno;
    stream_ = nullptr;
    if (error == 0 && kind_ == Kind::kNamed) {
      if (keep_existing_) {
        error = MoveWithoutReplacing(temporary_path_, destination_);
      } else if (std::rename(temporary_path_.c_str(), destination_.c_str()) != 0) {
        error = errno;
      }
    }
  }
  if (error != 0) {
    Discard();
    throw Error(path_ + ": cannot write: " + std::strerror(error));
  }
  Unregister(cleanup_slot_);
  temporary_path_.clear();
  committed_ = true;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  if (standard_output || other.standard_output) return standard_output == other.standard_output;
  if (exists != other.exists) return false;
  return exists ? device == other.device && inode == other.inode : resolved == other.resolved;
}

FileIdentity IdentifyPath(const std::string& path) {
  FileIdentity identity;
  if (path == "-") {
    identity.standard_output = true;
    return identity;
  }
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    identity.exists = true;
    identity.character_device = S_ISCHR(status.st_mode);
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    return identity;
  }
  std::error_code error;
  identity.resolved = fs::weakly_canonical(fs::absolute(FollowLinks(path), error), error).lexically_normal().string();
  return identity;
}

FileIdentity IdentifyInputPath(const std::string& path) {
  if (path != "-") return IdentifyPath(path);
  FileIdentity identity;
  struct stat status {};
  if (fstat(STDIN_FILENO, &status) == 0) {
    identity.exists = true;
    identity.character_device = S_ISCHR(status.st_mode);
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
  } else {
    identity.resolved = "standard input";
  }
  return identity;
}

} // namespace kestrune::picture
