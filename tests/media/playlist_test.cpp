// The playlist reader over a private root: which files become entries, how
// names are made absolute, and what is logged.

// GoogleTest before Xlib (through harness.h), whose None and Bool macros clash.
#include <gtest/gtest.h>

#include "media/playlist.h"

#include "tests/harness/harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// One captured message. The level is stored without GLib's extra flag bits, so tests can compare
// it with ==.
struct LogLine {
  GLogLevelFlags level;
  std::string text;
};

// Filled by capture_log and shared by the tests of this process, so SetUp empties it before each
// one.
std::vector<LogLine> log_lines;

void capture_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  // Messages that carry a log domain, such as GLib's own, are dropped; a test that counts lines or
  // expects none sees just those logged without a domain.
  if (domain == nullptr) log_lines.push_back({GLogLevelFlags(level & G_LOG_LEVEL_MASK), message});
}

// The optionals keep a null output (nullopt) apart from an empty string, a difference the value
// cases check.
struct Entry {
  std::optional<std::string> video;
  std::optional<std::string> sound;
  int32_t duration = 0;
};

// Lets a Reader free itself even when a failed ASSERT leaves the test early.
struct ReaderFree {
  void operator()(PlaylistDir* reader) const { playlist_dir_free(reader); }
};
using Reader = std::unique_ptr<PlaylistDir, ReaderFree>;

// One read_conf_file; nullopt when it returned false (then the outputs must
// be empty). The outputs start as non-null garbage to show they are reset.
std::optional<Entry> next_entry(PlaylistDir* reader) {
  // This is not heap memory, so read_conf_file has to overwrite the pointers without freeing what
  // they held.
  static char garbage[] = "garbage";
  char* video = garbage;
  char* sound = garbage;
  // No test expects this duration, so a value left untouched shows up as a mismatch.
  int32_t duration = -77;
  const bool read = read_conf_file(reader, &video, &sound, &duration);
  if (!read) {
    EXPECT_EQ(video, nullptr);
    EXPECT_EQ(sound, nullptr);
    EXPECT_EQ(duration, 0);
    return std::nullopt;
  }
  Entry entry;
  // The strings are copied here because the caller owns the outputs and frees them below with
  // g_free.
  if (video) entry.video = video;
  if (sound) entry.sound = sound;
  entry.duration = duration;
  g_free(video);
  g_free(sound);
  return entry;
}

// Gives each test a root of its own, named to the reader through LUMIVANE_SYSROOT, and collects
// the log in log_lines. Tests write their files first and open the reader afterwards.
class PlaylistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = harness::make_sysroot();
    // A failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(root);
    setenv("LUMIVANE_SYSROOT", root->dir.c_str(), 1);
    log_lines.clear();
    g_log_set_default_handler(capture_log, nullptr);
  }
  void TearDown() override {
    g_log_set_default_handler(g_log_default_handler, nullptr);
    unsetenv("LUMIVANE_SYSROOT");
  }

  // The path is relative to the root, the form that root->write and root->path take.
  std::string conf(const std::string& name) const { return "/etc/hestrin.d/" + name; }
  void write_conf(const std::string& name, const std::string& text) const {
    root->write(conf(name), text);
  }
  // Nothing is escaped here: a caller whose name needs percent-encoding passes it already encoded.
  std::string media_uri(const std::string& relative) const {
    return "file://" + root->dir + "/usr/share/hestrin/media/" + relative;
  }
  // The names of the playlist directory in the order the reader meets them.
  std::vector<std::string> listing_order() const {
    std::vector<std::string> names;
    // GDir does not sort, so tests that depend on which file comes first ask for the order instead
    // of assuming one.
    GDir* dir = g_dir_open(root->path("/etc/hestrin.d").c_str(), 0, nullptr);
    while (const char* name = dir ? g_dir_read_name(dir) : nullptr) names.push_back(name);
    if (dir) g_dir_close(dir);
    return names;
  }
  // The whole text must match, not just a part of it.
  bool logged(GLogLevelFlags level, const std::string& text) const {
    for (const auto& line : log_lines)
      if (line.level == level && line.text == text) return true;
    return false;
  }

  std::unique_ptr<harness::Sysroot> root;
};

TEST_F(PlaylistTest, MissingDirectoryGivesNoReaderAndAWarning) {
  EXPECT_EQ(playlist_dir_open(), nullptr);
  EXPECT_TRUE(logged(G_LOG_LEVEL_WARNING,
                     "unable to open confdir " + root->path("/etc/hestrin.d")));
  playlist_dir_free(nullptr);  // freeing no reader does nothing
}

// The file holds a valid filename, so it is the name default.conf that keeps it from becoming an
// entry.
TEST_F(PlaylistTest, OnlyDefaultConfYieldsNoEntry) {
  write_conf("default.conf", "[hestrin]\nfilename=clip.mp4\n");
  Reader reader(playlist_dir_open());
  ASSERT_TRUE(reader);
  EXPECT_FALSE(next_entry(reader.get()));
  EXPECT_FALSE(next_entry(reader.get()));  // and stays at the end
}

TEST_F(PlaylistTest, FileThatIsNoKeyFileIsSkippedWithinTheSameCall) {
  // The files are created empty just to learn their listing order. The contents are then handed
  // out by that order, so that the bad file lies between the two good ones whatever the file
  // system does.
  for (const char* name : {"a.conf", "b.conf", "c.conf"}) write_conf(name, "");
  const auto order = listing_order();
  ASSERT_EQ(order.size(), 3u);
  write_conf(order[0], "[hestrin]\nfilename=first.mp4\nduration=1\n");
  write_conf(order[1], "this is not a key file\n");
  write_conf(order[2], "[hestrin]\nfilename=third.mp4\nduration=3\n");

  Reader reader(playlist_dir_open());
  ASSERT_TRUE(reader);
  auto first = next_entry(reader.get());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->video, media_uri("first.mp4"));
  EXPECT_EQ(first->duration, 1);
  // The bad file comes second in the listing, so a failure logged already would mean that the
  // first call had read ahead.
  EXPECT_FALSE(logged(G_LOG_LEVEL_CRITICAL,
                      "failed reading config values (video = '(null)', audio = '(null)', "
                      "duration = '0')"));

  auto second = next_entry(reader.get());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->video, media_uri("third.mp4"));
  EXPECT_EQ(second->duration, 3);
  // The call that returned third.mp4 also tried the file before it: its path, its failure and then
  // the values of the good file are all logged.
  EXPECT_TRUE(logged(G_LOG_LEVEL_DEBUG, "read_conf_file(" + root->path(conf(order[1])) + ")"));
  EXPECT_TRUE(logged(G_LOG_LEVEL_CRITICAL,
                     "failed reading config values (video = '(null)', audio = '(null)', "
                     "duration = '0')"));
  EXPECT_TRUE(logged(G_LOG_LEVEL_DEBUG,
                     "read values (video = '" + media_uri("third.mp4") +
                         "', audio = '(null)', duration = '3')"));

  EXPECT_FALSE(next_entry(reader.get()));
}

// One key file and the outputs expected from it: nullopt stands for a null pointer, "" for an
// empty string.
struct ValueCase {
  const char* name;
  const char* file;  // the key file's text
  std::optional<std::string> video;  // "@" stands for the media directory URI
  std::optional<std::string> sound;
  int32_t duration;
};

// GoogleTest prints the case by its name in messages instead of dumping the bytes of the struct.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class PlaylistValueTest : public PlaylistTest,
                          public ::testing::WithParamInterface<ValueCase> {};

TEST_P(PlaylistValueTest, ReadsTheEntry) {
  const ValueCase& c = GetParam();
  write_conf("entry.conf", c.file);
  // For example "@sub/clip.mp4" becomes the media directory URI followed by sub/clip.mp4. Text
  // without the "@" is expected as it stands, and nullopt stays nullopt.
  auto expand = [&](const std::optional<std::string>& value) -> std::optional<std::string> {
    if (!value || !value->starts_with("@")) return value;
    return media_uri(value->substr(1));
  };
  Reader reader(playlist_dir_open());
  ASSERT_TRUE(reader);
  auto entry = next_entry(reader.get());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->video, expand(c.video));
  EXPECT_EQ(entry->sound, expand(c.sound));
  EXPECT_EQ(entry->duration, c.duration);
  // The one file gives one entry, even where its group or its keys are missing.
  EXPECT_FALSE(next_entry(reader.get()));
}

// Relative names become URIs: the slash between folders stays, while blanks, reserved characters
// and non-ASCII bytes are percent-encoded, so é, two bytes in UTF-8, turns into %C3%A9. Absolute
// names stay plain paths, even with a blank or "#" in them. A lone "s" is an ordinary name as
// filename but is kept unchanged as sound. A duration that is empty or no number reads as 0, yet
// -5 is passed on. A missing group or an empty file still counts as an entry, with null names and
// duration 0.
INSTANTIATE_TEST_SUITE_P(
    Values, PlaylistValueTest,
    ::testing::Values(
        ValueCase{"Relative", "[hestrin]\nfilename=clip.mp4\nsound=sea.wav\nduration=12\n",
                  "@clip.mp4", "@sea.wav", 12},
        ValueCase{"RelativeWithFolder", "[hestrin]\nfilename=sub/clip.mp4\nsound=a/b.wav\n",
                  "@sub/clip.mp4", "@a/b.wav", 0},
        ValueCase{"Absolute", "[hestrin]\nfilename=/data/clip.mp4\nsound=/data/sea.wav\n",
                  "/data/clip.mp4", "/data/sea.wav", 0},
        ValueCase{"ReservedAndNonAsciiCharacters",
                  "[hestrin]\nfilename=boot clip #2 100% été.mp4\nsound=sea?side.wav\n",
                  "@boot%20clip%20%232%20100%25%20%C3%A9t%C3%A9.mp4", "@sea%3Fside.wav", 0},
        ValueCase{"AbsoluteWithSpaceIsKept", "[hestrin]\nfilename=/data/a b#1.mp4\n",
                  "/data/a b#1.mp4", std::nullopt, 0},
        ValueCase{"Empty", "[hestrin]\nfilename=\nsound=\nduration=\n", "", "", 0},
        ValueCase{"LetterS", "[hestrin]\nfilename=s\nsound=s\n", "@s", "s", 0},
        ValueCase{"DurationAsText", "[hestrin]\nfilename=a.mp4\nduration=ten\n", "@a.mp4",
                  std::nullopt, 0},
        ValueCase{"NegativeDuration", "[hestrin]\nduration=-5\n", std::nullopt, std::nullopt, -5},
        ValueCase{"MissingKeys", "[hestrin]\n# only a comment\n", std::nullopt, std::nullopt, 0},
        ValueCase{"MissingGroup", "[other]\nfilename=clip.mp4\nduration=4\n", std::nullopt,
                  std::nullopt, 0},
        ValueCase{"EmptyFile", "", std::nullopt, std::nullopt, 0},
        ValueCase{"CommentsAndOtherGroups",
                  "# head\n[x]\nk=v\n[hestrin]\n# note\nfilename=c.mp4\nduration=7\n", "@c.mp4",
                  std::nullopt, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlaylistTest, BinaryFileAndSubDirectoryAreSkipped) {
  std::string bytes;
  // Counts down from 255 to 0 sixteen times, so the file holds each byte value, NUL and newline
  // included.
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>(255 - i % 256));
  write_conf("binary.conf", bytes);
  // A directory is listed like a file, so the reader meets it by its .conf-less name too and has
  // to pass over it.
  root->make_dir(conf("subdir"));
  const auto order = listing_order();
  ASSERT_EQ(order.size(), 2u);
  Reader reader(playlist_dir_open());
  ASSERT_TRUE(reader);
  EXPECT_FALSE(next_entry(reader.get()));
  int failures = 0;
  for (const auto& line : log_lines) failures += line.level == G_LOG_LEVEL_CRITICAL;
  // One critical line for each of the two skipped names.
  EXPECT_EQ(failures, 2);
}

TEST_F(PlaylistTest, HugeFilesAreReadOrSkippedWhole) {
  // 8 MiB of comments around a valid entry, and 8 MiB of text that is no key file.
  const std::string padding(8 << 20, '#');
  // The padding is a single comment line between the group header and its keys, so a reader that
  // stopped early or cut long lines would lose the filename.
  write_conf("big.conf", "[hestrin]\n" + padding + "\nfilename=big.mp4\nduration=9\n");
  write_conf("junk.conf", std::string(8 << 20, 'x'));
  Reader reader(playlist_dir_open());
  ASSERT_TRUE(reader);
  // The listing order is not known here: junk.conf may be skipped by this call or by the last one,
  // and both ways give one entry and then the end.
  auto entry = next_entry(reader.get());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->video, media_uri("big.mp4"));
  EXPECT_EQ(entry->duration, 9);
  EXPECT_FALSE(next_entry(reader.get()));
}

TEST_F(PlaylistTest, VeryLongValuesAreKeptWhole) {
  const std::string name(100000, 'v');
  // The leading slash makes this an absolute name, expected back unchanged, while the filename of
  // plain letters gets the media directory URI in front and needs no escaping.
  const std::string sound = "/" + std::string(100000, 's');
  write_conf("long.conf", "[hestrin]\nfilename=" + name + "\nsound=" + sound + "\n");
  Reader reader(playlist_dir_open());
  ASSERT_TRUE(reader);
  auto entry = next_entry(reader.get());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->video, media_uri(name));
  EXPECT_EQ(entry->sound, sound);
}

// A FIFO in the playlist directory must not hold the main loop until some
// writer comes: it is skipped like any other file that is no key file.
TEST_F(PlaylistTest, FifoIsSkippedWithoutWaitingForAWriter) {
  write_conf("clip.conf", "[hestrin]\nfilename=clip.mp4\n");
  const std::string fifo = root->path(conf("pipe.conf"));
  // The FIFO has no writer, so a plain blocking open for reading would wait here without end.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Reader reader(playlist_dir_open());
  ASSERT_TRUE(reader);
  // Both calls together: the clip's entry, then the end, whichever comes first.
  auto read = std::async(std::launch::async, [&] {
    // This runs on a thread of its own, so that a blocked open cannot hang the test before the
    // time limit below is checked.
    std::vector<std::string> videos;
    for (int call = 0; call < 2; ++call) {
      char* video = nullptr;
      char* sound = nullptr;
      int32_t duration = 0;
      // The call that returns false adds nothing, so the result is the same whether the FIFO is
      // met before or after the clip.
      if (read_conf_file(reader.get(), &video, &sound, &duration)) videos.push_back(video ? video : "");
      g_free(video);
      g_free(sound);
    }
    return videos;
  });
  // get() and the future's destructor both wait for the thread, so a stuck reader has to be
  // released first. O_NONBLOCK makes the writer's own open fail at once, rather than wait, if no
  // reader is there.
  if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let a reader stuck in open() go: a writer comes and leaves at once.
    close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    ADD_FAILURE() << "read_conf_file waited for a writer";
  }
  // get() returns after the thread's work is done, so log_lines, which that thread filled, can be
  // read from here on.
  EXPECT_EQ(read.get(), std::vector<std::string>{media_uri("clip.mp4")});
  EXPECT_TRUE(logged(G_LOG_LEVEL_CRITICAL,
                     "failed reading config values (video = '(null)', audio = '(null)', "
                     "duration = '0')"));
}

TEST_F(PlaylistTest, UnreadableFileIsSkipped) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  write_conf("locked.conf", "[hestrin]\nfilename=locked.mp4\n");
  // The mode is taken away after the file is written, since the owner could not open it for
  // writing afterwards.
  ASSERT_EQ(chmod(root->path(conf("locked.conf")).c_str(), 0), 0);
  Reader reader(playlist_dir_open());
  ASSERT_TRUE(reader);
  EXPECT_FALSE(next_entry(reader.get()));
}

TEST_F(PlaylistTest, MissingOutputReturnsFalseAndKeepsThePosition) {
  write_conf("one.conf", "[hestrin]\nfilename=one.mp4\n");
  write_conf("two.conf", "[hestrin]\nfilename=two.mp4\n");
  const auto order = listing_order();
  ASSERT_EQ(order.size(), 2u);
  Reader reader(playlist_dir_open());
  ASSERT_TRUE(reader);

  char* video = nullptr;
  char* sound = nullptr;
  int32_t duration = 0;
  // Each call leaves out one argument, first the three outputs in turn and then the reader. None
  // of them may log anything or move on in the directory.
  EXPECT_FALSE(read_conf_file(reader.get(), nullptr, &sound, &duration));
  EXPECT_FALSE(read_conf_file(reader.get(), &video, nullptr, &duration));
  EXPECT_FALSE(read_conf_file(reader.get(), &video, &sound, nullptr));
  EXPECT_FALSE(read_conf_file(nullptr, &video, &sound, &duration));
  EXPECT_TRUE(log_lines.empty());

  // Both files still come, in listing order, which shows that the refused calls used up neither.
  for (const auto& name : order) {
    auto entry = next_entry(reader.get());
    ASSERT_TRUE(entry);
    // The expected name comes from the file's own: one.conf gives "one" and so one.mp4.
    EXPECT_EQ(entry->video, media_uri(name.substr(0, name.find('.')) + ".mp4"));
  }
  EXPECT_FALSE(next_entry(reader.get()));
}

// The URI of a relative name leads back to exactly that file.
TEST_F(PlaylistTest, UnusualFileNamesMapBackToTheirFile) {
  // Names that already contain percent signs are the hard ones: the "%" itself must be encoded, so
  // a%20b.mp4 has to appear as a%2520b.mp4, or decoding would lead to "a b.mp4".
  const std::vector<std::string> names{"boot clip #2 100% été.mp4", "a%20b.mp4", "x?y=1&z.mp4",
                                       "sub dir/ünïcødé.ogv", "%C3%A9.mp4"};
  for (size_t i = 0; i < names.size(); ++i) {
    write_conf("e" + std::to_string(i) + ".conf", "[hestrin]\nfilename=" + names[i] + "\n");
  }
  Reader reader(playlist_dir_open());
  ASSERT_TRUE(reader);
  std::vector<std::string> paths;
  // Runs until the reader reports its end; an entry that got lost shows as a shorter list in the
  // final comparison.
  while (auto entry = next_entry(reader.get())) {
    ASSERT_TRUE(entry->video);
    // Undoes the percent-encoding, and gives null for a URI that is not a valid file URI.
    g_autofree char* path = g_filename_from_uri(entry->video->c_str(), nullptr, nullptr);
    ASSERT_NE(path, nullptr) << *entry->video;
    paths.emplace_back(path);
  }
  std::vector<std::string> expected;
  for (const auto& name : names) expected.push_back(root->path("/usr/share/hestrin/media/" + name));
  // The entries come in directory order, not in that of names, so both lists are sorted before
  // they are compared.
  std::sort(paths.begin(), paths.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
}

TEST_F(PlaylistTest, RootWithSpecialCharactersIsEscapedInTheUri) {
  // The odd directory lies inside the fixture's root, so root->write can fill it by a path that
  // starts with its name.
  const std::string special = root->dir + "/a root#1";
  // Replaces the value from SetUp before the reader is opened; TearDown unsets the variable either
  // way.
  setenv("LUMIVANE_SYSROOT", special.c_str(), 1);
  root->write("/a root#1/etc/hestrin.d/x.conf", "[hestrin]\nfilename=x.mp4\n");
  Reader reader(playlist_dir_open());
  ASSERT_TRUE(reader);
  auto entry = next_entry(reader.get());
  ASSERT_TRUE(entry);
  // media_uri cannot be used here, as it would put in the outer root without the odd directory.
  // The blank and the "#" of that directory must arrive as %20 and %23.
  EXPECT_EQ(entry->video, "file://" + root->dir + "/a%20root%231/usr/share/hestrin/media/x.mp4");
}

}  // namespace
