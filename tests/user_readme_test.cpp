// The user's READMEs and the licence as the release zip carries them (built
// into packaging/ of the build folder from packaging/*.txt and LICENSE):
// UTF-8 with a byte-order mark and CRLF endings, as Windows editors expect;
// the module's declared slider and checkbox names byte for byte as the
// editor shows them; the sections a user looks for, each under its
// underlined heading; the project's version in the title and the change
// history; every file of the zip named, the Linux tool's page by the
// address it prints; and every example picture they name shipped, every
// shipped one named.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/declaration_text.h"
#include "kestrune_version.h"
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

// The text's lines without the byte-order mark and the CRLF endings.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return lines;
}

// The columns a line takes in a fixed-width editor: one per ASCII
// character, two per other character (the READMEs' Japanese text is all
// full-width).
std::size_t Columns(const std::string& line) {
  std::size_t columns = 0;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      ++columns;
    } else if (byte >= 0xC0) {
      columns += 2;
    }
  }
  return columns;
}

struct ReadmeSections {
  const char* name;
  std::vector<std::string> headings; // in the order the README has them
  std::string change_history;        // the heading the versions are listed under, newest first
};

const ReadmeSections kSections[] = {
    {"README.txt",
     {"\u540c\u68b1\u30d5\u30a1\u30a4\u30eb", "\u52d5\u4f5c\u74b0\u5883", "\u30a4\u30f3\u30b9\u30c8\u30fc\u30eb",
      "\u8a2d\u5b9a\u9805\u76ee",
      "\u5165\u308c\u308b\u524d\u306b\u8a2d\u5b9a\u3092\u8a66\u3059\uff08kestrune-page.html\uff09",
      "\u52d5\u753b\u30d5\u30a1\u30a4\u30eb\u306b\u304b\u3051\u308b",
      "\u4e0d\u5177\u5408\u306e\u5831\u544a\u30fb\u3054\u8981\u671b", "\u514d\u8cac\u4e8b\u9805",
      "\u30e9\u30a4\u30bb\u30f3\u30b9", "\u66f4\u65b0\u5c65\u6b74"},
     "\u66f4\u65b0\u5c65\u6b74"},
    {"README-en.txt",
     {"In the zip", "Requirements", "Install", "Settings", "Try settings before installing (kestrune-page.html)",
      "The same look on video", "Reporting problems", "Disclaimer", "Licence", "Change history"},
     "Change history"},
};

// Each heading is a line of its own over a line of '-' exactly as wide, the
// headings in order; the title names the project's version, and so does
// the first entry of the change history.
TEST(UserReadme, HasItsSectionsAndTheProjectsVersion) {
  for (const ReadmeSections& readme : kSections) {
    const std::vector<std::string> lines =
        Lines(ReadFile(std::filesystem::path(KESTRUNE_USER_READMES_DIR) / readme.name));
    ASSERT_GT(lines.size(), 2u) << readme.name;
    EXPECT_TRUE(lines[0].starts_with("Kestrune " KESTRUNE_VERSION " ")) << readme.name << ": " << lines[0];
    std::size_t after = 0;
    for (const std::string& heading : readme.headings) {
      std::size_t at = after;
      while (at + 1 < lines.size() && lines[at] != heading) ++at;
      ASSERT_LT(at + 1, lines.size()) << readme.name << ": no heading '" << heading << "' after line " << after + 1;
      EXPECT_EQ(lines[at + 1], std::string(Columns(heading), '-')) << readme.name << ": underline of " << heading;
      if (heading == readme.change_history) {
        ASSERT_LT(at + 2, lines.size()) << readme.name;
        EXPECT_EQ(lines[at + 2], KESTRUNE_VERSION) << readme.name << ": the newest entry of " << heading;
      }
      after = at + 2;
    }
  }
}

// LICENSE.txt is the repository's LICENSE with a byte-order mark and CRLF
// endings, and both READMEs name it.
TEST(UserReadme, ShipsTheLicenceAsWindowsText) {
  std::string expected = "\xEF\xBB\xBF";
  for (const char c : ReadFile(KESTRUNE_SOURCE_DIR "/LICENSE")) {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  const std::string shipped = ReadFile(std::filesystem::path(KESTRUNE_USER_READMES_DIR) / "LICENSE.txt");
  EXPECT_TRUE(
      shipped.starts_with("\xEF\xBB\xBF"
                          "MIT License\r\n"))
      << shipped.substr(0, 40);
  EXPECT_EQ(shipped, expected);
  for (const char* name : kReadmes) {
    const std::string text = ReadFile(std::filesystem::path(KESTRUNE_USER_READMES_DIR) / name);
    EXPECT_NE(text.find("LICENSE.txt"), std::string::npos) << name;
  }
}

// Both READMEs name every file the zip carries beside them, the page that
// tries settings before installing among them; and every address of the
// Linux tool's page they give is the one it prints, with its secret (the
// bare address answers only a refusal).
TEST(UserReadme, NamesTheZipsFilesAndTheAddressThePreviewPrints) {
  for (const char* name : kReadmes) {
    const std::string text = ReadFile(std::filesystem::path(KESTRUNE_USER_READMES_DIR) / name);
    for (const char* file : {"kestrune.auf", "kestrune-page.html", "README.txt", "README-en.txt", "LICENSE.txt"}) {
      EXPECT_NE(text.find(file), std::string::npos) << name << ": " << file;
    }
    const std::string address = "http://127.0.0.1:";
    std::size_t addresses = 0;
    for (std::size_t at = text.find(address); at != std::string::npos; at = text.find(address, at + 1)) {
      const std::size_t path = text.find_first_not_of("0123456789", at + address.size());
      EXPECT_EQ(text.substr(path, 8), "/?token=") << name << ": " << text.substr(at, 40);
      ++addresses;
    }
    EXPECT_GT(addresses, 0u) << name << ": no address of the settings page";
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
