// The pipeline of raw video frames between descriptors (PipeRawFrames):
// frames in the order read whichever worker finishes first, and torn input.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "errors/error.h"
#include "preview/cli/raw_pipe.h"
#include "preview_support.h"

namespace kestrune {
namespace {

using namespace preview;

using testing::TempDir;

// Hundreds of frames through four workers whose times vary from frame to
// frame (later frames often finish first), each read a row at a time and
// filtered in runs of the rows read so far, come out in the order read, each
// row filtered once. Input that ends inside a frame (after some of its rows
// were filtered) ends the output after the frame before it, with the fault.
TEST(RawPipe, WritesHundredsOfFramesInTheOrderRead) {
  const TempDir dir;
  constexpr RawSize kSize{3, 2};
  constexpr std::size_t kFrameBytes = 3 * 2 * 3;
  constexpr std::uint32_t kFrames = 400;
  std::string input;
  std::string expected;
  for (std::uint32_t index = 0; index < kFrames; ++index) {
    std::string frame(kFrameBytes, static_cast<char>(index * 31));
    std::memcpy(frame.data(), &index, sizeof index);
    input += frame;
    for (char& byte : frame) byte = static_cast<char>(byte ^ 0x5A);
    expected += frame;
  }
  const RawRowsWorker make_worker = [] {
    return [](RgbPixels frame, BandRows rows) {
      if (rows.first == 0) {
        std::uint32_t index = 0;
        std::memcpy(&index, frame.pixels, sizeof index);
        std::this_thread::sleep_for(std::chrono::microseconds(index % 7 == 0 ? 3000 : (index * 7919) % 5 * 100));
      }
      for (std::uint8_t* byte = frame.at(0, rows.first); byte != frame.at(0, rows.end); ++byte) *byte ^= 0x5A;
    };
  };
  const auto pipe = [&](const std::string& bytes) {
    testing::WriteBytes(dir / "in.rgb", bytes);
    const int in_fd = open((dir / "in.rgb").c_str(), O_RDONLY | O_CLOEXEC);
    const int out_fd = open((dir / "out.rgb").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(in_fd, 0);
    EXPECT_GE(out_fd, 0);
    std::string fault;
    try {
      EXPECT_EQ(PipeRawFrames(make_worker, kSize, 1, in_fd, out_fd, 4), kFrames);
    } catch (const Error& error) {
      fault = error.what();
    }
    close(in_fd);
    close(out_fd);
    return fault;
  };
  EXPECT_EQ(pipe(input), "");
  EXPECT_TRUE(testing::ReadBytes(dir / "out.rgb") == expected);

  constexpr std::size_t kTornAfter = 300 * kFrameBytes + 3 * 3 + 4; // a row and a bit of frame 301
  EXPECT_EQ(pipe(input.substr(0, kTornAfter)),
            "stdin: frame 301 is torn: the input ends after 13 of its 18 bytes (3x2 rgb24)");
  EXPECT_TRUE(testing::ReadBytes(dir / "out.rgb") == expected.substr(0, 300 * kFrameBytes));
}

} // namespace
} // namespace kestrune
