#include "tools/lumivane-theme/pictures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "themes/jpeg.h"
#include "tools/lumivane-theme/stderr_capture.h"

namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Other picture formats an author may have saved under a .jpg name.
std::string format_hint(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return {};
  unsigned char magic[12] = {};
  const size_t got = std::fread(magic, 1, sizeof magic, file.get());
  if (got >= 8 && std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0) return "it is a PNG picture";
  if (got >= 6 && (std::memcmp(magic, "GIF87a", 6) == 0 || std::memcmp(magic, "GIF89a", 6) == 0)) {
    return "it is a GIF picture";
  }
  if (got >= 12 && std::memcmp(magic, "RIFF", 4) == 0 && std::memcmp(magic + 8, "WEBP", 4) == 0) {
    return "it is a WebP picture";
  }
  if (got >= 2 && magic[0] == 'B' && magic[1] == 'M') return "it is a BMP picture";
  if (got >= 4 && (std::memcmp(magic, "II*\0", 4) == 0 || std::memcmp(magic, "MM\0*", 4) == 0)) {
    return "it is a TIFF picture";
  }
  return {};
}

// Whether the file ends with the JPEG end-of-image marker (trailing blanks
// and zero padding allowed). Only looked at when the splash does not read
// the picture to its end.
bool ends_with_end_marker(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return false;
  const long size = std::ftell(file.get());
  const long tail = std::min(size, 4096L);
  if (tail < 2 || std::fseek(file.get(), size - tail, SEEK_SET) != 0) return false;
  std::vector<unsigned char> bytes(static_cast<size_t>(tail));
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return false;
  size_t end = bytes.size();
  while (end > 0 && (bytes[end - 1] == 0 || bytes[end - 1] == '\n' || bytes[end - 1] == '\r' ||
                     bytes[end - 1] == ' ')) {
    --end;
  }
  return end >= 2 && bytes[end - 2] == 0xFF && bytes[end - 1] == 0xD9;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Several messages: the first says what went wrong.
  const size_t newline = text.find('\n');
  if (newline != std::string::npos) text.resize(newline);
  return text;
}

std::string memory_text(uint64_t bytes) {
  char text[32];
  if (bytes < (uint64_t{1} << 20)) {
    std::snprintf(text, sizeof text, "%.0f KiB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  }
  return text;
}

// What stands at the path, when it is not a regular file the splash can open.
// Empty when it is one.
std::string file_kind_fault(const std::string& path, bool& blocks) {
  struct stat link_info {};
  if (lstat(path.c_str(), &link_info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "missing";
    return std::string("cannot be examined (") + std::strerror(errno) + ")";
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (S_ISLNK(link_info.st_mode)) {
      char target[PATH_MAX] = {};
      const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
      if (length > 0) target[length] = '\0';
      return "a symbolic link to '" + std::string(target) + "', which does not exist";
    }
    return std::string("cannot be examined (") + std::strerror(errno) + ")";
  }
  if (S_ISDIR(info.st_mode)) return "a directory, not a picture";
  if (S_ISFIFO(info.st_mode)) {
    blocks = true;
    return "a named pipe (FIFO), not a picture";
  }
  if (S_ISSOCK(info.st_mode)) return "a socket, not a picture";
  if (!S_ISREG(info.st_mode)) return "a device file, not a picture";
  if (access(path.c_str(), R_OK) != 0) {
    return std::string("cannot be read (") + std::strerror(errno) + ")";
  }
  if (info.st_size == 0) return "an empty file (0 bytes), not a picture";
  return {};
}

}  // namespace

std::string picture_size_text(uint32_t width, uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

PictureVerdict picture_examine(const std::string& path, uint32_t screen_width,
                               uint32_t screen_height) {
  PictureVerdict verdict;
  verdict.fault = file_kind_fault(path, verdict.blocks);
  if (!verdict.fault.empty()) return verdict;

  JpegHeader header;
  char message[256];
  if (!jpeg_read_header_only(path.c_str(), header, message, sizeof message)) {
    const std::string hint = format_hint(path);
    verdict.fault = "not a JPEG picture the splash can read (libjpeg: " + std::string(message) + ")";
    if (!hint.empty()) verdict.fault += ": " + hint;
    return verdict;
  }
  verdict.width = header.width;
  verdict.height = header.height;
  if (!header.rgb_or_grey) {
    verdict.fault = header.components == 4
                        ? "a CMYK JPEG, which the splash does not decode (it takes colour and "
                          "greyscale JPEGs only)"
                        : "a JPEG with " + std::to_string(header.components) +
                              " colour components, which the splash does not decode (it takes "
                              "colour and greyscale JPEGs only)";
    return verdict;
  }
  if (header.width > jpeg_max_side || header.height > jpeg_max_side) {
    verdict.fault = picture_size_text(header.width, header.height) + " pixels, more than " +
                    std::to_string(jpeg_max_side) + " a side, which the splash refuses to decode";
    return verdict;
  }
  const std::string refusal = jpeg_budget_refusal(header);
  if (!refusal.empty()) {
    verdict.fault = refusal + " (the splash refuses it at start-up)";
    return verdict;
  }

  // The splash's own decode, of the part a screen of this size shows.
  RgbImage image;
  bool decoded = false;
  const std::string all_messages = stderr_capture([&] {
    decoded = jpeg_load_rgb(path.c_str(), image, screen_width, screen_height);
  });
  const std::string messages = trimmed(all_messages);
  if (!decoded) {
    // The splash's own refusals name the file, after any warning of libjpeg's.
    const std::string own = path + ": ";
    const size_t line = all_messages.compare(0, own.size(), own) == 0 ? 0 : all_messages.find("\n" + own);
    if (line != std::string::npos) {
      const size_t from = line == 0 ? own.size() : line + 1 + own.size();
      verdict.fault = trimmed(all_messages.substr(from)) + " (the splash refuses it at start-up)";
      return verdict;
    }
    verdict.fault = "does not decode (libjpeg: " + (messages.empty() ? "no message" : messages) + ")";
    return verdict;
  }
  verdict.decodes = true;
  verdict.shown_width = image.width;
  verdict.shown_height = image.height;
  std::free(image.pixels);

  // What the boot spends on it, against what a baseline picture of the
  // screen's size costs: that one is decoded a few rows at a time straight
  // into its screen-sized image of 4 bytes a pixel, which is then all it
  // takes. A picture costs its shown part at the same 4 bytes a pixel plus
  // what libjpeg holds of the whole picture (a multi-scan picture's
  // coefficients), so only multi-scan pictures can cost more than that one.
  const uint64_t baseline_cost = uint64_t{screen_width} * screen_height * 4;
  const uint64_t cost = uint64_t{image.width} * image.height * 4 + header.buffered_bytes;
  if (cost > 10 * baseline_cost) {
    verdict.cost_warning =
        picture_size_text(header.width, header.height) +
        (header.progressive ? " progressive" : " multi-scan") + " JPEG: decoding it takes " +
        memory_text(cost) + ", more than ten times a baseline picture of the screen's size (" +
        memory_text(baseline_cost) + "); saved as a baseline JPEG, or scaled down to " +
        picture_size_text(screen_width, screen_height) + ", it would cost the boot less";
  }

  if (!messages.empty()) {
    if (messages.find("Premature end") != std::string::npos) {
      verdict.damage = "truncated: its data ends before the picture does (libjpeg: " + messages + ")";
      verdict.damage_shown = "with the missing part grey";
    } else if (messages.find("extraneous bytes") != std::string::npos) {
      // Bytes between segments, which some cameras and editors leave:
      // libjpeg skips them and the picture is whole.
      verdict.damage = "stray bytes between its segments (libjpeg: " + messages + ")";
      verdict.damage_shown = "whole, as libjpeg skips them";
      verdict.damage_harmless = true;
    } else {
      verdict.damage = "damaged data (libjpeg: " + messages + ")";
      verdict.damage_shown = "with the damage visible";
    }
  } else if (header.height > screen_height && !ends_with_end_marker(path)) {
    // The rows below the screen's window are never read, so libjpeg could
    // not notice; the missing end marker tells.
    verdict.damage = "seems truncated: it does not end with a JPEG end marker";
  }
  return verdict;
}
