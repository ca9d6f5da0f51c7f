// lumivane-theme as theme authors run it: sound installations of each style
// pass, each kind of broken installation is named with its path and what
// the splash does, usage errors give status 2, and the preview plays a theme
// with the real splash into a contact sheet.
#include <glib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/harness/harness.h"
#include "tests/harness/boot.h"
#include "tests/harness/textures.h"

namespace {

namespace fs = std::filesystem;
using harness::put_le32;
using harness::Sysroot;

// Paths as the splash sees them inside an installation. They start at "/", so a test passes them
// through root.path() or a Sysroot call to land in its temporary root and not in the machine's own
// /usr.
const std::string themes = "/usr/share/Lumivane/themes";
const std::string opengl = themes + "/opengl";
const std::string first_video = opengl + "/MainAnimation_LowNoise.mp4";
// File names without directory or ".pvr", which write_textures adds. sound_opengl installs these
// on top of the parts it shares with sound_custom; sound_custom goes without them and is still
// expected to pass with "No problems found."
const std::vector<std::string> logo_textures = {"themes_opengl_tarvobg_gray", "themes_opengl_tarvobg_white",
                                                "circle"};
// All four sound installations write these, so a case of any style can damage a spinner texture
// and expect a message about it.
const std::vector<std::string> spinner_textures = {"spinner-bg", "spinner-mask", "spinner-bg-mask"};

// ---- Running the tool ---------------------------------------------------------

// The tool is stopped after a time-out sized for the slowest of its runs
// (the preview plays a theme with the real splash).
harness::ProgramRun run_tool(std::vector<std::string> args, std::vector<std::string> env = {}) {
  // run_program takes the program as the first element, so callers pass just the tool's arguments.
  // The vector is taken by value, and the insertion changes this copy and not the caller's table
  // row.
  args.insert(args.begin(), LUMIVANE_THEME_BINARY);
  return harness::run_program(args, {.env = std::move(env), .timeout = std::chrono::minutes(3)});
}

// ---- Fixture files ---------------------------------------------------------------

void write_file(const std::string& path, const std::string& bytes) {
  // Creating directories that already exist is no error, so a fixture can write files in any order
  // and a case can overwrite one in place.
  fs::create_directories(fs::path(path).parent_path());
  // Opening truncates, so a second write to the same path replaces the file whole. Binary mode and
  // operator<< on a std::string keep NUL bytes, which the texture files need.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A texture as pvrenc writes it: a plain colour, `size` pixels a side.
std::string texture_bytes(uint32_t size = 32, bool alpha = true) {
  // At the default size level 0 takes 32 x 32 pixels at 4 bits each, 512 bytes, after a header of
  // 52 bytes. The texture cases below rely on these figures: changing the default size changes the
  // "32x32", "(512)" and "248" they expect.
  return harness::solid_pvr_texture(size, 0xc8c8c8, alpha, 200);
}

// The textures go to the GL style's directory whatever the selected theme is, since the other
// styles load their spinner from there too.
void write_textures(const Sysroot& root, const std::vector<std::string>& names) {
  for (const std::string& name : names) write_file(root.path(opengl + "/" + name + ".pvr"), texture_bytes());
}

// Video clips are made once and copied into each installation.
struct Clips {
  std::string dir;
  std::string video;       // picture and sound
  std::string sound_only;  // no picture
};

// The first caller pays for making the clips; later calls get the same object. The reference and
// the files stay valid until the program exits, so tests copy the clips and must not alter them in
// place.
const Clips& clips() {
  // A directory of the harness's, removed with the program's statics at exit.
  static const std::unique_ptr<Sysroot> dir = harness::make_sysroot();
  // Initialised once, after the directory it writes to. A clip that cannot be made is reported in
  // whichever test asks first, and it is not tried again for the later ones.
  static const Clips made = [] {
    Clips c;
    c.dir = dir->dir;
    c.video = c.dir + "/video.ogg";
    c.sound_only = c.dir + "/sound.ogg";
    // Just the colour is set here. The remaining fields keep ClipSpec's defaults, and those have
    // to give the 160x120 picture that SoundCustom looks for in the tool's report.
    ClipSpec video;
    video.video_rgb = 0x3366cc;
    ClipSpec sound;
    // video_rgb is an optional, and without a value the clip gets no picture. VideoSoundOnly and
    // PlaylistSoundOnly need such a file: one that GStreamer can open but that has no video
    // stream.
    sound.video_rgb.reset();
    EXPECT_TRUE(make_clip(c.video, video));
    EXPECT_TRUE(make_clip(c.sound_only, sound));
    return c;
  }();
  return made;
}

// Overwriting is needed because VideoSoundOnly copies its clip over the start-up video that the
// base installation has already put there; without the option copy_file would throw.
void copy_clip(const std::string& clip, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(clip, to, fs::copy_options::overwrite_existing);
}

// The body is written as it stands, so a case can give a broken key file. A name other than
// welcome.conf adds an entry beside the sound one, which stays in the playlist.
void write_playlist_entry(const Sysroot& root, const std::string& name, const std::string& body) {
  write_file(root.path("/etc/hestrin.d/" + name), body);
}

// Sound installations, one per style: every file the style reads is there
// and good.
void install_video_parts(const Sysroot& root) {
  // An ASSERT leaves just the function it stands in, so on failure the caller carries on with the
  // test already marked as failed. It also requires a void return type, which is why the fixture
  // functions return nothing. The 200x100 size is the one SoundCustom and SoundOpengl expect to
  // read back.
  ASSERT_TRUE(harness::write_jpeg(root.path(themes + "/custom/tarvo-logo.jpg"), 200, 100, 0x2040a0));
  ASSERT_TRUE(harness::write_jpeg(root.path(themes + "/custom/tarvo-logo-end.jpg"), 200, 100, 0x40a020));
  write_textures(root, spinner_textures);
  // The same clip serves as start-up video and as playlist video. The playlist entry gives a bare
  // file name, which is looked up under /usr/share/hestrin/media, so the copy has to go there
  // under the name welcome.ogg.
  copy_clip(clips().video, root.path(first_video));
  copy_clip(clips().video, root.path("/usr/share/hestrin/media/welcome.ogg"));
  write_playlist_entry(root, "welcome.conf", "[hestrin]\nfilename=welcome.ogg\nsound=s\nduration=2\n");
}

void sound_custom(const Sysroot& root) {
  harness::write_theme_conf(root, "custom");
  install_video_parts(root);
}

// The logo pictures in themes/custom come along with install_video_parts: the GL style decodes
// them without showing them, and OpenglWithoutLogos checks that it cannot start when they are
// gone.
void sound_opengl(const Sysroot& root) {
  harness::write_theme_conf(root, "opengl");
  install_video_parts(root);
  write_textures(root, logo_textures);
}

// The index is the frame number. sound_dravel writes the pictures from this table and the contact
// sheet test compares the cells with it, so the colours must stay far enough apart that a swapped
// or repeated frame falls outside the comparison's tolerance of 40.
const std::array<uint32_t, 6> frame_colours = {0xff0000, 0x00ff00, 0x0000ff,
                                               0xffff00, 0x00ffff, 0xff00ff};

void sound_dravel(const Sysroot& root) {
  harness::write_theme_conf(root, "dravel");
  // The frames share one size and are smaller than the default 854x480 screen, so neither the
  // cropping warning nor the one about differing sizes appears. ScreenOption shrinks the screen to
  // 100x60 to make these same 120x80 files too large.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(harness::write_jpeg(root.path(themes + "/dravel/" + std::to_string(i) + ".jpg"), 120,
                                    80, frame_colours[i]));
  }
  write_textures(root, spinner_textures);
}

void sound_default(const Sysroot& root) {
  harness::write_theme_conf(root, "default");
  ASSERT_TRUE(harness::write_jpeg(root.path(themes + "/default/a.jpg"), 160, 120, 0xcc3300));
  ASSERT_TRUE(harness::write_jpeg(root.path(themes + "/default/b.jpg"), 160, 120, 0x0033cc));
  // A grey JPEG has one component instead of three. Having it in the sound installation checks
  // that the tool accepts such a picture without complaint.
  ASSERT_TRUE(harness::write_gray_jpeg(root.path(themes + "/default/c.jpg"), 160, 120, 128));
  write_textures(root, spinner_textures);
}

// ---- The table -------------------------------------------------------------------

struct Case {
  // Becomes the last part of the test's name, so it must be unique within the table and hold just
  // letters, digits or underscores, as GoogleTest requires.
  const char* name;
  // Builds a complete, sound installation in an empty root. The damage then runs on the same root,
  // so whatever the tool complains about comes from the damage alone.
  std::function<void(const Sysroot&)> base;
  std::function<void(const Sysroot&)> damage;  // may be empty
  std::vector<std::string> extra_args;          // before ROOT
  // 0 when nothing is wrong or there are just warnings, 1 when a problem is found. For 0 the test
  // also insists that no "problem: " line was printed.
  int status;
  // Texts the output must hold; "ROOT" stands for the installation's path.
  std::vector<std::string> expected;
};

// Fills in the path for the placeholder: with root "/tmp/r", "ROOT/etc/hestrin.d/a.conf" becomes
// "/tmp/r/etc/hestrin.d/a.conf". Several places in one text are replaced, as PlaylistUri needs.
std::string with_root(const std::string& text, const std::string& root) {
  std::string out = text;
  // The search goes on behind the path just inserted. Starting again at the same position would
  // loop for ever if the path itself contained "ROOT".
  for (size_t at = out.find("ROOT"); at != std::string::npos; at = out.find("ROOT", at + root.size())) {
    out.replace(at, 4, root);
  }
  return out;
}

// Takes a path inside the installation and removes a file or a whole directory tree. A path that
// does not exist is no error, so a misspelt one shows up later, when the expected message fails to
// appear.
void remove(const Sysroot& root, const std::string& path) { fs::remove_all(root.path(path)); }

// Beginnings of expected messages, as opposed to the paths above, which are for writing files. The
// directories end in a slash so that a file name can be appended, or ": ..." for a message about
// the directory itself.
const std::string conf = "ROOT/usr/share/Lumivane/themes/lumivane.conf";
const std::string dravel = "ROOT/usr/share/Lumivane/themes/dravel/";
const std::string defaults = "ROOT/usr/share/Lumivane/themes/default/";
const std::string custom = "ROOT/usr/share/Lumivane/themes/custom/";
const std::string gl_dir = "ROOT/usr/share/Lumivane/themes/opengl/";

// The rows use the strings defined above while they are being initialised. Within one source file
// that happens in order of definition, so those strings must stay above this table. A message is
// split into several texts where the wording between them is not pinned down, for example where
// libjpeg's own message stands.
const Case cases[] = {
    // Sound installations.
    {"SoundCustom", sound_custom, {}, {}, 0,
     {"Style: logo and video", "tarvo-logo.jpg: 200x100, shown centred at start-up",
      "Start-up video: ROOT/usr/share/Lumivane/themes/opengl/MainAnimation_LowNoise.mp4: 160x120",
      "welcome.conf: ROOT/usr/share/hestrin/media/welcome.ogg", "No problems found."}},
    {"SoundOpengl", sound_opengl, {}, {}, 0,
     {"Style: GL animation", "tarvo-logo.jpg: 200x100, decoded, never shown", "circle.pvr: 32x32 RGBA",
      "No problems found."}},
    {"SoundDravel", sound_dravel, {}, {}, 0,
     {"Style: frame sequence", "5.jpg: 120x80, shown 6 of 6", "spinner-bg-mask.pvr: 32x32 RGBA",
      "Videos: none in this style", "No problems found."}},
    {"SoundDefault", sound_default, {}, {}, 0,
     {"Style: slideshow", "Theme: 'default'", "No problems found."}},

    // The selection file.
    {"ConfMissing", sound_default, [](const Sysroot& r) { remove(r, themes + "/lumivane.conf"); }, {}, 1,
     {conf + ": missing; the default theme will be shown"}},
    {"ConfFirstLineEmpty", sound_default,
     [](const Sysroot& r) { r.write(themes + "/lumivane.conf", "\ncustom\n"); }, {}, 1,
     {conf + ": its first line is empty; the default theme will be shown"}},
    {"ConfCarriageReturn", sound_custom,
     [](const Sysroot& r) {
       // The default theme is added so that there is something to fall back to; without it the
       // tool would report the outcome of NoDefaultEither. sound_default also rewrites
       // lumivane.conf, so the name with the carriage return has to be written after it.
       sound_default(r);
       harness::write_theme_conf(r, "custom\r");
     },
     {}, 1,
     {conf + ": the theme name 'custom\\r' ends in a carriage return",
      "which does not exist, so the default theme will be shown"}},
    {"ConfTrailingBlank", sound_default, [](const Sysroot& r) { harness::write_theme_conf(r, "default "); }, {},
     1, {conf + ": the theme name 'default ' ends with a blank", "the default theme will be shown"}},
    {"ConfLeadingBlank", sound_default, [](const Sysroot& r) { harness::write_theme_conf(r, " default"); }, {},
     1, {"the theme name ' default' begins with a blank"}},
    {"ConfNulByte", sound_default,
     [](const Sysroot& r) { r.write(themes + "/lumivane.conf", std::string("defa\0ult\n", 9)); }, {}, 1,
     {conf + ": the theme name on its first line, 'defa\\0ult', holds a NUL byte"}},
    {"ConfTrailingSlash", sound_custom, [](const Sysroot& r) { harness::write_theme_conf(r, "custom/"); }, {},
     1, {"the theme name 'custom/' ends in '/'", "as a slideshow of its files, not as the theme 'custom'"}},
    {"ConfByteOrderMark", sound_dravel, [](const Sysroot& r) { harness::write_theme_conf(r, "\xEF\xBB\xBF" "dravel"); },
     {}, 1, {conf + ": the theme name", "begins with a byte-order mark", "(did you mean 'dravel'?)"}},
    {"ThemeDirectoryMissing", sound_default, [](const Sysroot& r) { harness::write_theme_conf(r, "sea"); }, {},
     1,
     {"ROOT/usr/share/Lumivane/themes/sea/: theme 'sea' is selected but its directory does not exist; "
      "the default theme will be shown"}},
    {"ThemeIsAFile", sound_default,
     [](const Sysroot& r) {
       // The selected name exists but as a plain file. The message must say so, and not claim that
       // the directory is missing as in ThemeDirectoryMissing.
       harness::write_theme_conf(r, "sea");
       r.write(themes + "/sea", "not a directory\n");
     },
     {}, 1, {"themes/sea/: theme 'sea' is selected but it is a file, not a directory; the default theme"}},
    {"ThemeNameCase", sound_dravel, [](const Sysroot& r) { harness::write_theme_conf(r, "Dravel"); }, {}, 1,
     {"theme 'Dravel' is selected but its directory does not exist", "(did you mean 'dravel'?)"}},
    {"NoDefaultEither", sound_dravel, [](const Sysroot& r) { harness::write_theme_conf(r, "sea"); }, {}, 1,
     {"themes/sea/: theme 'sea' is selected but its directory does not exist; the splash falls back to "
      "the default theme, which does not exist either, and exits with status 255 at start-up",
      defaults + ": the default theme's directory does not exist; nothing can be shown"}},

    // The frame sequence's pictures.
    {"FrameMissing", sound_dravel, [](const Sysroot& r) { remove(r, themes + "/dravel/3.jpg"); }, {}, 1,
     {dravel + "3.jpg: missing; the frame sequence will skip frame 3"}},
    {"FrameExtraFiles", sound_dravel,
     [](const Sysroot& r) { harness::write_jpeg(r.path(themes + "/dravel/6.jpg"), 120, 80, 0x123456); }, {}, 0,
     {"warning: " + dravel + "6.jpg: never shown: the frame sequence shows only 0.jpg"}},
    {"FrameCmyk", sound_dravel,
     [](const Sysroot& r) {
       // Four components a pixel instead of three are what make this a CMYK file. It is otherwise
       // an intact JPEG, so it must be reported for its colour space and not as an unreadable
       // picture.
       harness::write_jpeg_samples(r.path(themes + "/dravel/2.jpg"), 32, 32, 4,
                                   [](int, int, int) { return uint8_t(90); });
     },
     {}, 1, {dravel + "2.jpg: a CMYK JPEG, which the splash does not decode", "skip frame 2"}},
    {"FrameNotJpeg", sound_dravel,
     [](const Sysroot& r) { r.write(themes + "/dravel/4.jpg", "this is not a picture\n"); }, {}, 1,
     {dravel + "4.jpg: not a JPEG picture the splash can read (libjpeg: Not a JPEG file",
      "skip frame 4"}},
    {"FramePng", sound_dravel,
     [](const Sysroot& r) { r.write(themes + "/dravel/1.jpg", std::string("\x89PNG\r\n\x1a\n0000", 12)); },
     {}, 1, {dravel + "1.jpg: not a JPEG picture", "it is a PNG picture", "skip frame 1"}},
    {"FrameEmpty", sound_dravel, [](const Sysroot& r) { r.write(themes + "/dravel/0.jpg", ""); }, {}, 1,
     {dravel + "0.jpg: an empty file (0 bytes), not a picture; the frame sequence will skip frame 0"}},
    {"FrameTruncated", sound_dravel,
     [](const Sysroot& r) {
       const std::string path = r.path(themes + "/dravel/5.jpg");
       // A photo-like picture is used because a plain one compresses to little more than its
       // headers and tables. Half of this file still reaches into the picture data, so the decoder
       // starts and then runs out.
       harness::write_photo_jpeg(path, 320, 200);
       const std::string bytes = harness::read_file(path).value_or("");
       write_file(path, bytes.substr(0, bytes.size() / 2));
     },
     {}, 1,
     {dravel + "5.jpg: truncated: its data ends before the picture does",
      "the splash shows it with the missing part grey"}},
    {"FrameStrayBytes", sound_dravel,
     [](const Sysroot& r) {
       // Three bytes before the scan's marker, as some editors leave them.
       const std::string path = r.path(themes + "/dravel/0.jpg");
       std::string bytes = harness::read_file(path).value_or("");
       // FF DA is the JPEG marker that starts a scan. Three bytes in front of it are skipped by
       // libjpeg, which reports exactly that count. If no marker were found, insert would be given
       // npos and throw, so the test would fail instead of checking an unchanged file.
       bytes.insert(bytes.find("\xFF\xDA"), "abc");
       write_file(path, bytes);
     },
     {}, 0,
     {"warning: " + dravel + "0.jpg: stray bytes between its segments (libjpeg: Corrupt JPEG data: 3 "
      "extraneous bytes before marker 0xda); the splash shows it whole"}},
    {"FrameDirectory", sound_dravel,
     [](const Sysroot& r) {
       // The picture has to go first: a directory cannot be created where a file of that name
       // stands.
       remove(r, themes + "/dravel/2.jpg");
       r.make_dir(themes + "/dravel/2.jpg");
     },
     {}, 1, {dravel + "2.jpg: a directory, not a picture; the frame sequence will skip frame 2"}},
    {"FrameTooLarge", sound_dravel,
     [](const Sysroot& r) { harness::write_jpeg_bomb(r.path(themes + "/dravel/1.jpg"), 20000, 100, harness::plain_coding(3)); },
     {}, 1, {dravel + "1.jpg: 20000x100 pixels, more than 16384 a side"}},
    {"FrameProgressiveOverBudget", sound_dravel,
     [](const Sysroot& r) {
       // Reckoned at three bytes a pixel, 8000 x 8000 comes to 192,000,000 bytes or 183.1 MiB,
       // which fits the 184 MiB expected here. On the same reckoning the 6144x4112 of
       // FrameMultiScanOverBudget comes to 72.3 MiB, just over the 72 MiB limit and reported as
       // 73.
       harness::write_jpeg_bomb(r.path(themes + "/dravel/1.jpg"), 8000, 8000, harness::plain_coding(3, true));
     },
     {}, 1,
     {dravel + "1.jpg: 8000x8000 progressive JPEG: decoding it would take 184 MiB, more than the 72 MiB "
               "limit for a picture that is not baseline; save it as a baseline JPEG, or scale it down "
               "to the screen's size (the splash refuses it at start-up); the frame sequence will skip "
               "frame 1"}},
    {"FrameProgressiveClaimsOnly", sound_dravel,
     [](const Sysroot& r) { harness::write_jpeg_bomb(r.path(themes + "/dravel/4.jpg"), 2000, 2000, harness::plain_coding(3, true)); },
     {}, 1,
     {dravel + "4.jpg: 2000x2000 progressive JPEG whose data ends within its first scan: it holds next to "
               "nothing of the picture it claims to be; save the picture again (the splash refuses it at "
               "start-up); the frame sequence will skip frame 4"}},
    {"FrameMultiScanOverBudget", sound_dravel,
     [](const Sysroot& r) {
       // Sequential, but one scan per component: kept whole like a progressive one.
       ASSERT_TRUE(harness::write_jpeg_bomb(r.path(themes + "/dravel/2.jpg"), 6144, 4112,
                                            {.scans = harness::Scans::per_component}));
     },
     {}, 1,
     {dravel + "2.jpg: 6144x4112 multi-scan JPEG: decoding it would take 73 MiB, more than the 72 MiB "
               "limit", "the frame sequence will skip frame 2"}},
    {"FrameTooManyScans", sound_dravel,
     [](const Sysroot& r) {
       // Its last scan repeated, as a file made to hold the splash has it.
       const std::string path = r.path(themes + "/dravel/3.jpg");
       // The picture itself is small and intact, far below the memory limit, so the number of
       // scans is the one thing left to refuse it for.
       harness::write_jpeg_samples(path, 120, 80, 3, [](int x, int y, int c) { return uint8_t(x + y * c); },
                                   90, true);
       // Seventy repeats take the file well past the limit of 32 scans, whatever number the
       // encoder wrote to begin with.
       ASSERT_TRUE(harness::repeat_last_scan(path, 70));
     },
     {}, 1,
     {dravel + "3.jpg: 120x80 JPEG with more than 32 scans, far more than any encoder writes; save it "
               "again as a baseline JPEG (the splash refuses it at start-up); the frame sequence will "
               "skip frame 3"}},
    {"FrameProgressiveCostly", sound_dravel,
     [](const Sysroot& r) {
       // The warning compares the decoding cost with ten times a baseline picture of the screen's
       // size: 380 KiB against 10 x 23 KiB = 230 KiB. The 100x60 screen keeps that second figure
       // small. FrameProgressiveCheap has a 120x80 progressive picture on the default screen and
       // gets no warning.
       harness::write_jpeg_samples(r.path(themes + "/dravel/1.jpg"), 400, 300, 3,
                                   [](int x, int y, int c) { return uint8_t(x + y * c); }, 90, true);
     },
     {"--screen", "100x60"}, 0,
     {"warning: " + dravel + "1.jpg: 400x300 progressive JPEG: decoding it takes 380 KiB, more than ten "
                             "times a baseline picture of the screen's size (23 KiB); saved as a baseline "
                             "JPEG, or scaled down to 100x60, it would cost the boot less"}},
    {"FrameProgressiveCheap", sound_dravel,
     [](const Sysroot& r) {
       harness::write_jpeg_samples(r.path(themes + "/dravel/1.jpg"), 120, 80, 3,
                                   [](int x, int y, int c) { return uint8_t(x + y * c); }, 90, true);
     },
     {}, 0, {"No problems found."}},
    {"NoFrameDecodes", sound_dravel,
     [](const Sysroot& r) {
       // The pictures go but their directory stays; with the directory gone too, the tool would
       // report a missing theme and the fall back to the default one.
       for (int i = 0; i < 6; ++i) remove(r, themes + "/dravel/" + std::to_string(i) + ".jpg");
     },
     {}, 1, {dravel + ": no picture decodes; the splash exits with status 255 at start-up"}},
    {"FrameLargerThanScreen", sound_dravel,
     [](const Sysroot& r) {
       // This brings two warnings at once: the picture exceeds the 854x480 screen, and it no
       // longer matches the 120x80 of the other five.
       harness::write_jpeg(r.path(themes + "/dravel/0.jpg"), 1280, 720, 0x808080);
     },
     {}, 0,
     {"warning: " + dravel + "0.jpg: 1280x720 is larger than the 854x480 screen; the splash shows only "
      "its centre, cropped to 854x480",
      "the pictures differ in size"}},
    {"ScreenOption", sound_dravel, {}, {"--screen", "100x60"}, 0,
     {"(screen 100x60)", dravel + "0.jpg: 120x80 is larger than the 100x60 screen", "cropped to 100x60"}},

    // The slideshow's directory.
    {"SlideshowSkips", sound_default,
     [](const Sysroot& r) {
       // The link leads to a good picture, so it is skipped for being a link and not for what it
       // holds.
       fs::create_symlink(r.path(themes + "/default/a.jpg"), r.path(themes + "/default/link.jpg"));
       r.make_dir(themes + "/default/old");
       r.write(themes + "/default/notes.txt", "my notes\n");
     },
     {}, 1,
     {defaults + "link.jpg: a symbolic link (to '", "the slideshow skips it: it shows regular files only",
      defaults + "old: a directory; the slideshow skips it",
      defaults + "notes.txt: not a JPEG picture the splash can read", "; the slideshow skips it"}},
    // Names from elsewhere reach the terminal as text: a title change and a
    // name in Latin-1, escaped.
    {"SlideshowNamesEscaped", sound_default,
     [](const Sysroot& r) {
       // A hex escape in a literal runs on for as long as hex digits follow. Here "]" and "." end
       // them; before a letter from a to f the literal has to be split in two, as
       // ConfByteOrderMark does before "dravel".
       r.write(themes + "/default/\x1b]0;owned\x07.txt", "my notes\n");
       r.write(themes + "/default/caf\xe9.txt", "my notes\n");
     },
     {}, 1,
     {defaults + "\\x1B]0;owned\\x07.txt: not a JPEG picture", defaults + "caf\\xE9.txt: not a JPEG picture"}},
    {"SlideshowEmpty", sound_default,
     [](const Sysroot& r) {
       for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) remove(r, themes + "/default/" + name);
     },
     {}, 1, {defaults + ": holds no picture; the splash exits with status 255"}},

    // The logo pictures.
    {"LogoBroken", sound_custom, [](const Sysroot& r) { r.write(themes + "/custom/tarvo-logo.jpg", "x"); }, {},
     1, {custom + "tarvo-logo.jpg: not a JPEG picture", "the splash shows tarvo-logo-end.jpg as the logo instead"}},
    {"LogoEndMissing", sound_custom, [](const Sysroot& r) { remove(r, themes + "/custom/tarvo-logo-end.jpg"); },
     {}, 1, {custom + "tarvo-logo-end.jpg: missing; the splash decodes it but never shows it"}},
    {"OpenglWithoutLogos", sound_opengl, [](const Sysroot& r) { remove(r, themes + "/custom"); }, {}, 1,
     {custom + "tarvo-logo.jpg: missing; the GL style only decodes this picture, it never shows it",
      custom + ": no logo picture decodes; the splash exits with status 255 at start-up, also in the GL "
               "style"}},

    // Textures.
    {"CircleMissing", sound_opengl, [](const Sysroot& r) { remove(r, opengl + "/circle.pvr"); }, {}, 1,
     {gl_dir + "circle.pvr: missing; the logo animation draws no circle"}},
    {"SpinnerMissingInSlideshow", sound_default, [](const Sysroot& r) { remove(r, opengl + "/spinner-bg.pvr"); },
     {}, 1,
     {gl_dir + "spinner-bg.pvr: missing; the spinner's background is empty, and the splash loads neither "
               "of the spinner's other two textures"}},
    {"TextureNotPowerOfTwo", sound_dravel,
     [](const Sysroot& r) {
       std::string bytes = texture_bytes();
       // Offset 8 in the header is the width and offset 4 the height, both little-endian. The
       // width becomes 100, not a power of two, while the height stays 32, hence "100x32".
       put_le32(bytes, 8, 100);
       write_file(r.path(opengl + "/spinner-mask.pvr"), bytes);
     },
     {}, 1, {gl_dir + "spinner-mask.pvr: 100x32: each side must be a power of two from 1 to 4096"}},
    {"TextureTooLarge", sound_dravel,
     [](const Sysroot& r) {
       std::string bytes = texture_bytes();
       // 8192 is a power of two, so this height is refused for the other half of the rule, the
       // upper limit of 4096.
       put_le32(bytes, 4, 8192);
       write_file(r.path(opengl + "/spinner-mask.pvr"), bytes);
     },
     {}, 1, {gl_dir + "spinner-mask.pvr: 32x8192: each side must be a power of two"}},
    {"TextureShortDataLength", sound_dravel,
     [](const Sysroot& r) {
       std::string bytes = texture_bytes();
       // Offset 20 holds the length of the data. The file keeps its full 512 bytes and the header
       // alone is wrong, the reverse of TextureTruncated, where the header is right and the file
       // is cut at 300 bytes: 300 - 52 leaves the 248 in its message.
       put_le32(bytes, 20, 100);
       write_file(r.path(opengl + "/spinner-bg.pvr"), bytes);
     },
     {}, 1, {gl_dir + "spinner-bg.pvr: its header gives 100 bytes of data, less than level 0", "(512)"}},
    {"TextureTruncated", sound_dravel,
     [](const Sysroot& r) {
       write_file(r.path(opengl + "/spinner-bg-mask.pvr"), texture_bytes().substr(0, 300));
     },
     {}, 1,
     {gl_dir + "spinner-bg-mask.pvr: truncated: its header promises 512 bytes of data but the file holds 248",
      "the mask over the spinner is empty"}},
    {"TextureShorterThanHeader", sound_dravel,
     [](const Sysroot& r) { write_file(r.path(opengl + "/spinner-bg.pvr"), "PVR!"); }, {}, 1,
     {gl_dir + "spinner-bg.pvr: only 4 bytes, shorter than the 52-byte PVR header"}},
    {"TextureNotPvr", sound_opengl,
     [](const Sysroot& r) { write_file(r.path(opengl + "/themes_opengl_tarvobg_gray.pvr"), std::string(600, 'x')); },
     {}, 1,
     {gl_dir + "themes_opengl_tarvobg_gray.pvr: not a legacy PVR texture (no 'PVR!' tag at byte 44); the "
               "GL style's screen stays black until SIGSTKFLT"}},
    {"TextureVersion3", sound_opengl,
     [](const Sysroot& r) {
       // The file is longer than 52 bytes on purpose: a shorter one would be reported for its
       // length, as in TextureShorterThanHeader, before its version mattered.
       write_file(r.path(opengl + "/themes_opengl_tarvobg_white.pvr"), "PVR\x03" + std::string(600, '\0'));
     },
     {}, 1, {gl_dir + "themes_opengl_tarvobg_white.pvr: a version 3 PVR file", "the pulsing background is black"}},
    {"TexturePvrtc2bpp", sound_dravel,
     [](const Sysroot& r) {
       std::string bytes = texture_bytes();
       // Offset 16 holds the pixel format and its flags. Size and data length are left alone, so
       // the format is the one thing the tool can object to.
       put_le32(bytes, 16, 0x18 | 0x8000);
       write_file(r.path(opengl + "/spinner-bg.pvr"), bytes);
     },
     {}, 1, {gl_dir + "spinner-bg.pvr: holds PVRTC 2 bits per pixel data, not PVRTC 4 bits per pixel",
             "so the spinner's background shows garbage"}},
    {"CircleWithoutAlpha", sound_opengl,
     [](const Sysroot& r) { write_file(r.path(opengl + "/circle.pvr"), texture_bytes(32, false)); }, {}, 0,
     {"warning: " + gl_dir + "circle.pvr: has no alpha channel", "the circle shows as a filled square"}},

    // The start-up video and the playlist.
    {"VideoMissing", sound_custom, [](const Sysroot& r) { remove(r, first_video); }, {}, 1,
     {gl_dir + "MainAnimation_LowNoise.mp4: the start-up video is missing; after SIGUSR2 the splash goes "
               "straight on to the playlist's videos"}},
    {"VideoMissingNoPlaylist", sound_opengl,
     [](const Sysroot& r) {
       // With the start-up video alone missing, the splash would go on to the playlist, as in
       // VideoMissing. Both have to go to reach the outcome where the video phase ends at once.
       remove(r, first_video);
       remove(r, "/etc/hestrin.d");
     },
     {}, 1,
     {"the start-up video is missing; after SIGUSR2 there is no playlist video to follow, so the video phase "
      "ends at once and init is told VIDEO_END; the animation's last frame stays",
      "Playlist: ROOT/etc/hestrin.d does not exist"}},
    {"VideoNotAVideo", sound_custom, [](const Sysroot& r) { r.write(first_video, "not a video at all\n"); }, {},
     1, {gl_dir + "MainAnimation_LowNoise.mp4: GStreamer cannot play it"}},
    {"VideoSoundOnly", sound_custom, [](const Sysroot& r) { copy_clip(clips().sound_only, r.path(first_video)); },
     {}, 1, {gl_dir + "MainAnimation_LowNoise.mp4: has no video stream, only sound"}},
    {"PlaylistNoFilename", sound_custom,
     [](const Sysroot& r) { write_playlist_entry(r, "nofile.conf", "[hestrin]\nsound=s\n"); }, {}, 1,
     {"ROOT/etc/hestrin.d/nofile.conf: has no 'filename' key in its [hestrin] group, so no video; the "
      "splash skips this entry"}},
    {"PlaylistNoGroup", sound_custom,
     [](const Sysroot& r) { write_playlist_entry(r, "group.conf", "[other]\nfilename=welcome.ogg\n"); }, {}, 1,
     {"ROOT/etc/hestrin.d/group.conf: has no [hestrin] group"}},
    {"PlaylistVideoMissing", sound_custom,
     [](const Sysroot& r) { write_playlist_entry(r, "typo.conf", "[hestrin]\nfilename=welcom.ogg\n"); }, {}, 1,
     {"ROOT/etc/hestrin.d/typo.conf: its video ROOT/usr/share/hestrin/media/welcom.ogg does not exist; the "
      "splash skips this entry"}},
    {"PlaylistVideoIsDirectory", sound_custom,
     [](const Sysroot& r) {
       r.make_dir("/usr/share/hestrin/media/clips");
       write_playlist_entry(r, "dir.conf", "[hestrin]\nfilename=clips\n");
     },
     {}, 1,
     {"ROOT/etc/hestrin.d/dir.conf: its video ROOT/usr/share/hestrin/media/clips: is a directory, not a video; "
      "the splash skips this entry"}},
    {"PlaylistUri", sound_custom,
     [](const Sysroot& r) {
       // The base installation does hold this welcome.ogg, so the entry fails for the way it is
       // written and not for a missing video. PlaylistAbsolutePath works the same way.
       write_playlist_entry(r, "uri.conf", "[hestrin]\nfilename=file:///usr/share/hestrin/media/welcome.ogg\n");
     },
     {}, 1,
     {"ROOT/etc/hestrin.d/uri.conf: its video ", " does not exist ('filename' "
      "'file:///usr/share/hestrin/media/welcome.ogg' is taken as a name under ROOT/usr/share/hestrin/media/, "
      "not as a URI); the splash skips this entry"}},
    {"PlaylistNotKeyFile", sound_custom,
     [](const Sysroot& r) { write_playlist_entry(r, "broken.conf", "this is = not [a key file\n"); }, {}, 1,
     {"ROOT/etc/hestrin.d/broken.conf: not a key file the splash can read", "the splash skips it"}},
    {"PlaylistAbsolutePath", sound_custom,
     [](const Sysroot& r) {
       write_playlist_entry(r, "abs.conf", "[hestrin]\nfilename=/usr/share/hestrin/media/welcome.ogg\n");
     },
     {}, 1, {"ROOT/etc/hestrin.d/abs.conf: its 'filename' is the absolute path", "the splash skips this entry"}},
    {"PlaylistSoundOnly", sound_custom,
     [](const Sysroot& r) {
       // The entry and its file are both in order, so the check has to open the clip to find that
       // it has no video stream.
       copy_clip(clips().sound_only, r.path("/usr/share/hestrin/media/jingle.ogg"));
       write_playlist_entry(r, "jingle.conf", "[hestrin]\nfilename=jingle.ogg\n");
     },
     {}, 1, {"ROOT/etc/hestrin.d/jingle.conf: its video ROOT/usr/share/hestrin/media/jingle.ogg: has no video stream"}},
    {"PlaylistDefaultConf", sound_custom,
     [](const Sysroot& r) { write_playlist_entry(r, "default.conf", "[hestrin]\nfilename=welcome.ogg\n"); }, {},
     0, {"warning: ROOT/etc/hestrin.d/default.conf: never read as a playlist entry"}},
};

class ThemeCheck : public testing::TestWithParam<Case> {};

// Each row gets a root of its own, so damage cannot leak into another case. The expected texts are
// looked up one by one in standard output; their order is not checked.
TEST_P(ThemeCheck, NamesWhatTheSplashDoes) {
  const Case& c = GetParam();
  auto root = harness::make_sysroot();
  ASSERT_TRUE(root);
  c.base(*root);
  // An empty std::function tests as false, and calling one would throw. The sound cases leave it
  // empty.
  if (c.damage) c.damage(*root);
  std::vector<std::string> args = {"check"};
  args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
  args.push_back(root->dir);
  const harness::ProgramRun run = run_tool(args);
  // The tool prints ROOT with symbolic links resolved. Where the temporary directory is reached
  // through a link, root->dir would not match the output.
  const std::string real_root = fs::canonical(root->dir).string();
  EXPECT_EQ(run.status, c.status) << run.describe();
  for (const std::string& text : c.expected) {
    EXPECT_NE(run.out.find(with_root(text, real_root)), std::string::npos)
        << "expected: " << with_root(text, real_root) << "\n--- output:\n" << run.out;
  }
  // A sound installation names no problem at all.
  if (c.status == 0) {
    // Warnings are allowed with status 0, but a problem must come with status 1. This catches a
    // tool that prints one and still reports success.
    EXPECT_EQ(run.out.find("problem: "), std::string::npos) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Installations, ThemeCheck, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// ---- Usage ------------------------------------------------------------------------

struct Usage {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string expected;  // in standard output or error
};

// Status 2 keeps wrong usage apart from a broken installation, which gives 1. Each wrong row has a
// single mistake: PreviewNotPng, for one, names an existing directory as ROOT so that just the
// output's name is at fault.
const Usage usages[] = {
    {"NoCommand", {}, 2, "missing COMMAND"},
    {"UnknownCommand", {"verify"}, 2, "unknown command 'verify'"},
    {"UnknownOption", {"check", "--colour"}, 2, "unknown option '--colour'"},
    {"BadScreen", {"check", "--screen", "854by480"}, 2, "invalid screen size '854by480'"},
    {"ZeroScreen", {"check", "--screen", "0x480"}, 2, "invalid screen size"},
    {"RootMissing", {"check", "/nonexistent/lumivane-root"}, 2, "cannot read ROOT '/nonexistent/lumivane-root'"},
    {"RootIsFile", {"check", "/etc/hostname"}, 2, "cannot read ROOT"},
    {"TooManyArguments", {"check", "/tmp", "/tmp"}, 2, "too many arguments"},
    {"PreviewWithoutOutput", {"preview"}, 2, "missing OUTPUT.png"},
    {"PreviewNotPng", {"preview", "/tmp", "sheet.jpg"}, 2, "OUTPUT must be a .png file"},
    {"Help", {"--help"}, 0, "Usage: lumivane-theme COMMAND"},
    {"CheckHelp", {"check", "--help"}, 0, "Exit status: 0 when nothing is wrong"},
    {"PreviewHelp", {"preview", "--help"}, 0, "Usage: lumivane-theme preview"},
};

class ThemeUsage : public testing::TestWithParam<Usage> {};

TEST_P(ThemeUsage, StatusAndMessage) {
  const Usage& u = GetParam();
  const harness::ProgramRun run = run_tool(u.args);
  EXPECT_EQ(run.status, u.status) << run.describe();
  // Help goes to one stream and errors to another, so both are searched together and the table
  // need not say which.
  EXPECT_NE((run.out + run.err).find(u.expected), std::string::npos) << run.describe();
}

INSTANTIATE_TEST_SUITE_P(Commands, ThemeUsage, testing::ValuesIn(usages),
                         [](const testing::TestParamInfo<Usage>& info) { return info.param.name; });

// ROOT comes from LUMIVANE_SYSROOT when it is not given.
TEST(ThemeCheckRoot, TakenFromTheEnvironment) {
  auto root = harness::make_sysroot();
  sound_default(*root);
  remove(*root, themes + "/default/b.jpg");
  // The empty picture makes the tool print a message with a full path in it, which shows below
  // that it checked this root and not some other one.
  write_file(root->path(themes + "/default/b.jpg"), "");
  // Set in the test's own process, from which the tool inherits it. It is unset right after the
  // run and before the checks, so that later tests in this process do not see it.
  g_setenv("LUMIVANE_SYSROOT", root->dir.c_str(), TRUE);
  const harness::ProgramRun run = run_tool({"check"});
  g_unsetenv("LUMIVANE_SYSROOT");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find(fs::canonical(root->dir).string() + "/usr/share/Lumivane/themes/default/b.jpg: an "
                                                              "empty file"),
            std::string::npos)
      << run.out;
}

// ---- Preview -----------------------------------------------------------------------

struct PngPicture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // Gives the pixel as 0xRRGGBB, the form frame_colours uses. Rows follow each other without
  // padding: in a sheet 1317 pixels wide, pixel (1, 2) starts at (2 x 1317 + 1) x 3 = 7905. There
  // is no bounds check, so x and y must lie inside the picture.
  uint32_t at(uint32_t x, uint32_t y) const {
    const size_t i = (size_t(y) * width + x) * 3;
    return uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2];
  }
};

bool read_png(const std::string& path, PngPicture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // The format must be set between the two libpng calls: begin fills in the file's own format, and
  // both PNG_IMAGE_SIZE and finish go by whatever stands here. With RGB the result has three bytes
  // a pixel, as at() assumes.
  image.format = PNG_FORMAT_RGB;
  picture.width = image.width;
  picture.height = image.height;
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 tells libpng to pack the rows tightly, which is the layout at() computes
  // with.
  const bool ok = png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr);
  png_image_free(&image);
  return ok;
}

// The frame sequence played by the real splash: six frames and the spinner,
// seven cells of 427x240 with a caption strip, three to a row.
TEST(ThemePreview, FrameSequenceContactSheet) {
  auto root = harness::make_sysroot();
  sound_dravel(*root);
  const std::string sheet = root->dir + "/sheet.png";
  const harness::ProgramRun run = run_tool({"preview", root->dir, sheet});
  ASSERT_EQ(run.status, 0) << run.describe();

  PngPicture picture;
  ASSERT_TRUE(read_png(sheet, picture)) << run.describe();
  // A cell is the 854x480 screen at half size, with 24 pixels of caption below and 12 of spacing,
  // half of it on each side. That makes 439 by 276, and seven cells at three to a row need three
  // rows: a sheet of 1317 by 828.
  constexpr uint32_t cell_width = 427 + 12, cell_height = 240 + 24 + 12;
  EXPECT_EQ(picture.width, 3 * cell_width);
  EXPECT_EQ(picture.height, 3 * cell_height);
  // Each frame's colour in the middle of its cell, in order.
  for (uint32_t i = 0; i < 6; ++i) {
    // Cell 4 is in column 1 and row 1, so its middle is at x = 439 + 6 + 213 = 658 and y = 276 + 6
    // + 120 = 402. The middle is sampled because a 120x80 frame covers just a part of the screen.
    const uint32_t x = (i % 3) * cell_width + 6 + 427 / 2;
    const uint32_t y = (i / 3) * cell_height + 6 + 240 / 2;
    EXPECT_TRUE(harness::colour_near(picture.at(x, y), frame_colours[i], 40))
        << "cell " << i << " shows " << std::hex << picture.at(x, y) << "\n" << run.out;
  }
  // Nothing was written into the installation.
  EXPECT_FALSE(fs::exists(root->path("/var/run/upstart.fifo")));
}

// With LUMIVANE_RETAIN_SPLASH=1 the sheet ends with what stays on the screen
// once the splash has gone: the spinner it showed last, handed over to the
// root window.
TEST(ThemePreview, TheHandOverIsTheLastCell) {
  auto root = harness::make_sysroot();
  sound_dravel(*root);
  const std::string sheet = root->dir + "/sheet.png";
  const harness::ProgramRun run = run_tool({"preview", root->dir, sheet}, {"LUMIVANE_RETAIN_SPLASH=1"});
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_NE(run.out.find("the hand-over: the root window's background is pixmap"), std::string::npos) << run.out;

  PngPicture picture;
  ASSERT_TRUE(read_png(sheet, picture)) << run.out << run.err;
  constexpr uint32_t cell_width = 427 + 12, cell_height = 240 + 24 + 12;
  // The eighth cell still fits into the third row, so the height is the same as without the
  // hand-over. It is an ASSERT because the pixels read below lie in that third row, and at() does
  // not check its bounds.
  ASSERT_EQ(picture.height, 3 * cell_height) << run.out;
  // The eighth cell shows what the seventh (the spinner) did, and not the
  // black or weave of an empty root window.
  const uint32_t spinner_x = 0 * cell_width + 6, handed_x = 1 * cell_width + 6, y = 2 * cell_height + 6;
  // Offsets within the 427x240 picture of a cell, near two corners, in the middle and towards the
  // lower left. Comparing several places keeps a root window of one plain colour from passing by a
  // match at a single point.
  for (const auto& [dx, dy] : {std::pair{20u, 20u}, {427u / 2, 240u / 2}, {400u, 220u}, {60u, 200u}}) {
    const uint32_t spinner = picture.at(spinner_x + dx, y + dy), handed = picture.at(handed_x + dx, y + dy);
    EXPECT_TRUE(harness::colour_near(handed, spinner, 24))
        << "at " << dx << "," << dy << ": " << std::hex << handed << " after the end, " << spinner
        << " while the spinner ran\n" << run.out;
  }
}

}  // namespace
