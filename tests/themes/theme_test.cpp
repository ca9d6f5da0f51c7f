// Reading the theme selection and resolving it to a style and picture paths,
// on a private root directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "fixtures.h"
#include "themes/theme.h"

namespace {

using namespace std::string_literals;

// One row of the table below: what the configuration file holds and the key theme_read_selection
// must return for it. Both texts are std::string and not C strings, because one row has a NUL byte
// in the middle.
struct SelectionCase {
  // Becomes the last part of the test's name, so it must be unique and hold nothing but letters,
  // digits and underscores.
  const char* name;
  bool write;            // false: no configuration file at all
  std::string content;   // file content
  std::string key;       // expected theme key
};

class ThemeSelection : public testing::TestWithParam<SelectionCase> {
 protected:
  // GoogleTest builds a new fixture object for each row, so a configuration written for one row is
  // not seen by the next.
  fixtures::ScopedSysroot root;
};

TEST_P(ThemeSelection, FirstLineBecomesTheKey) {
  if (GetParam().write) root.write_conf(GetParam().content);
  // The themes directory exists in each row, so Missing tests an absent file and not an absent
  // directory.
  fixtures::make_dirs(root.themes());
  EXPECT_EQ(theme_read_selection(), GetParam().key);
}

// Far beyond PATH_MAX (4096 on Linux): a reader that cut the line at a fixed buffer size would
// return a shorter key and fail VeryLongLine.
const std::string long_name(100000, 'q');

// The key is the first line without its newline, plus a slash, with nothing trimmed or folded: "
// custom " gives " custom /" and "custom/" gives "custom//". An empty first line counts as no
// selection and gives "default/". The s suffix in BinaryBytes keeps the bytes after \0, which a
// plain literal would lose on conversion to std::string.
INSTANTIATE_TEST_SUITE_P(
    Files, ThemeSelection,
    testing::Values(
        SelectionCase{"Missing", false, "", "default/"},
        SelectionCase{"Empty", true, "", "default/"},
        SelectionCase{"EmptyFirstLine", true, "\ncustom\n", "default/"},
        SelectionCase{"Plain", true, "custom\n", "custom/"},
        SelectionCase{"NoNewline", true, "dravel", "dravel/"},
        SelectionCase{"OnlyFirstLineCounts", true, "opengl\ncustom\n", "opengl/"},
        SelectionCase{"BlanksKept", true, " custom \n", " custom /"},
        SelectionCase{"CarriageReturnKept", true, "custom\r\n", "custom\r/"},
        SelectionCase{"CaseKept", true, "Custom\n", "Custom/"},
        SelectionCase{"OwnSlash", true, "custom/\n", "custom//"},
        SelectionCase{"BinaryBytes", true, "\x01\xFF\x7F\0ab\nrest"s, "\x01\xFF\x7F\0ab/"s},
        SelectionCase{"VeryLongLine", true, long_name + "\nx\n", long_name + "/"}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

TEST(ThemeSelectionFile, UnreadableConfigurationSelectsDefault) {
  fixtures::ScopedSysroot root;
  // A directory where the file should be: it opens, but reading fails.
  fixtures::make_dirs(root.themes() + "lumivane.conf");
  // A failed read must give the same key as an empty file, not a bare slash.
  EXPECT_EQ(theme_read_selection(), "default/");
}

// A FIFO where the file should be would hold start-up until a writer came:
// it counts as no file.
TEST(ThemeSelectionFile, FifoSelectsDefaultWithoutWaiting) {
  fixtures::ScopedSysroot root;
  // mkfifo does not create parent directories, so this has to come first.
  fixtures::make_dirs(root.themes());
  ASSERT_EQ(mkfifo((root.themes() + "lumivane.conf").c_str(), 0644), 0);
  // Nothing opens the FIFO for writing, so a blocking open would hang the test here rather than
  // fail it.
  EXPECT_EQ(theme_read_selection(), "default/");
}

// A theme tree: which directories exist and what is in them.
class ThemeResolve : public testing::Test {
 protected:
  fixtures::ScopedSysroot root;
  // Initialised from root, so it must stay declared after it. The path ends in a slash; names are
  // appended to it directly.
  std::string themes = root.themes();

  void dir(const std::string& name) const { fixtures::make_dirs(themes + name); }
  // The text is no JPEG: resolving goes by names and entry types and does not decode pictures.
  void file(const std::string& name) const { fixtures::write_bytes(themes + name, "not read here"); }

  // Resolves into a list that already holds one entry, which must stay.
  SplashStyle resolve(ImagePathList& paths) const {
    paths = {"earlier"};
    const SplashStyle style = theme_resolve(paths);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(paths.front(), "earlier");
    // Takes the placeholder off again, so that callers compare just what theme_resolve added.
    paths.erase(paths.begin());
    return style;
  }
};

// Works on a copy, so the caller's list keeps its listing order for a later comparison.
ImagePathList sorted(ImagePathList paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// No configuration is written, so the key is "default/" and that directory is listed.
TEST_F(ThemeResolve, DefaultThemeListsEveryRegularFileInListingOrder) {
  for (const char* name : {"default/a.jpg", "default/b.jpg", "default/c.jpg"}) file(name);
  ImagePathList paths;
  EXPECT_EQ(resolve(paths), STYLE_SLIDESHOW);
  EXPECT_EQ(sorted(paths), (ImagePathList{themes + "default/a.jpg", themes + "default/b.jpg",
                                          themes + "default/c.jpg"}));

  // Listing order: the order readdir gives, not sorted.
  ImagePathList listed;
  // No fixed order can be written down, so the expected one comes from a second reading of the
  // unchanged directory. The dot check drops "." and "..", the only such names here.
  DIR* listing = opendir((themes + "default/").c_str());
  ASSERT_NE(listing, nullptr);
  while (const dirent* entry = readdir(listing))
    if (entry->d_name[0] != '.') listed.push_back(themes + "default/" + entry->d_name);
  closedir(listing);
  EXPECT_EQ(paths, listed);
}

// custom/ stays empty, yet both paths come back: they are fixed names, and a missing picture is
// not noticed at this stage.
TEST_F(ThemeResolve, CustomNamesTheTwoLogosWithoutLookingAtThem) {
  dir("custom");
  dir("default");
  root.write_conf("custom\n");
  ImagePathList paths;
  EXPECT_EQ(resolve(paths), STYLE_LOGO_VIDEO);
  EXPECT_EQ(paths, (ImagePathList{themes + "custom/tarvo-logo.jpg", themes + "custom/tarvo-logo-end.jpg"}));
}

// The presence of opengl/ picks the style, while the paths point into custom/, which this test
// does not create.
TEST_F(ThemeResolve, OpenglNeedsItsDirectoryButTakesTheCustomLogos) {
  dir("opengl");
  root.write_conf("opengl\n");
  ImagePathList paths;
  EXPECT_EQ(resolve(paths), STYLE_GL_ANIMATION);
  EXPECT_EQ(paths, (ImagePathList{themes + "custom/tarvo-logo.jpg", themes + "custom/tarvo-logo-end.jpg"}));
}

// The files on disk do not matter: 1, 3, 4 and 5 are missing but still named, and 7 exists but is
// left out.
TEST_F(ThemeResolve, DravelNamesSixNumberedPictures) {
  for (const char* name : {"dravel/0.jpg", "dravel/2.jpg", "dravel/7.jpg"}) file(name);
  root.write_conf("dravel\n");
  ImagePathList paths;
  EXPECT_EQ(resolve(paths), STYLE_FRAME_SEQUENCE);
  ImagePathList expected;
  for (int n = 0; n <= 5; ++n) expected.push_back(themes + "dravel/" + std::to_string(n) + ".jpg");
  EXPECT_EQ(paths, expected);
}

// The key becomes "custom//", which is not the special key "custom/", so the directory is listed
// as a slideshow. The system opens the same directory for both spellings, and the doubled slash
// stays in the paths.
TEST_F(ThemeResolve, KeyWithItsOwnSlashListsTheDirectoryAsAnyTheme) {
  file("custom/tarvo-logo.jpg");
  file("custom/tarvo-logo-end.jpg");
  file("custom/extra.jpg");
  root.write_conf("custom/\n");
  ImagePathList paths;
  EXPECT_EQ(resolve(paths), STYLE_SLIDESHOW);
  EXPECT_EQ(sorted(paths), (ImagePathList{themes + "custom//extra.jpg", themes + "custom//tarvo-logo-end.jpg",
                                          themes + "custom//tarvo-logo.jpg"}));
}

// Themes whose directory does not open fall back to the default directory,
// listed as a slideshow whatever the theme was.
struct FallbackCase {
  const char* name;
  std::string conf;
};

// ThemeResolve already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ThemeFallback : public ThemeResolve, public testing::WithParamInterface<FallbackCase> {};

TEST_P(ThemeFallback, ListsTheDefaultDirectory) {
  // With custom/ present, a key that lost its trailing blank, carriage return or the part from the
  // NUL on would resolve to STYLE_LOGO_VIDEO and fail the test.
  dir("custom");
  file("default/only.jpg");
  root.write_conf(GetParam().conf);
  ImagePathList paths;
  EXPECT_EQ(resolve(paths), STYLE_SLIDESHOW);
  EXPECT_EQ(paths, ImagePathList{themes + "default/only.jpg"});
}

// The 5000 letters of NameTooLong exceed both NAME_MAX (255) and PATH_MAX (4096) on Linux, so
// opening fails with another error than for a missing directory, but the fallback must be the
// same.
INSTANTIATE_TEST_SUITE_P(
    Themes, ThemeFallback,
    testing::Values(FallbackCase{"MissingOpengl", "opengl\n"}, FallbackCase{"MissingDravel", "dravel\n"},
                    FallbackCase{"TrailingBlank", "custom \n"}, FallbackCase{"CarriageReturn", "custom\r\n"},
                    FallbackCase{"OtherCase", "CUSTOM\n"},
                    // A NUL byte must not cut the name down to "custom".
                    FallbackCase{"NulInName", "custom\0extra\n"s},
                    FallbackCase{"NameTooLong", std::string(5000, 'n') + "\n"}),
    [](const testing::TestParamInfo<FallbackCase>& info) { return info.param.name; });

// Both steps fail here: custom/ does not open, and neither does the fallback default/. The
// caller's list must then be left as it was.
TEST_F(ThemeResolve, NoDirectoryAtAllGivesNoneAndLeavesTheList) {
  root.write_conf("custom\n");
  ImagePathList paths;
  EXPECT_EQ(resolve(paths), STYLE_NONE);
  EXPECT_TRUE(paths.empty());
}

// Without a configuration the key is already "default/", so here the directory that fails first is
// the fallback itself.
TEST_F(ThemeResolve, MissingThemesDirectoryGivesNone) {
  ImagePathList paths;
  EXPECT_EQ(resolve(paths), STYLE_NONE);
  EXPECT_TRUE(paths.empty());
}

// Selection is by entry type and not by extension, so notes.txt is listed. The link is left out
// although it leads to a regular picture.
TEST_F(ThemeResolve, ListingSkipsDirectoriesAndLinksButKeepsOtherFiles) {
  file("default/picture.jpg");
  fixtures::write_bytes(themes + "default/notes.txt", "plain text\n");
  dir("default/subdir");
  ASSERT_EQ(symlink((themes + "default/picture.jpg").c_str(), (themes + "default/link.jpg").c_str()), 0);
  ASSERT_EQ(mkfifo((themes + "default/pipe").c_str(), 0600), 0);
  ImagePathList paths;
  EXPECT_EQ(resolve(paths), STYLE_SLIDESHOW);
  EXPECT_EQ(sorted(paths), (ImagePathList{themes + "default/notes.txt", themes + "default/picture.jpg"}));
}

// Listings that report no entry type: the entry is classified with lstat,
// and only a regular file counts.
TEST(ThemeEntry, UnknownTypeIsClassifiedWithLstat) {
  fixtures::TempDir dir;
  const std::string regular = dir.path + "/regular.jpg";
  const std::string link = dir.path + "/link.jpg";
  const std::string sub = dir.path + "/sub";
  const std::string pipe = dir.path + "/pipe";
  fixtures::write_bytes(regular, "x");
  ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);
  fixtures::make_dirs(sub);
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);

  // The type is what a directory listing would report, and it need not agree with what lies at the
  // path.
  struct Case {
    unsigned char type;
    std::string path;
    bool regular;
  };
  // Nothing is created at "gone": with DT_UNKNOWN lstat fails and the answer is false, with DT_REG
  // the reported type alone makes it true. The unknown link is false because lstat looks at the
  // link itself; stat would follow it to regular.jpg and give true.
  const Case cases[] = {
      {DT_UNKNOWN, regular, true},  {DT_UNKNOWN, link, false},
      {DT_UNKNOWN, sub, false},     {DT_UNKNOWN, pipe, false},
      {DT_UNKNOWN, dir.path + "/gone", false},
      // A reported type is taken as it stands; the path is not examined.
      {DT_REG, dir.path + "/gone", true}, {DT_LNK, link, false},
      {DT_DIR, sub, false},         {DT_FIFO, pipe, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(theme_entry_is_regular(c.type, c.path), c.regular) << int(c.type) << " " << c.path;
}

}  // namespace
