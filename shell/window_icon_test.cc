/*
 * Checks the built-in window icons by size and by sampling the alpha of a few pixels, and checks
 * that the icns bundle wraps the same PNG byte for byte. The bundle files are read from
 * BRINDLEX_ICON_DIR at run time.
 */
#include "shell/window_icon.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brindlex::shell {
namespace {

// A file that cannot be opened gives an empty string, which the size check on the icns text
// catches.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t BigEndian32(std::string_view bytes) {
  uint32_t v = 0;
  // The cast stops bytes from 0x80 up from being sign-extended into the higher bits. Bytes 00 00
  // 01 10 give 272.
  for (char c : bytes.substr(0, 4)) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

TEST(WindowIcon, IsTheBundlePngAsRawRgba) {
  const framework::WindowIcon& icon = default_window_icon();
  EXPECT_EQ(icon.width, 512);
  EXPECT_EQ(icon.height, 512);
  ASSERT_EQ(icon.rgba.size(), 1048576u);
  // The mark is a rounded square: transparent in the corner, opaque inside.
  auto alpha = [&](int x, int y) { return static_cast<unsigned char>(icon.rgba[(y * 512 + x) * 4 + 3]); };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(511, 511), 0);
  EXPECT_EQ(alpha(256, 40), 255);
}

TEST(WindowIcon, ListHoldsEverySizeSmallestFirstEndingWithTheIcon) {
  const std::vector<framework::WindowIcon>& icons = default_window_icons();
  const int sides[] = {16, 24, 32, 48, 64, 128, 256, 512};
  ASSERT_EQ(icons.size(), std::size(sides));
  for (size_t i = 0; i < icons.size(); ++i) {
    const framework::WindowIcon& icon = icons[i];
    EXPECT_EQ(icon.width, sides[i]);
    EXPECT_EQ(icon.height, sides[i]);
    ASSERT_EQ(icon.rgba.size(), static_cast<size_t>(sides[i] * sides[i] * 4)) << sides[i];
    // Scaled, the mark keeps its shape: a transparent corner, an opaque middle.
    auto alpha = [&](int x, int y) { return static_cast<unsigned char>(icon.rgba[(y * icon.width + x) * 4 + 3]); };
    EXPECT_EQ(alpha(0, 0), 0) << sides[i];
    // Allows a little rounding from the scaling instead of demanding 255.
    EXPECT_GE(alpha(icon.width / 2, icon.height / 2), 250) << sides[i];
  }
  // Equal pointers: the last entry shares the static pixels and holds no copy.
  EXPECT_EQ(icons.back().rgba.data(), default_window_icon().rgba.data());
}

TEST(WindowIcon, BundleIconHoldsThePngAsItsLargeImage) {
  const std::string png = ReadFile(BRINDLEX_ICON_DIR "/icon.png");
  const std::string icns = ReadFile(BRINDLEX_ICON_DIR "/icon.icns");
  ASSERT_GE(icns.size(), 16u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  // The length in the file header covers the whole file, its own 8 bytes included.
  EXPECT_EQ(BigEndian32(std::string_view(icns).substr(4)), icns.size());
  EXPECT_EQ(icns.substr(8, 4), "ic09");  // 512 x 512 PNG element
  // The element length also counts its 8-byte header, so the PNG starts at byte 16 and nothing
  // follows it.
  EXPECT_EQ(BigEndian32(std::string_view(icns).substr(12)), png.size() + 8);
  EXPECT_EQ(icns.substr(16), png);
}

}  // namespace
}  // namespace brindlex::shell
