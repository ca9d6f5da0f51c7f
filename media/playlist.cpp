#include "media/playlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/sysroot.h"

namespace {

constexpr const char* kConfDir = "/etc/hestrin.d";
constexpr const char* kSkippedName = "default.conf";
constexpr const char* kGroup = "hestrin";
constexpr const char* kMediaDir = "/usr/share/hestrin/media";

// GLib's printf prints a null string as "(null)" but C leaves it undefined;
// say it ourselves so that the log lines never hand a null to "%s".
const char* or_null(const char* text) { return text ? text : "(null)"; }

// A name that is not empty and not absolute is taken as relative to the
// media directory and becomes the file URI of that file, escaped, so that a
// space, '#', '%' or a non-ASCII letter in the name still names the file.
// `keep_s` also leaves the one-letter value "s" alone.
void make_absolute(char** value, bool keep_s) {
  const char* text = *value;
  if (!text || text[0] == '\0' || text[0] == '/') return;
  if (keep_s && g_strcmp0(text, "s") == 0) return;
  g_autofree char* path = g_build_filename(sysroot_path(kMediaDir).c_str(), text, nullptr);
  char* uri = g_filename_to_uri(path, nullptr, nullptr);
  // Only a root that is not absolute gives no URI; the value then stays as
  // it was, which no player will find, like any other missing file.
  if (!uri) return;
  g_free(*value);
  *value = uri;
}

// Loads `path` into `key_file` when it is a regular file. The file is opened
// without blocking and checked before it is read, so that a FIFO or a device
// in the playlist directory is skipped instead of holding the main loop.
bool load_key_file(GKeyFile* key_file, const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  bool readable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  std::string contents;
  char chunk[16384];
  while (readable) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) readable = false;
    if (got <= 0) break;
    contents.append(chunk, size_t(got));
  }
  close(fd);
  return readable && g_key_file_load_from_data(key_file, contents.data(), contents.size(),
                                               G_KEY_FILE_KEEP_COMMENTS, nullptr);
}

}  // namespace

PlaylistDir* playlist_dir_open() {
  auto* reader = g_new0(PlaylistDir, 1);
  reader->path = g_build_filename(sysroot_path(kConfDir).c_str(), nullptr);
  reader->dir = g_dir_open(reader->path, 0, nullptr);
  if (!reader->dir) {
    g_log(nullptr, G_LOG_LEVEL_WARNING, "unable to open confdir %s", reader->path);
    g_free(reader->path);
    g_free(reader);
    return nullptr;
  }
  return reader;
}

bool read_conf_file(PlaylistDir* reader, char** video, char** sound, int32_t* duration) {
  if (!reader || !reader->dir || !video || !sound || !duration) return false;
  *video = nullptr;
  *sound = nullptr;
  *duration = 0;

  for (;;) {
    const char* name = g_dir_read_name(reader->dir);
    if (!name) return false;
    if (g_strcmp0(name, kSkippedName) == 0) continue;

    g_autofree char* path = g_build_filename(reader->path, name, nullptr);
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "read_conf_file(%s)", path);

    g_autoptr(GKeyFile) key_file = g_key_file_new();
    if (!key_file || !load_key_file(key_file, path)) {
      g_log(nullptr, G_LOG_LEVEL_CRITICAL,
            "failed reading config values (video = '%s', audio = '%s', duration = '%d')",
            or_null(*video), or_null(*sound), *duration);
      continue;
    }

    *video = g_key_file_get_string(key_file, kGroup, "filename", nullptr);
    make_absolute(video, false);
    *sound = g_key_file_get_string(key_file, kGroup, "sound", nullptr);
    make_absolute(sound, true);
    // A missing key or a value that is not an integer reads as 0.
    GError* error = nullptr;
    const gint value = g_key_file_get_integer(key_file, kGroup, "duration", &error);
    *duration = error ? 0 : value;
    g_clear_error(&error);

    g_log(nullptr, G_LOG_LEVEL_DEBUG,
          "read values (video = '%s', audio = '%s', duration = '%d')",
          or_null(*video), or_null(*sound), *duration);
    return true;
  }
}

void playlist_dir_free(PlaylistDir* reader) {
  if (!reader) return;
  if (reader->dir) g_dir_close(reader->dir);
  g_free(reader->path);
  g_free(reader);
}
