// The user's READMEs as the release zip carries them (built into
// packaging/ of the build folder from packaging/*.txt): UTF-8 with a
// byte-order mark and CRLF endings, as Windows editors expect; the module's
// declared slider and checkbox names byte for byte as the editor shows them;
// and every example picture they name shipped, every shipped one named.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "host/declaration_text.h"
#include "module/declaration.h"

namespace kestrune {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const int extra = byte < 0x80                   ? 0
                      : byte >= 0xC2 && byte < 0xE0 ? 1
                      : byte >= 0xE0 && byte < 0xF0 ? 2
                      : byte >= 0xF0 && byte < 0xF5 ? 3
                                                    : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0)) return false;
    std::uint32_t code = byte & (0x7Fu >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (code < least[extra] || (code >= 0xD800 && code < 0xE000) || code > 0x10FFFF) return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

const char* const kReadmes[] = {"README.txt", "README-en.txt"};

TEST(UserReadme, IsUtf8WithAByteOrderMarkAndCrlfEndings) {
  for (const char* name : kReadmes) {
    const std::string text = ReadFile(std::filesystem::path(KESTRUNE_USER_READMES_DIR) / name);
    ASSERT_GT(text.size(), 3u) << name;
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF") << name;
    EXPECT_TRUE(IsUtf8(text)) << name;
    EXPECT_EQ(text.find("\xEF\xBB\xBF", 3), std::string::npos) << name << ": a second byte-order mark";
    std::size_t lines = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << name << ": a bare LF at byte " << i;
        ++lines;
      } else if (text[i] == '\r') {
        EXPECT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << name << ": a bare CR at byte " << i;
      }
    }
    EXPECT_GT(lines, 20u) << name;
    EXPECT_TRUE(text.ends_with("\r\n")) << name;
  }
}

TEST(UserReadme, NamesEverySliderAndTheCheckboxAsDeclared) {
  const FilterTable& declaration = *GetFilterTable();
  for (const char* name : kReadmes) {
    const std::string text = ReadFile(std::filesystem::path(KESTRUNE_USER_READMES_DIR) / name);
    for (int i = 0; i < declaration.slider_count; ++i) {
      EXPECT_NE(text.find(SliderName(declaration, i)), std::string::npos) << name << ": " << SliderName(declaration, i);
    }
    EXPECT_NE(text.find(CheckboxLabel(declaration)), std::string::npos) << name << ": " << CheckboxLabel(declaration);
  }
}

// images\NAME.png in the text, against packaging/images/.
TEST(UserReadme, ShowsEveryShippedPictureAndNoOther) {
  std::set<std::string> shipped;
  for (const auto& entry : std::filesystem::directory_iterator(KESTRUNE_SOURCE_DIR "/packaging/images")) {
    shipped.insert(entry.path().filename().string());
  }
  for (const char* name : kReadmes) {
    const std::string text = ReadFile(std::filesystem::path(KESTRUNE_USER_READMES_DIR) / name);
    std::set<std::string> named;
    const std::string prefix = "images\\";
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
      const std::size_t end = text.find(".png", at);
      if (end == std::string::npos || text.find_first_of(" \r", at) < end) continue;
      named.insert(text.substr(at + prefix.size(), end + 4 - at - prefix.size()));
    }
    EXPECT_EQ(named, shipped) << name;
  }
}

} // namespace
} // namespace kestrune
