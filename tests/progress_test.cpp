// The progress bar of kestrune-preview's batches and videos.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "preview/cli/progress.h"

namespace kestrune {
namespace {

using preview::Progress;

TEST(Progress, DrawsOnlyWhenEnabledAndClearsItsLine) {
  for (bool enabled : {false, true}) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
      // Progress lives only in this block, so its final writes, including the closing "\r\033[K"
      // checked below, reach the file before it is read back.
      Progress progress(2, out, enabled, std::chrono::milliseconds(0));
      progress.Advance();
      progress.Print("a.png: not a PNG file");
      progress.Advance();
    }
    // Rewinds so that fread starts at the first byte written.
    std::rewind(out);
    std::string text(4096, '\0');
    // Shrinks the buffer to the bytes actually read.
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    if (!enabled) {
      // When disabled, no bar or escapes appear; only the message and its newline.
      EXPECT_EQ(text, "a.png: not a PNG file\n");
    } else {
      // One of two steps fills 15 of the 30 cells.
      EXPECT_NE(text.find("[###############---------------] 1/2"), std::string::npos) << text;
      // A message first returns to the line's start and erases the bar.
      EXPECT_NE(text.find("\r\033[Ka.png: not a PNG file\n"), std::string::npos) << text;
      EXPECT_NE(text.find("[##############################] 2/2"), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with("\r\033[K")) << text;
    }
  }
}

} // namespace
} // namespace kestrune
