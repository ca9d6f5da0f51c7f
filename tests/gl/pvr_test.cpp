// PVR file checks, the software PVRTC decoder (hand-made blocks and real
// files with reference decodes) and the pvrenc encoder's quality.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "gl/pvrtc.h"
#include "tests/gl/allocations.h"
#include "tests/harness/harness.h"
#include "tools/pvrenc/pvrtc_encode.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "lumivane-pvr-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

using harness::put_le32;

struct HeaderFields {
  uint32_t height = 16;
  uint32_t width = 16;
  uint32_t mipmaps = 0;
  uint32_t data_length = 128;
  uint32_t alpha_mask = 0;
};

// A header with the given fields followed by `data_bytes` bytes of data.
std::vector<uint8_t> pvr_bytes(const HeaderFields& fields, size_t data_bytes) {
  std::vector<uint8_t> bytes(pvr_header_size + data_bytes, 0x5A);
  put_le32(bytes, 0, 52);
  put_le32(bytes, pvr_offset_height, fields.height);
  put_le32(bytes, pvr_offset_width, fields.width);
  put_le32(bytes, pvr_offset_mipmaps, fields.mipmaps);
  put_le32(bytes, pvr_offset_flags, 0x8219);
  put_le32(bytes, pvr_offset_data_length, fields.data_length);
  put_le32(bytes, pvr_offset_bits_per_pixel, 4);
  for (size_t offset : {28, 32, 36}) put_le32(bytes, offset, 0);
  put_le32(bytes, pvr_offset_alpha_mask, fields.alpha_mask);
  std::memcpy(bytes.data() + pvr_offset_tag, "PVR!", 4);
  put_le32(bytes, pvr_offset_surfaces, 1);
  return bytes;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
  const std::string bytes = harness::read_file(path).value_or("");
  return {bytes.begin(), bytes.end()};
}

// ---- Loader ---------------------------------------------------------------

struct Refusal {
  const char* name;
  std::vector<uint8_t> bytes;
};

std::vector<Refusal> refusals() {
  std::vector<Refusal> cases;
  const std::vector<uint8_t> good = pvr_bytes({}, 128);
  cases.push_back({"empty file", {}});
  cases.push_back({"header one byte short", std::vector<uint8_t>(good.begin(), good.begin() + 51)});
  for (size_t i = 0; i < 4; ++i) {
    std::vector<uint8_t> bad_tag = good;
    bad_tag[pvr_offset_tag + i] ^= 0x20;  // "pVR!", "PvR!", ...
    cases.push_back({"tag byte differs", bad_tag});
  }
  cases.push_back({"data one byte short", pvr_bytes({}, 127)});
  cases.push_back({"data length below what 16x16 needs", pvr_bytes({.data_length = 64}, 64)});
  cases.push_back({"width not a power of two", pvr_bytes({.width = 12}, 128)});
  cases.push_back({"height not a power of two", pvr_bytes({.height = 24}, 256)});
  cases.push_back({"width 0", pvr_bytes({.width = 0}, 128)});
  cases.push_back({"height 0", pvr_bytes({.height = 0}, 128)});
  cases.push_back({"65536 x 65536", pvr_bytes({.height = 65536, .width = 65536}, 128)});
  cases.push_back({"8192 wide", pvr_bytes({.height = 8, .width = 8192, .data_length = 32768}, 32768)});
  cases.push_back({"data length 0xFFFFFFFF", pvr_bytes({.data_length = 0xFFFFFFFF}, 128)});
  cases.push_back({"data length 0", pvr_bytes({.data_length = 0}, 128)});
  return cases;
}

TEST(PvrReadFile, RefusesBrokenAndAbsurdFiles) {
  TempDir dir;
  for (const Refusal& refusal : refusals()) {
    SCOPED_TRACE(refusal.name);
    const fs::path path = dir.path / "t.pvr";
    write_file(path, refusal.bytes);
    PvrFile file;
    file.width = 77;
    EXPECT_FALSE(pvr_read_file(path.c_str(), file));
    EXPECT_EQ(file.width, 77u) << "a refused file leaves the record alone";
  }
  PvrFile file;
  EXPECT_FALSE(pvr_read_file((dir.path / "missing.pvr").c_str(), file));
  EXPECT_FALSE(pvr_read_file(dir.path.c_str(), file)) << "a directory";
}

// A FIFO at a texture's path must not hold the main loop until some writer
// comes: it is refused like any other file that is not a regular one.
TEST(PvrReadFile, RefusesAFifoWithoutWaitingForAWriter) {
  TempDir dir;
  const fs::path path = dir.path / "fifo.pvr";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] {
    PvrFile file;
    return pvr_read_file(path.c_str(), file);
  });
  if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let a reader stuck in open() go: a writer comes and leaves at once.
    close(open(path.c_str(), O_WRONLY | O_NONBLOCK));
    ADD_FAILURE() << "pvr_read_file waited for a writer";
  }
  EXPECT_FALSE(read.get());
}

TEST(PvrReadFile, WidthFromOffset8HeightFromOffset4) {
  TempDir dir;
  const fs::path path = dir.path / "t.pvr";
  write_file(path, pvr_bytes({.height = 128, .width = 256, .data_length = 16384}, 16384));
  PvrFile file;
  ASSERT_TRUE(pvr_read_file(path.c_str(), file));
  EXPECT_EQ(file.width, 256u);
  EXPECT_EQ(file.height, 128u);
}

TEST(PvrReadFile, KeepsTheWholeDataLengthWhateverTheMipmapCount) {
  TempDir dir;
  const fs::path path = dir.path / "t.pvr";
  // 16x16 with mipmaps 8x8, 4x4, 2x2 and 1x1 (32 bytes each) and trailing bytes.
  write_file(path, pvr_bytes({.mipmaps = 4, .data_length = 128 + 4 * 32}, 128 + 4 * 32 + 100));
  PvrFile file;
  ASSERT_TRUE(pvr_read_file(path.c_str(), file));
  EXPECT_EQ(file.data.size(), 256u) << "bytes after the data length are ignored";
}

TEST(PvrReadFile, FormatFollowsTheAlphaMask) {
  struct Case {
    uint32_t alpha_mask;
    uint32_t format;
  };
  const Case cases[] = {{0, 0x8C00}, {1, 0x8C02}, {0xFF000000, 0x8C02}, {0x80000000, 0x8C02}};
  TempDir dir;
  for (const Case& c : cases) {
    const fs::path path = dir.path / "t.pvr";
    write_file(path, pvr_bytes({.alpha_mask = c.alpha_mask}, 128));
    PvrFile file;
    ASSERT_TRUE(pvr_read_file(path.c_str(), file));
    EXPECT_EQ(file.gl_format, c.format) << "alpha mask " << c.alpha_mask;
  }
}

TEST(PvrtcSize, PadsSidesToEight) {
  EXPECT_EQ(pvrtc_4bpp_size(1, 1), 32u);
  EXPECT_EQ(pvrtc_4bpp_size(4, 16), 64u);
  EXPECT_EQ(pvrtc_4bpp_size(1024, 512), 262144u);
}

// The hardware upload hands the driver level 0 alone: its own size, whatever
// follows it in the data.
TEST(PvrLevel0Size, IsTheBaseLevelAloneAndNeedsAWholeOne) {
  struct Case {
    const char* name;
    uint32_t width, height;
    size_t data_bytes;
    size_t expected;
  };
  const Case cases[] = {
      {"data exactly level 0", 64, 32, 1024, 1024},
      {"16x16 with 8x8 .. 1x1 after it", 16, 16, 128 + 4 * 32, 128},
      {"sides below 8 take 32 bytes", 4, 2, 32, 32},
      {"one byte short of level 0", 64, 32, 1023, 0},
      {"no data", 8, 8, 0, 0},
  };
  for (const Case& c : cases) {
    PvrFile file;
    file.width = c.width;
    file.height = c.height;
    file.data.assign(c.data_bytes, 0);
    EXPECT_EQ(pvr_level0_size(file), c.expected) << c.name;
  }
}

// ---- Block order -----------------------------------------------------------

TEST(PvrtcBlockIndex, MortonOrderWithTheLongerSideOnTop) {
  struct Case {
    uint32_t blocks_x, blocks_y, x, y, index;
  };
  const Case cases[] = {
      {4, 4, 0, 0, 0},  {4, 4, 0, 1, 1},  {4, 4, 1, 0, 2}, {4, 4, 1, 1, 3},
      {4, 4, 2, 0, 8},  {4, 4, 0, 2, 4},  {4, 4, 3, 3, 15},
      {8, 2, 5, 1, 11},  // y bit 0 -> 1, x bit 0 -> 2, x >> 1 = 2 -> 8
      {2, 8, 1, 5, 11},  // y bit 0 -> 1, x bit 0 -> 2, y >> 1 = 2 -> 8
      {1, 1, 0, 0, 0},   {4, 1, 3, 0, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pvrtc_block_index(c.blocks_x, c.blocks_y, c.x, c.y), c.index)
        << c.blocks_x << "x" << c.blocks_y << " block (" << c.x << ", " << c.y << ")";
  }
}

// ---- Decoder on hand-made blocks ---------------------------------------------

// Block words: modulation first, then colour (A in the low half, B in the high).
struct BlockWords {
  uint32_t modulation;
  uint32_t colour;
};

// Data for a texture of blocks_x by blocks_y blocks (laid out as PVRTC
// stores them for the 2-block-high grids used here: y bit 0, then x above it).
std::vector<uint8_t> texture_data(uint32_t blocks_x, uint32_t blocks_y,
                                  const std::function<BlockWords(uint32_t x, uint32_t y)>& block) {
  std::vector<uint8_t> data(size_t(blocks_x) * blocks_y * 8);
  for (uint32_t y = 0; y < blocks_y; ++y) {
    for (uint32_t x = 0; x < blocks_x; ++x) {
      const size_t index = blocks_y == 2 ? (y & 1) | (x & 1) << 1 | (x >> 1) << 2
                                         : pvrtc_block_index(blocks_x, blocks_y, x, y);
      put_le32(data, index * 8, block(x, y).modulation);
      put_le32(data, index * 8 + 4, block(x, y).colour);
    }
  }
  return data;
}

std::vector<uint8_t> decode(const std::vector<uint8_t>& data, uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(size_t(width) * height * 4);
  EXPECT_TRUE(pvrtc_decode_4bpp(data, width, height, rgba));
  return rgba;
}

using Rgba = std::array<int, 4>;
Rgba pixel(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x, uint32_t y) {
  const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Opaque colour A black (RGB 554 all 0), opaque B white (RGB 555 all 31).
constexpr uint32_t black_a_white_b = 0x8000u | 0xFFFFu << 16;

TEST(PvrtcDecode, EqualBlocksGiveOneColourEverywhere) {
  struct Case {
    uint32_t colour;
    Rgba expected;
  };
  const Case cases[] = {
      // Opaque A: r 31, g 0, b 4 bits 15 (-> 5 bits 31); B the same.
      {0x8000 | 31 << 10 | 15 << 1 | (0x8000u | 31 << 10 | 31) << 16, {255, 0, 255, 255}},
      // Opaque A and B r 16, g 8, b 8 (A's blue: 4 bits 4 -> 5 bits 8).
      {0x8000 | 16 << 10 | 8 << 5 | 4 << 1 | (0x8000u | 16 << 10 | 8 << 5 | 8) << 16,
       {132, 66, 66, 255}},
  };
  for (const Case& c : cases) {
    const auto data = texture_data(2, 2, [&](uint32_t, uint32_t) { return BlockWords{0, c.colour}; });
    const auto rgba = decode(data, 8, 8);
    for (uint32_t y = 0; y < 8; ++y) {
      for (uint32_t x = 0; x < 8; ++x) ASSERT_EQ(pixel(rgba, 8, x, y), c.expected) << x << "," << y;
    }
  }
}

TEST(PvrtcDecode, EachModulationValueInBothModes) {
  struct Case {
    const char* mode;
    uint32_t mode_bit;
    std::array<Rgba, 4> by_value;  // modulation value 0, 1, 2, 3
  };
  const Case cases[] = {
      {"standard: 0, 3/8, 5/8, 1", 0,
       {{{0, 0, 0, 255}, {95, 95, 95, 255}, {159, 159, 159, 255}, {255, 255, 255, 255}}}},
      {"punch-through: 0, 1/2, 1/2 with alpha 0, 1", 1,
       {{{0, 0, 0, 255}, {127, 127, 127, 255}, {127, 127, 127, 0}, {255, 255, 255, 255}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Pixel i of every block gets modulation value i % 4.
    const auto data = texture_data(2, 2, [&](uint32_t, uint32_t) {
      return BlockWords{0xE4E4E4E4, black_a_white_b | c.mode_bit};
    });
    const auto rgba = decode(data, 8, 8);
    for (uint32_t y = 0; y < 8; ++y) {
      for (uint32_t x = 0; x < 8; ++x) {
        ASSERT_EQ(pixel(rgba, 8, x, y), c.by_value[x % 4]) << x << "," << y;
      }
    }
  }
}

TEST(PvrtcDecode, TranslucentColours) {
  // A: ARGB 3443 a 3, r 15, g 0, b 7 -> (255, 0, 255, 102).
  // B: ARGB 3444 a 7, r 0, g 15, b 8 -> (0, 255, 140, 238).
  const auto data = texture_data(2, 2, [](uint32_t, uint32_t) {
    // Columns 0 and 1 of each block modulation value 0, columns 2 and 3 value 3.
    return BlockWords{0xF0F0F0F0, 0x3F0Eu | 0x70F8u << 16};
  });
  const auto rgba = decode(data, 8, 8);
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      const Rgba expected = x % 4 < 2 ? Rgba{255, 0, 255, 102} : Rgba{0, 255, 140, 238};
      ASSERT_EQ(pixel(rgba, 8, x, y), expected) << x << "," << y;
    }
  }
}

TEST(PvrtcDecode, BlendsAcrossBlockCentresWrappingAtTheEdges) {
  // 16 x 8: block column 3 is white, the others black (colour A, modulation
  // 0), so a row runs black to white and back, with the wrap from column 3
  // to column 0 blending the left edge.
  const auto data = texture_data(4, 2, [](uint32_t x, uint32_t) {
    return BlockWords{0, x == 3 ? 0x8000u | 0x7FFE : 0x8000u};
  });
  const auto rgba = decode(data, 16, 8);
  const int expected[16] = {127, 63, 0, 0, 0, 0, 0, 0, 0, 0, 0, 63, 127, 191, 255, 191};
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      ASSERT_EQ(pixel(rgba, 16, x, y), (Rgba{expected[x], expected[x], expected[x], 255}))
          << x << "," << y;
    }
  }
}

TEST(PvrtcDecode, VerticalWrap) {
  // 8 x 16 (2 x 4 blocks): block row 0 white, the others black.
  const auto data = texture_data(2, 4, [](uint32_t, uint32_t y) {
    return BlockWords{0, y == 0 ? 0x8000u | 0x7FFE : 0x8000u};
  });
  const auto rgba = decode(data, 8, 16);
  const int expected[16] = {127, 191, 255, 191, 127, 63, 0, 0, 0, 0, 0, 0, 0, 0, 0, 63};
  for (uint32_t y = 0; y < 16; ++y) EXPECT_EQ(pixel(rgba, 8, 3, y)[0], expected[y]) << y;
}

TEST(PvrtcDecode, SmallTexturesDecodeTheirCornerOfTheEightPixelMinimum) {
  const auto data = texture_data(2, 2, [](uint32_t, uint32_t) {
    return BlockWords{0xE4E4E4E4, black_a_white_b};
  });
  const auto full = decode(data, 8, 8);
  const auto small = decode(data, 4, 2);
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(pixel(small, 4, x, y), pixel(full, 8, x, y));
  }
}

TEST(PvrtcDecode, RefusesWhatItCannotDecode) {
  std::vector<uint8_t> data(512);
  std::vector<uint8_t> rgba(32 * 32 * 4);
  EXPECT_FALSE(pvrtc_decode_4bpp(std::span(data).first(511), 32, 32, rgba)) << "short data";
  EXPECT_FALSE(pvrtc_decode_4bpp(data, 32, 24, std::span(rgba).first(32 * 24 * 4)));
  EXPECT_FALSE(pvrtc_decode_4bpp(data, 32, 32, std::span(rgba).first(100))) << "output size";
  EXPECT_TRUE(pvrtc_decode_4bpp(data, 32, 32, rgba));
}

// ---- Memory that runs out ------------------------------------------------------

// The reader and the decoder, which the tools call directly too, answer
// false when an allocation fails, whichever it is, and succeed with the
// pixels of an undisturbed decode once none does.
TEST(PvrMemory, ReaderAndDecoderFailWhenAnAllocationFails) {
  TempDir dir;
  const fs::path path = dir.path / "t.pvr";
  std::vector<uint8_t> bytes = pvr_bytes({.height = 4, .width = 64, .data_length = 256}, 256);
  for (size_t i = pvr_header_size; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + i / 8);
  write_file(path, bytes);
  // Sides below 8 decode through a padded image: one more allocation.
  auto read_and_decode = [&](std::vector<uint8_t>& rgba) {
    PvrFile file;
    return pvr_read_file(path.c_str(), file) && pvrtc_decode_4bpp(file.data, file.width, file.height, rgba);
  };
  std::vector<uint8_t> undisturbed(4 * 64 * 4);
  ASSERT_TRUE(read_and_decode(undisturbed));

  // Each allocation made in turn fails, until a run makes no more than
  // those before the one armed to fail.
  for (long skip = 0;; ++skip) {
    ASSERT_LT(skip, 100) << "the reader and decoder allocate on without end";
    std::vector<uint8_t> rgba(undisturbed.size(), 0xEE);
    const long before = cpp_allocations();
    fail_allocation(skip);
    const bool ok = read_and_decode(rgba);
    fail_allocation(-1);
    const bool failed_one = cpp_allocations() - before > skip;
    EXPECT_EQ(ok, !failed_one) << "allocation " << skip << (failed_one ? " failed" : " was never made");
    if (ok) {
      EXPECT_EQ(rgba, undisturbed) << "allocation " << skip;
    }
    if (!failed_one) {
      // They do allocate, so failures were met on the way.
      EXPECT_GE(skip, 1);
      break;
    }
  }
}

// ---- Real files ----------------------------------------------------------------

class RealPvrFiles : public testing::TestWithParam<const char*> {};

TEST_P(RealPvrFiles, DecodeToTheReferenceBytes) {
  const fs::path dir = fs::path(LUMIVANE_SOURCE_DIR).parent_path() / "shared" / "pvrtc";
  if (!fs::is_directory(dir)) GTEST_SKIP() << dir << " is absent: no reference textures here";
  const std::string name = GetParam();
  PvrFile file;
  ASSERT_TRUE(pvr_read_file((dir / (name + ".pvr")).c_str(), file));
  const std::vector<uint8_t> expected = read_bytes(dir / (name + ".rgba"));
  ASSERT_EQ(expected.size(), size_t(file.width) * file.height * 4);
  std::vector<uint8_t> rgba(expected.size());
  ASSERT_TRUE(pvrtc_decode_4bpp(file.data, file.width, file.height, rgba));
  size_t first_difference = 0;
  while (first_difference < rgba.size() && rgba[first_difference] == expected[first_difference]) {
    ++first_difference;
  }
  EXPECT_EQ(first_difference, rgba.size()) << "first differing byte";
}

// Level 0 comes first in the data; with mipmaps the data length is the sum
// of every level, each at least 32 bytes, so it is larger than level 0.
TEST(RealPvrFileLevels, Level0SizeOfTheSharedFiles) {
  const fs::path dir = fs::path(LUMIVANE_SOURCE_DIR).parent_path() / "shared" / "pvrtc";
  if (!fs::is_directory(dir)) GTEST_SKIP() << dir << " is absent: no reference textures here";
  struct Case {
    const char* name;
    uint32_t width, height, mipmaps;
    size_t level0;
  };
  const Case cases[] = {
      {"square-128-alpha", 128, 128, 0, 8192},
      {"square-256-opaque", 256, 256, 0, 32768},
      {"wide-1024x512-alpha-mipmaps", 1024, 512, 10, 262144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".pvr");
    PvrFile file;
    ASSERT_TRUE(pvr_read_file(path.c_str(), file));
    EXPECT_EQ(file.width, c.width);
    EXPECT_EQ(file.height, c.height);
    const std::vector<uint8_t> bytes = read_bytes(path);
    ASSERT_GE(bytes.size(), pvr_header_size);
    const uint32_t mipmaps = uint32_t(bytes[pvr_offset_mipmaps]) |
                             uint32_t(bytes[pvr_offset_mipmaps + 1]) << 8 |
                             uint32_t(bytes[pvr_offset_mipmaps + 2]) << 16 |
                             uint32_t(bytes[pvr_offset_mipmaps + 3]) << 24;
    EXPECT_EQ(mipmaps, c.mipmaps);

    EXPECT_EQ(pvr_level0_size(file), c.level0);
    size_t all_levels = 0;
    for (uint32_t level = 0; level <= mipmaps; ++level) {
      all_levels += pvrtc_4bpp_size(std::max(c.width >> level, 1u), std::max(c.height >> level, 1u));
    }
    EXPECT_EQ(file.data.size(), all_levels);
    if (mipmaps > 0) {
      EXPECT_LT(pvr_level0_size(file), file.data.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shared, RealPvrFiles,
                         testing::Values("square-128-alpha", "square-256-opaque",
                                         "wide-1024x512-alpha-mipmaps"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// ---- Encoder ---------------------------------------------------------------------

struct SmoothPicture {
  const char* name;
  uint32_t width, height;
  bool alpha;
  Rgba (*at)(uint32_t x, uint32_t y);
};

const SmoothPicture smooth_pictures[] = {
    {"horizontal and vertical gradient", 256, 256, false,
     [](uint32_t x, uint32_t y) { return Rgba{int(x), int(y), int(x + y) / 2, 255}; }},
    {"wide gray gradient", 512, 128, false,
     [](uint32_t x, uint32_t) { return Rgba{int(x / 2), int(x / 2), int(x / 2), 255}; }},
    {"soft circle with alpha", 256, 256, true,
     [](uint32_t x, uint32_t y) {
       const double r = std::hypot(x - 127.5, y - 127.5);
       const double a = std::clamp((100 - r) / 40, 0.0, 1.0);
       return Rgba{230, int(80 + r / 2), 40, int(std::lround(a * 255))};
     }},
    {"alpha ramp", 128, 128, true,
     [](uint32_t x, uint32_t y) { return Rgba{255, 255, 255, int(x + y)}; }},
};

Picture make_picture(const SmoothPicture& smooth) {
  Picture picture;
  picture.width = smooth.width;
  picture.height = smooth.height;
  picture.has_alpha = smooth.alpha;
  picture.rgba.resize(size_t(smooth.width) * smooth.height * 4);
  for (uint32_t y = 0; y < smooth.height; ++y) {
    for (uint32_t x = 0; x < smooth.width; ++x) {
      const Rgba c = smooth.at(x, y);
      for (int i = 0; i < 4; ++i) picture.rgba[(size_t(y) * smooth.width + x) * 4 + size_t(i)] = uint8_t(c[size_t(i)]);
    }
  }
  return picture;
}

TEST(PvrtcEncode, SmoothPicturesComeBackAbove30Decibels) {
  for (const SmoothPicture& smooth : smooth_pictures) {
    SCOPED_TRACE(smooth.name);
    const Picture picture = make_picture(smooth);
    std::vector<uint8_t> data;
    ASSERT_TRUE(pvrtc_encode_4bpp(picture.rgba, picture.width, picture.height, smooth.alpha, data));
    ASSERT_EQ(data.size(), pvrtc_4bpp_size(picture.width, picture.height));
    std::vector<uint8_t> decoded(picture.rgba.size());
    ASSERT_TRUE(pvrtc_decode_4bpp(data, picture.width, picture.height, decoded));
    EXPECT_GE(rgba_psnr(picture.rgba, decoded, smooth.alpha ? 4 : 3), 30.0);
  }
}

TEST(PvrtcEncode, OpaqueEncodingGivesOpaquePixels) {
  Picture picture = make_picture(smooth_pictures[2]);
  std::vector<uint8_t> data;
  ASSERT_TRUE(pvrtc_encode_4bpp(picture.rgba, picture.width, picture.height, false, data));
  std::vector<uint8_t> decoded(picture.rgba.size());
  ASSERT_TRUE(pvrtc_decode_4bpp(data, picture.width, picture.height, decoded));
  for (size_t i = 3; i < decoded.size(); i += 4) ASSERT_EQ(decoded[i], 255) << i / 4;
}

std::vector<uint8_t> encode_and_decode(const Picture& picture, bool alpha) {
  std::vector<uint8_t> data;
  EXPECT_TRUE(pvrtc_encode_4bpp(picture.rgba, picture.width, picture.height, alpha, data));
  std::vector<uint8_t> decoded(picture.rgba.size());
  EXPECT_TRUE(pvrtc_decode_4bpp(data, picture.width, picture.height, decoded));
  return decoded;
}

// Colours as they show over black: what a transparent pixel's colour adds is nothing.
std::vector<uint8_t> premultiplied(const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> result(rgba);
  for (size_t i = 0; i < result.size(); i += 4) {
    for (size_t c = 0; c < 3; ++c) result[i + c] = uint8_t((rgba[i + c] * rgba[i + 3] + 127) / 255);
  }
  return result;
}

// Red to blue keeps r + g + b the same, so a block's principal colour axis is
// orthogonal to (1, 1, 1): the top and bottom rows, which PVRTC blends with
// each other, must still come back red and blue, not purple.
TEST(PvrtcEncode, RedToBlueKeepsBothEndsAcrossTheWrap) {
  const Picture picture = make_picture({"red to blue", 64, 64, false, [](uint32_t, uint32_t y) {
                                          return Rgba{255 - int(y * 4), 0, int(y * 4), 255};
                                        }});
  const std::vector<uint8_t> decoded = encode_and_decode(picture, false);
  EXPECT_GE(rgba_psnr(picture.rgba, decoded, 3), 33.0);
  for (uint32_t x = 0; x < 64; x += 7) {
    const Rgba top = pixel(decoded, 64, x, 0);
    const Rgba bottom = pixel(decoded, 64, x, 63);
    EXPECT_GE(top[0], 235) << x;
    EXPECT_LE(top[2], 20) << x;
    EXPECT_LE(bottom[0], 20) << x;
    EXPECT_GE(bottom[2], 235) << x;
  }
}

// The translucent colour format holds alpha up to 238 only: the opaque side
// of a soft edge must still come back opaque, not see-through.
TEST(PvrtcEncode, OpaqueSideOfASoftEdgeStaysOpaque) {
  const Picture picture = make_picture({"soft edge", 64, 64, true, [](uint32_t x, uint32_t) {
                                          return Rgba{40, 90, 200, std::clamp(int(x) * 16 - 256, 0, 255)};
                                        }});
  const std::vector<uint8_t> decoded = encode_and_decode(picture, true);
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 36; x < 60; ++x) ASSERT_GE(pixel(decoded, 64, x, y)[3], 250) << x << "," << y;
  }
  EXPECT_GE(alpha_psnr(picture.rgba, decoded), 32.0);
}

// A disc fading out to transparent black, as drawing programs give it: the
// invisible black must not cost the visible colour and alpha.
TEST(PvrtcEncode, TransparentBlackAroundASoftDiscCostsNothingVisible) {
  const Picture picture = make_picture({"soft disc", 64, 64, true, [](uint32_t x, uint32_t y) {
                                          const double r = std::hypot(x - 31.5, y - 31.5);
                                          const int a = int(std::lround(std::clamp(1 - r / 30, 0.0, 1.0) * 255));
                                          return a == 0 ? Rgba{0, 0, 0, 0} : Rgba{30, 60, 255, a};
                                        }});
  const std::vector<uint8_t> decoded = encode_and_decode(picture, true);
  EXPECT_GE(rgba_psnr(premultiplied(picture.rgba), premultiplied(decoded), 3), 35.0);
  EXPECT_GE(alpha_psnr(picture.rgba, decoded), 32.0);
}

TEST(PvrtcEncode, RefusesSidesThatAreNotPowersOfTwo) {
  std::vector<uint8_t> rgba(24 * 16 * 4);
  std::vector<uint8_t> data;
  EXPECT_FALSE(pvrtc_encode_4bpp(rgba, 24, 16, false, data));
  EXPECT_FALSE(pvrtc_encode_4bpp(std::span(rgba).first(100), 16, 16, false, data));
}

// The tool end to end: a PAM picture in, a PVR file out that the loader
// accepts and that decodes close to the picture.
TEST(PvrencTool, WritesALoadableFileFromPpmPamAndRawInput) {
  TempDir dir;
  const Picture circle = make_picture(smooth_pictures[2]);
  const Picture gradient = make_picture(smooth_pictures[0]);
  ASSERT_TRUE(write_pam((dir.path / "circle.pam").string(), circle));
  {
    std::ofstream ppm(dir.path / "gradient.ppm", std::ios::binary);
    ppm << "P6\n# a comment\n256 256\n255\n";
    for (size_t i = 0; i < gradient.rgba.size(); i += 4) {
      ppm.write(reinterpret_cast<const char*>(&gradient.rgba[i]), 3);
    }
  }
  write_file(dir.path / "circle.rgba", circle.rgba);

  struct Run {
    std::string arguments;
    const Picture* picture;
    uint32_t alpha_mask;
  };
  const Run runs[] = {
      {"circle.pam circle.pvr", &circle, 1},
      {"gradient.ppm gradient.pvr", &gradient, 0},
      {"--raw 256x256 circle.rgba raw.pvr", &circle, 1},
      {"--opaque circle.pam opaque.pvr", &circle, 0},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.arguments);
    const harness::ProgramRun pvrenc =
        harness::run_program({"sh", "-c", "exec '" PVRENC_BINARY "' " + run.arguments}, {.dir = dir.path});
    ASSERT_EQ(pvrenc.status, 0) << pvrenc.describe();
    const std::string output = run.arguments.substr(run.arguments.rfind(' ') + 1);
    PvrFile file;
    ASSERT_TRUE(pvr_read_file((dir.path / output).c_str(), file));
    EXPECT_EQ(file.width, run.picture->width);
    EXPECT_EQ(file.gl_format, run.alpha_mask ? pvr_format_rgba_4bpp : pvr_format_rgb_4bpp);
    std::vector<uint8_t> decoded(run.picture->rgba.size());
    ASSERT_TRUE(pvrtc_decode_4bpp(file.data, file.width, file.height, decoded));
    EXPECT_GE(rgba_psnr(run.picture->rgba, decoded, 3), 30.0);
  }
}

TEST(PvrencTool, RejectsBadInput) {
  TempDir dir;
  write_file(dir.path / "odd.ppm", {'P', '6', '\n', '3', ' ', '3', '\n', '2', '5', '5', '\n'});
  write_file(dir.path / "short.ppm", {'P', '6', '\n', '4', ' ', '4', '\n', '2', '5', '5', '\n', 0});
  write_file(dir.path / "junk.ppm", {'G', 'I', 'F', '8'});
  for (const char* arguments : {"odd.ppm o.pvr", "short.ppm o.pvr", "junk.ppm o.pvr",
                                "missing.ppm o.pvr", "--raw 16x16 junk.ppm o.pvr", "only-one"}) {
    const harness::ProgramRun pvrenc =
        harness::run_program({"sh", "-c", "exec '" PVRENC_BINARY "' " + std::string(arguments)}, {.dir = dir.path});
    EXPECT_TRUE(pvrenc.status.has_value() && *pvrenc.status != 0 && *pvrenc.status < 128)
        << arguments << ": " << pvrenc.describe();
    EXPECT_FALSE(fs::exists(dir.path / "o.pvr")) << arguments;
  }
}

}  // namespace
