#include "media/playlist.h"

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
    if (!key_file ||
        !g_key_file_load_from_file(key_file, path, G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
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
