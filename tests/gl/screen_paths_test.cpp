// The two texture paths put the same pixels on the screen: every screen
// test's run on the software path and its run on the hardware path (under the
// driver stand-in) recorded the whole screen at the same checkpoints, and the
// records must be the same bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "tests/harness/harness.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> relative_files(const fs::path& dir) {
  std::set<std::string> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), dir).string());
  }
  return files;
}

TEST(ScreenPaths, HardwareAndSoftwareShowTheSamePixels) {
  const fs::path software = fs::path(LUMIVANE_SCREEN_RECORDS) / "software";
  const fs::path hardware = fs::path(LUMIVANE_SCREEN_RECORDS) / "hardware";
  // Every screen test recorded its checkpoints on the software path; the
  // real files' screens only where the reference textures are.
  const bool real_files = fs::is_directory(fs::path(LUMIVANE_SHARED_DIR) / "pvrtc");
  std::istringstream names(LUMIVANE_SCREEN_TESTS);
  for (std::string test; std::getline(names, test, ',');) {
    if (test.starts_with("PvrScreen.") && !real_files) continue;
    EXPECT_FALSE(relative_files(software / test).empty()) << test << " recorded no screen";
  }
  const std::set<std::string> files = relative_files(software);
  EXPECT_EQ(relative_files(hardware), files) << "both runs reached the same checkpoints";
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::string a = harness::read_file(software / file).value_or("");
    const std::string b = harness::read_file(hardware / file).value_or("");
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(a.size(), 854u * 480 * 3);
    size_t first = 0;
    while (first < a.size() && a[first] == b[first]) ++first;
    EXPECT_EQ(first, a.size()) << "first differing byte (pixel " << first / 3 << ")";
  }
}

}  // namespace
