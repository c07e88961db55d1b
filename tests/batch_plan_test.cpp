// Where a batch's pictures go (PlanBatch), and the paths of a run compared
// by the files they name (RefuseClashes).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "errors/error.h"
#include "preview/cli/batch.h"
#include "preview_support.h"

namespace kestrune {
namespace {

using namespace preview;

TEST(PlanBatch, PicksOutputFilesAndRefusesClashes) {
  testing::TempDir dir;
  const BatchPlan one = PlanBatch({"pics/a.png"}, "out.png");
  ASSERT_EQ(one.jobs.size(), 1u);
  EXPECT_EQ(one.jobs[0].output, "out.png");
  EXPECT_EQ(one.folder, "");

  const BatchPlan into_folder = PlanBatch({"pics/a.PNG"}, "out/");
  EXPECT_EQ(into_folder.folder, "out/");
  EXPECT_EQ(into_folder.jobs[0].output, "out/a.png");

  const BatchPlan existing_folder = PlanBatch({"x/photo.jpeg.png"}, dir.path().string());
  EXPECT_EQ(existing_folder.jobs[0].output, dir / "photo.jpeg.png");

  const BatchPlan many = PlanBatch({"a.png", "b/c.png"}, "out");
  EXPECT_EQ(many.folder, "out");
  EXPECT_EQ(many.jobs[1].output, "out/c.png");

  EXPECT_THROW(PlanBatch({"x/a.png", "y/a.png"}, "out"), UsageError);
}

// Paths are compared by what they name: the same file reached through a
// link, a relative path or a missing file's resolved path clash; character
// devices shared by outputs do not.
TEST(RefuseClashes, ComparesWhatThePathsName) {
  testing::TempDir dir;
  testing::WriteBytes(dir / "a.png", "");
  std::filesystem::create_symlink(dir / "a.png", dir / "link.png");
  std::filesystem::create_directory(dir / "sub");
  const std::vector<NamedPath> input = {{"input", dir / "a.png"}};
  struct Case {
    std::vector<NamedPath> outputs;
    std::string message; // empty: accepted
  };
  const Case cases[] = {
      {{{"-o", dir / "b.png"}}, ""},
      {{{"-o", dir / "sub/../a.png"}}, "-o " + dir / "sub/../a.png" + " would overwrite the input " + dir / "a.png"},
      {{{"--curves", dir / "link.png"}},
       "--curves " + dir / "link.png" + " would overwrite the input " + dir / "a.png"},
      {{{"-o", dir / "new.png"}, {"--chart", dir / "sub/../new.png"}},
       "-o " + dir / "new.png" + " and --chart " + dir / "sub/../new.png" + " name the same file"},
      {{{"-o", "/dev/null"}, {"--curves", "/dev/null"}}, ""},
      {{{"-o", "-"}, {"--table", "-"}}, "-o - and --table - name the same file"},
  };
  for (const Case& c : cases) {
    try {
      RefuseClashes(input, c.outputs);
      EXPECT_EQ(c.message, "");
    } catch (const UsageError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

} // namespace
} // namespace kestrune
