// Writes the seed corpora of the fuzz targets: small valid JPEG pictures of
// every kind the loader meets (baseline, progressive, greyscale, CMYK and
// YCCK, restart markers, arithmetic coding, odd sizes, larger than the
// screen) beside copies of the shared decompression bombs, small PVR
// textures beside copies of the shared reference textures, playlist key
// files, theme trees and what a system bus sends.
//
//   fuzz_seeds OUTPUT_DIR [SHARED_DIR]
//
// SHARED_DIR is the project's shared folder, with pvrtc/ and bombs/.
// OUTPUT_DIR/<target>/ receives the seeds of each target.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>

#include "tests/harness/dbus_bytes.h"

namespace {

namespace fs = std::filesystem;

bool write_bytes(const fs::path& path, std::string_view bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

// ---- JPEG -------------------------------------------------------------------

struct JpegSeed {
  const char* name;
  int width, height;
  J_COLOR_SPACE input;  // JCS_RGB, JCS_GRAYSCALE or JCS_CMYK
  J_COLOR_SPACE stored = JCS_UNKNOWN;  // colour space in the file; unknown: libjpeg's default
  bool progressive = false;
  unsigned restart_rows = 0;
  bool arithmetic = false;
  bool optimise = false;
  bool full_chroma = false;  // 4:4:4 instead of 4:2:0
  int quality = 85;
};

// A picture with edges and gradients, so every block has AC coefficients.
uint8_t sample(int x, int y, int c) {
  return uint8_t((x * 37 + y * 11 + c * 80 + ((x / 3 + y / 5) % 2) * 96) & 0xFF);
}

bool write_jpeg(const fs::path& path, const JpegSeed& seed) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const int components = seed.input == JCS_GRAYSCALE ? 1 : seed.input == JCS_CMYK ? 4 : 3;
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = JDIMENSION(seed.width);
  info.image_height = JDIMENSION(seed.height);
  info.input_components = components;
  info.in_color_space = seed.input;
  jpeg_set_defaults(&info);
  if (seed.stored != JCS_UNKNOWN) jpeg_set_colorspace(&info, seed.stored);
  jpeg_set_quality(&info, seed.quality, TRUE);
  if (seed.progressive) jpeg_simple_progression(&info);
  info.restart_in_rows = int(seed.restart_rows);
  info.arith_code = seed.arithmetic ? TRUE : FALSE;
  info.optimize_coding = seed.optimise ? TRUE : FALSE;
  if (seed.full_chroma) {
    for (int c = 0; c < info.num_components; ++c) {
      info.comp_info[c].h_samp_factor = 1;
      info.comp_info[c].v_samp_factor = 1;
    }
  }
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(size_t(seed.width) * size_t(components));
  while (info.next_scanline < info.image_height) {
    const int y = int(info.next_scanline);
    for (int x = 0; x < seed.width; ++x) {
      for (int c = 0; c < components; ++c) row[size_t(x * components + c)] = sample(x, y, c);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(file) == 0;
}

bool write_jpeg_seeds(const fs::path& dir) {
  const JpegSeed seeds[] = {
      {"baseline-16x16.jpg", 16, 16, JCS_RGB},
      {"baseline-odd-17x13.jpg", 17, 13, JCS_RGB},
      {"baseline-1x1.jpg", 1, 1, JCS_RGB},
      {"baseline-444-24x8.jpg", 24, 8, JCS_RGB, JCS_UNKNOWN, false, 0, false, false, true},
      {"wide-100x2.jpg", 100, 2, JCS_RGB, JCS_UNKNOWN, false, 0, false, false, false, 40},
      {"grey-9x7.jpg", 9, 7, JCS_GRAYSCALE},
      {"progressive-24x20.jpg", 24, 20, JCS_RGB, JCS_UNKNOWN, true},
      {"progressive-grey-13x11.jpg", 13, 11, JCS_GRAYSCALE, JCS_UNKNOWN, true},
      {"restart-32x24.jpg", 32, 24, JCS_RGB, JCS_UNKNOWN, false, 1},
      {"progressive-restart-32x32.jpg", 32, 32, JCS_RGB, JCS_UNKNOWN, true, 1},
      {"arithmetic-16x16.jpg", 16, 16, JCS_RGB, JCS_UNKNOWN, false, 0, true},
      {"optimised-20x20.jpg", 20, 20, JCS_RGB, JCS_UNKNOWN, false, 0, false, true},
      {"cmyk-8x8.jpg", 8, 8, JCS_CMYK},
      {"ycck-8x8.jpg", 8, 8, JCS_CMYK, JCS_YCCK},
      {"rgb-stored-8x8.jpg", 8, 8, JCS_RGB, JCS_RGB},
      // Larger than the screen, so the screen-sized window crops it.
      {"larger-than-screen-880x500.jpg", 880, 500, JCS_RGB, JCS_UNKNOWN, false, 0, false, true,
       false, 5},
  };
  for (const JpegSeed& seed : seeds) {
    if (!write_jpeg(dir / seed.name, seed)) return false;
  }
  return true;
}

// ---- PVR --------------------------------------------------------------------

void put_le32(std::string& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + size_t(i)] = char(uint8_t(value >> (8 * i)));
}

// A legacy PVR header and `data_length` bytes of PVRTC data (any bits are
// valid PVRTC), followed by `trailing` bytes after the data length.
std::string pvr_file(uint32_t width, uint32_t height, uint32_t data_length, uint32_t mipmaps,
                     uint32_t alpha_mask, size_t trailing = 0) {
  std::string bytes(52 + data_length + trailing, '\0');
  put_le32(bytes, 0, 52);
  put_le32(bytes, 4, height);
  put_le32(bytes, 8, width);
  put_le32(bytes, 12, mipmaps);
  put_le32(bytes, 16, alpha_mask ? 0x8019 : 0x8018);
  put_le32(bytes, 20, data_length);
  put_le32(bytes, 24, 4);
  put_le32(bytes, 40, alpha_mask);
  std::memcpy(bytes.data() + 44, "PVR!", 4);
  put_le32(bytes, 48, 1);
  uint32_t state = width * 2654435761u ^ height;
  for (size_t i = 52; i < bytes.size(); ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = char(state >> 24);
  }
  return bytes;
}

// Copies the files of `from` whose names end in `extension` into `dir`.
bool copy_shared(const fs::path& from, const char* extension, const fs::path& dir) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(from, error)) {
    if (entry.path().extension() != extension) continue;
    // The shared files are read-only: the copy is made anew, writable.
    const fs::path copy = dir / entry.path().filename();
    fs::remove(copy, error);
    if (!fs::copy_file(entry.path(), copy, error)) return false;
    fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add, error);
  }
  return true;
}

bool write_pvr_seeds(const fs::path& dir, const fs::path& shared) {
  struct Seed {
    const char* name;
    std::string bytes;
  };
  const Seed seeds[] = {
      {"opaque-8x8.pvr", pvr_file(8, 8, 32, 0, 0)},
      {"alpha-16x16.pvr", pvr_file(16, 16, 128, 0, 0xFF000000)},
      {"tiny-1x1.pvr", pvr_file(1, 1, 32, 0, 0)},
      {"narrow-2x32.pvr", pvr_file(2, 32, 128, 0, 1)},
      {"wide-64x8.pvr", pvr_file(64, 8, 256, 0, 0)},
      {"mipmaps-32x32.pvr", pvr_file(32, 32, 512 + 128 + 32 * 4, 4, 0xFF000000, 7)},
  };
  for (const Seed& seed : seeds) {
    if (!write_bytes(dir / seed.name, seed.bytes)) return false;
  }
  // The shared reference textures, made by the encoder of real pictures.
  return copy_shared(shared / "pvrtc", ".pvr", dir);
}

// ---- Playlist key files and theme trees ---------------------------------------

bool write_text_seeds(const fs::path& dir, const std::vector<std::pair<const char*, std::string>>& seeds) {
  for (const auto& [name, text] : seeds) {
    if (!write_bytes(dir / name, text)) return false;
  }
  return true;
}

using namespace std::string_literals;

const std::vector<std::pair<const char*, std::string>> playlist_seeds = {
    {"relative.conf", "[hestrin]\nfilename=clip.mp4\nsound=sea.wav\nduration=12\n"},
    {"absolute.conf", "[hestrin]\nfilename=/data/clip.mp4\nsound=/data/sea.wav\nduration=-5\n"},
    {"letter-s.conf", "[hestrin]\nfilename=sub/clip.mp4\nsound=s\n"},
    {"empty-values.conf", "[hestrin]\nfilename=\nsound=\nduration=\n"},
    {"comments.conf", "# playlist entry\n\n[hestrin]\n# the clip\nfilename=a b.mp4\nduration=ten\n"},
    {"escapes.conf", "[hestrin]\nfilename=\\s lead\\tand\\\\back\\n.mp4\nsound=x\\\n"},
    {"locale.conf", "[hestrin]\nfilename=clip.mp4\nfilename[fi]=leike.mp4\nduration=2147483647\n"},
    {"other-group.conf", "[other]\nfilename=clip.mp4\n[hestrin]\nduration=3\n[hestrin]\nsound=b.wav\n"},
    {"utf8.conf", "\xEF\xBB\xBF[hestrin]\nfilename=k\xC3\xA4ynnistys.mp4\n"},
    {"not-a-key-file.conf", "this is not a key file\n"},
    {"empty.conf", ""},
};

// First byte: what stands at the configuration file's path ('0' nothing,
// '1' a file, '2' a directory); then the file's first line; then entries.
const std::vector<std::pair<const char*, std::string>> theme_seeds = {
    {"default-missing-conf", "0\nddefault\nfdefault/a.jpg\nfdefault/b.jpg\nddefault/sub\n"},
    {"custom", "1custom\ndcustom\nfcustom/tarvo-logo.jpg\nfcustom/tarvo-logo-end.jpg\nddefault\n"},
    {"custom-missing", "1custom\nddefault\nfdefault/only.jpg\n"},
    {"opengl", "1opengl\ndopengl\ndcustom\nfcustom/tarvo-logo.jpg\n"},
    {"dravel", "1dravel\nfdravel/0.jpg\nfdravel/2.jpg\nfdravel/7.jpg\n"},
    {"own-slash", "1custom/\nfcustom/tarvo-logo.jpg\nfcustom/extra.jpg\n"},
    {"carriage-return", "1custom\r\ndcustom\r\nfcustom\r/x.jpg\nddefault\n"},
    {"links", "1mine\nfmine/pic.jpg\nlmine/loop\nLmine/dangling\ndmine/dir\nfmine/notes.txt\n"},
    {"nul-in-name", "1custom\0extra\ndcustom\nfdefault/a.jpg\n"s},
    {"conf-directory", "2\nfdefault/a.jpg\n"},
    {"nothing", "1custom\n"},
};

// ---- System-bus streams -----------------------------------------------------------

// First byte: the reader ('0' authentication and Hello, '1' the wait for
// the answer to serial 7, '2' the main loop's reads, each before the end of
// the stream; '3' the wait for that answer on a stream that goes on); then
// the bus's bytes.
std::vector<std::pair<const char*, std::string>> bus_seeds() {
  using harness::bus_answer, harness::bus_call, harness::bus_signal;
  const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
  return {
      {"join", "0" + ok + bus_answer(DBUS_MESSAGE_TYPE_METHOD_RETURN, 1, ":1.5") + bus_signal()},
      {"hello-refused", "0" + ok + bus_answer(DBUS_MESSAGE_TYPE_ERROR, 1, "no")},
      {"rejected", "0REJECTED EXTERNAL\r\n"},
      {"answer", "1" + bus_answer(DBUS_MESSAGE_TYPE_METHOD_RETURN, 7)},
      {"error", "1" + bus_answer(DBUS_MESSAGE_TYPE_ERROR, 7, "absent")},
      {"calls-then-answer", "1" + bus_call("org.freedesktop.DBus.Peer", "Ping") +
                                bus_call("org.freedesktop.DBus.Peer", "GetMachineId") +
                                bus_call("org.example.Any", "Poke", false, "x") +
                                bus_call("org.example.Any", "Quiet", true) + bus_signal() +
                                bus_answer(DBUS_MESSAGE_TYPE_METHOD_RETURN, 7)},
      {"answer-stream-on", "3" + bus_signal() + bus_call("org.freedesktop.DBus.Peer", "Ping") +
                               bus_answer(DBUS_MESSAGE_TYPE_ERROR, 7, "absent")},
      {"reads", "2" + bus_signal() + bus_call("org.freedesktop.DBus.Peer", "Ping") +
                    bus_call("org.freedesktop.DBus.Peer", "Hop") + bus_answer(DBUS_MESSAGE_TYPE_METHOD_RETURN, 3)},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR [SHARED_DIR]\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path shared = argc > 2 ? argv[2] : "";
  for (const char* target : {"jpeg", "pvr", "playlist", "theme", "bus"}) fs::create_directories(out / target);
  const bool written = write_jpeg_seeds(out / "jpeg") &&
                       copy_shared(shared / "bombs", ".jpg", out / "jpeg") &&
                       write_pvr_seeds(out / "pvr", shared) &&
                       write_text_seeds(out / "playlist", playlist_seeds) &&
                       write_text_seeds(out / "theme", theme_seeds) &&
                       write_text_seeds(out / "bus", bus_seeds());
  if (!written) {
    std::fprintf(stderr, "fuzz_seeds: cannot write the seeds under %s\n", out.c_str());
    return 1;
  }
  return 0;
}
