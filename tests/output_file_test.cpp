// Output files written all or nothing: through an anonymous temporary file,
// or a named one as on file systems without anonymous files; devices and
// FIFOs written through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "picture/output_file.h"
#include "picture/png_io.h"
#include "preview_support.h"

namespace kestrune {

using picture::OutputFile;
using picture::UseNamedTemporaryFiles;
using picture::WritePng;
namespace {

using testing::TempDir;

// The kinds of temporary file a new or replaced file is written to before
// it is put into place.
enum class Temporary { kAnonymous, kNamed };
const char* NameOf(Temporary temporary) { return temporary == Temporary::kNamed ? "Named" : "Anonymous"; }
void PrintTo(Temporary temporary, std::ostream* os) { *os << NameOf(temporary); }

// Each test runs with each kind of temporary file, in a fresh folder.
class OutputFileTest : public ::testing::TestWithParam<Temporary> {
 protected:
  void SetUp() override { UseNamedTemporaryFiles(named()); }
  void TearDown() override { UseNamedTemporaryFiles(false); }
  bool named() const { return GetParam() == Temporary::kNamed; }

  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Temporaries, OutputFileTest, ::testing::Values(Temporary::kAnonymous, Temporary::kNamed),
                         [](const ::testing::TestParamInfo<Temporary>& param_info) {
                           return std::string(NameOf(param_info.param));
                         });

TEST_P(OutputFileTest, AppearsOnlyWhenCommitted) {
  {
    OutputFile abandoned(dir_ / "abandoned.bin");
    std::fputs("partial", abandoned.stream());
    EXPECT_EQ(dir_.Entries().size(), named() ? 1u : 0u); // the temporary file, hidden, when it has a name
    EXPECT_EQ(dir_.Entries().count("abandoned.bin"), 0u);
  }
  EXPECT_TRUE(dir_.Entries().empty());

  testing::WriteBytes(dir_ / "kept.bin", "old");
  OutputFile replacing(dir_ / "kept.bin");
  std::fputs("new", replacing.stream());
  EXPECT_EQ(testing::ReadBytes(dir_ / "kept.bin"), "old");
  replacing.Commit();
  EXPECT_EQ(testing::ReadBytes(dir_ / "kept.bin"), "new");
  OutputFile fresh(dir_ / "fresh.bin");
  std::fputs("fresh", fresh.stream());
  fresh.Commit();
  EXPECT_EQ(testing::ReadBytes(dir_ / "fresh.bin"), "fresh");
  EXPECT_EQ(dir_.Entries(), (std::set<std::string>{"fresh.bin", "kept.bin"}));
}

// Existing::kKeep: a path where anything exists (a file, a dangling link)
// is refused before a byte is written, a file made at the path while the
// output is written stays as it is and the output fails at Commit, leaving
// no temporary file; a path that stays free gets the output.
TEST_P(OutputFileTest, KeepingExistingFilesReplacesNothing) {
  testing::WriteBytes(dir_ / "there.bin", "there");
  std::filesystem::create_symlink(dir_ / "nowhere.bin", dir_ / "link.bin");
  for (const char* name : {"there.bin", "link.bin"}) {
    EXPECT_THROW(OutputFile(dir_ / name, OutputFile::Existing::kKeep), Error) << name;
  }
  {
    OutputFile late(dir_ / "late.bin", OutputFile::Existing::kKeep);
    std::fputs("output", late.stream());
    testing::WriteBytes(dir_ / "late.bin", "made meanwhile");
    EXPECT_THROW(late.Commit(), Error);
  }
  EXPECT_EQ(testing::ReadBytes(dir_ / "late.bin"), "made meanwhile");
  OutputFile fresh(dir_ / "fresh.bin", OutputFile::Existing::kKeep);
  std::fputs("fresh", fresh.stream());
  fresh.Commit();
  EXPECT_EQ(testing::ReadBytes(dir_ / "fresh.bin"), "fresh");
  EXPECT_EQ(dir_.Entries(), (std::set<std::string>{"fresh.bin", "late.bin", "link.bin", "there.bin"}));
}

// The file read back through OpenForReading, taken before Commit, is the
// one this output wrote, all of it, whatever its name holds afterwards: a
// link to another file, or another file renamed over it.
TEST_P(OutputFileTest, ReadsBackTheFileItWroteWhateverItsNameHoldsLater) {
  testing::WriteBytes(dir_ / "secret.txt", "another file");
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> replacements = {
      {"a link",
       [&](const std::filesystem::path& path) {
         std::filesystem::remove(path);
         std::filesystem::create_symlink(dir_ / "secret.txt", path);
       }},
      {"another file",
       [&](const std::filesystem::path& path) {
         testing::WriteBytes(dir_ / "other.tmp", "another file");
         std::filesystem::rename(dir_ / "other.tmp", path);
       }},
  };
  for (const auto& [what, replace] : replacements) {
    const std::filesystem::path path = dir_ / ("out-" + std::to_string(what.size()) + ".bin");
    OutputFile output(path, OutputFile::Existing::kKeep);
    std::fputs("the output's own bytes", output.stream());
    const picture::OwnedDescriptor read_back = output.OpenForReading();
    output.Commit();
    replace(path);
    std::string bytes(64, '\0');
    const ssize_t got = ::pread(read_back.get(), bytes.data(), bytes.size(), 0);
    ASSERT_GE(got, 0) << what;
    bytes.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(bytes, "the output's own bytes") << what;
  }
}

// A replaced file keeps its permission bits, set-ID bits included when its
// owner is kept, and (where the run may set them: as root) its owner and
// group; while written, the new file is no more open than the old one.
TEST_P(OutputFileTest, AReplacedFileKeepsItsModeAndOwner) {
  const bool root = geteuid() == 0;
  const uid_t other_user = root ? 65534 : geteuid();
  const gid_t other_group = root ? 65534 : getegid();
  for (const mode_t mode : {0600u, 0640u, 0604u, 0755u, 02750u, 04700u}) {
    SCOPED_TRACE("mode 0" + std::to_string(mode));
    const TempDir dir;
    const std::string path = dir / "kept.bin";
    testing::WriteBytes(path, "old");
    ASSERT_EQ(chown(path.c_str(), other_user, other_group), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    OutputFile replacing(path);
    struct stat written {};
    ASSERT_EQ(fstat(fileno(replacing.stream()), &written), 0);
    EXPECT_EQ(written.st_mode & 0077 & ~mode, 0u) << "readable by more while written";
    std::fputs("new", replacing.stream());
    replacing.Commit();
    struct stat replaced {};
    ASSERT_EQ(stat(path.c_str(), &replaced), 0);
    EXPECT_EQ(testing::ReadBytes(path), "new");
    EXPECT_EQ(replaced.st_mode & 07777, mode);
    EXPECT_EQ(replaced.st_uid, other_user);
    EXPECT_EQ(replaced.st_gid, other_group);
  }
}

// A fault after the output was opened (here the destination became a
// folder, so neither link nor rename can put the file there) is reported
// naming the path, and leaves no temporary file and the folder as it was.
TEST_P(OutputFileTest, AFaultAtCommitLeavesNothingBehind) {
  testing::WriteBytes(dir_ / "out.png", "old");
  OutputFile output(dir_ / "out.png");
  std::fputs("new", output.stream());
  std::filesystem::remove(dir_ / "out.png");
  std::filesystem::create_directories(dir_ / "out.png/inside");
  try {
    output.Commit();
    ADD_FAILURE() << "committed";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), dir_ / "out.png" + ": cannot write: Is a directory");
  }
  EXPECT_EQ(dir_.Entries(), (std::set<std::string>{"out.png"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "out.png/inside"));
}

TEST_P(OutputFileTest, RefusesAFolderThatDoesNotExist) {
  try {
    WritePng(dir_ / "no/such/folder/out.png", testing::SmallChart());
    ADD_FAILURE() << "written";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()),
              dir_ / "no/such/folder/out.png" + ": cannot create: No such file or directory");
  }
  EXPECT_TRUE(dir_.Entries().empty());
}

// A FIFO (and a link to one) is opened and written, never replaced: no
// temporary file of either kind.
TEST(OutputFile, WritesThroughAFifo) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("fifo", dir / "fifo_link");
  for (const std::string name : {"fifo", "fifo_link"}) {
    std::string received;
    std::thread reader([&] {
      const int fd = open((dir / "fifo").c_str(), O_RDONLY);
      char buffer[64];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
      close(fd);
    });
    OutputFile output(dir / name);
    std::fputs("through", output.stream());
    output.Commit();
    reader.join();
    EXPECT_EQ(received, "through") << name;
  }
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "fifo_link"));
  EXPECT_EQ(dir.Entries(), (std::set<std::string>{"fifo", "fifo_link"}));
}

} // namespace
} // namespace kestrune
