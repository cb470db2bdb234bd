/*
 * Checks that mime_from_path takes the type from the last path component's extension, whatever its
 * letter case, and otherwise answers application/octet-stream.
 */
#include "server/utils/mime.hpp"

#include <gtest/gtest.h>

using fontdock::utils::mime_from_path;

TEST(MimeFromPath, ByExtensionOfTheLastComponent) {
  struct Case {
    const char* path;
    const char* type;
  };
  // A leading dot starts no extension, so "/a/.ttf" is plain bytes, and the dot in a folder's
  // name, as in "/a.ttf/..", does not count.
  const Case cases[] = {
      {"/a/A.ttf", "font/ttf"},
      {"/a/A.TTF", "font/ttf"},
      {"/a/A.otf", "application/font-sfnt"},
      {"/a/A.ttc", "font/collection"},
      {"/a/A.woff", "application/font-woff"},
      {"/a/A.Woff2", "font/woff2"},
      {"/a/A.eot", "application/vnd.ms-fontobject"},
      {"/pathSvg/x.svg", "image/svg+xml"},
      {"/cacheFonts/5f0c6a4e-7c1b-4b43-9d55-3d0d3a0e2b7a", "application/octet-stream"},
      {"/a/.ttf", "application/octet-stream"},
      {"/a/A.unknownext", "application/octet-stream"},
      {"/a/A.", "application/octet-stream"},
      {"/a.ttf/..", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_from_path(c.path), c.type) << c.path;
}
