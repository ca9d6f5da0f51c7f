/*
 * Judges whether GStreamer can play a URI and lists what the splash's playlist reader makes of its
 * directory. For a URI, GstDiscoverer reads the streams and its result is turned into a verdict in
 * plain words; videos_init must have run first. For the playlist, the reader is driven to its end
 * while a temporary GLib log handler records the files it tries, and those log lines are matched
 * with the entries it returns. Files that give no video are opened again to find the reason.
 */
#include "tools/lumivane-theme/videos.h"

#include <glib.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <cstdio>
#include <cstring>

#include "core/sysroot.h"
#include "media/playlist.h"

namespace {

// The playlist reader's fixed paths (media/playlist.cpp).
constexpr const char* playlist_dir = "/etc/hestrin.d";
constexpr const char* media_dir = "/usr/share/hestrin/media";
constexpr const char* skipped_name = "default.conf";
constexpr const char* group = "hestrin";

constexpr GstClockTime discover_timeout = 15 * GST_SECOND;

// GstClockTime counts nanoseconds, so 3040000000 becomes "3.0 s".
std::string seconds_text(GstClockTime duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration) / GST_SECOND);
  return text;
}

std::string codec_text(GstDiscovererStreamInfo* stream) {
  // The caps come with a reference of their own, given back once the description is made. The
  // description is a separate string, which g_autofree releases after the return value has been
  // copied from it.
  GstCaps* caps = gst_discoverer_stream_info_get_caps(stream);
  if (!caps) return "unknown";
  g_autofree char* description = gst_pb_utils_get_codec_description(caps);
  gst_caps_unref(caps);
  return description ? description : "unknown";
}

// The human part of an installer detail
// ("gstreamer|1.0|app|H.264 (High Profile) decoder|decoder-video/x-h264").
std::string missing_text(const char* detail, bool& video) {
  // Splits into at most five fields, so a further bar stays inside the last one.
  gchar** fields = g_strsplit(detail, "|", 5);
  std::string text = detail;
  if (g_strv_length(fields) >= 5) {
    text = fields[3];
    // Whatever is not an audio decoder counts against the video: "decoder-audio/x-vorbis" leaves
    // the flag as it was, "decoder-video/x-h264" sets it. The flag is only ever raised, so a
    // caller can gather it over several details.
    video = video || g_str_has_prefix(fields[4], "decoder-video") ||
            !g_str_has_prefix(fields[4], "decoder-audio");
  } else {
    // A detail with too few fields is shown whole and taken to concern the video, the worse case.
    video = true;
  }
  g_strfreev(fields);
  return text;
}

// Collects what the playlist reader logs: it names each file it tries.
void collect_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
  // The vector stores a std::string copy, because GLib's message lasts only for this call.
  static_cast<std::vector<std::string>*>(data)->push_back(message);
}

std::string filename_value(const std::string& path) {
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  if (!g_key_file_load_from_file(key_file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr)) return {};
  g_autofree char* value = g_key_file_get_string(key_file, group, "filename", nullptr);
  return value ? value : "";
}

// Called for files already known to give no video. It loads the file afresh and returns the first
// reason that applies, so each test may assume the ones above it passed.
std::string key_file_fault(const std::string& path) {
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(key_file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) return "a directory, not a key file";
    return std::string("not a key file the splash can read (") + error->message + ")";
  }
  if (!g_key_file_has_group(key_file, group)) return "has no [hestrin] group, so no video";
  if (!g_key_file_has_key(key_file, group, "filename", nullptr)) {
    return "has no 'filename' key in its [hestrin] group, so no video";
  }
  return "its 'filename' is empty, so no video";
}

}  // namespace

void videos_init() { gst_init(nullptr, nullptr); }

std::string video_uri_path(const std::string& uri) {
  // Percent escapes are decoded, so %20 in the URI becomes a space in the path.
  g_autofree char* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  return path ? path : "";
}

VideoVerdict video_examine(const std::string& uri) {
  VideoVerdict verdict;
  // A bare name such as "clip.ogv" has no scheme and stops here.
  if (!gst_uri_is_valid(uri.c_str())) {
    verdict.fault = "'" + uri + "' is not a URI, so GStreamer cannot play it";
    return verdict;
  }
  g_autoptr(GError) error = nullptr;
  GstDiscoverer* discoverer = gst_discoverer_new(discover_timeout, &error);
  if (!discoverer) {
    verdict.fault = std::string("GStreamer's discoverer is not available (") +
                    (error ? error->message : "no reason given") + ")";
    return verdict;
  }
  // Blocks until the streams are known or the time limit passes. The call can return an info and
  // set `error` as well, so `error` is kept for the switch below.
  GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri.c_str(), &error);
  if (!info) {
    verdict.fault = std::string("GStreamer cannot play it (") +
                    (error ? error->message : "no reason given") + ")";
    g_object_unref(discoverer);
    return verdict;
  }

  const GstDiscovererResult result = gst_discoverer_info_get_result(info);
  GList* videos = gst_discoverer_info_get_video_streams(info);
  GList* audios = gst_discoverer_info_get_audio_streams(info);
  std::string description;
  // Only the first stream of each kind is described, though the lists may hold more.
  if (videos) {
    auto* video = static_cast<GstDiscovererVideoInfo*>(videos->data);
    description = std::to_string(gst_discoverer_video_info_get_width(video)) + "x" +
                  std::to_string(gst_discoverer_video_info_get_height(video));
  }
  const GstClockTime duration = gst_discoverer_info_get_duration(info);
  // An unknown length is GST_CLOCK_TIME_NONE, the largest value of the type, which would print as
  // an absurd number of seconds.
  if (GST_CLOCK_TIME_IS_VALID(duration) && duration > 0) {
    description += (description.empty() ? "" : ", ") + seconds_text(duration);
  }
  if (videos) {
    description += ", " + codec_text(static_cast<GstDiscovererStreamInfo*>(videos->data)) + " video";
  }
  if (audios) {
    description += ", " + codec_text(static_cast<GstDiscovererStreamInfo*>(audios->data)) + " sound";
  }
  verdict.description = description;

  switch (result) {
    case GST_DISCOVERER_OK:
      if (videos) {
        verdict.plays = true;
      } else if (audios) {
        verdict.sound_only = true;
        verdict.fault = "has no video stream, only sound";
      } else {
        verdict.fault = "has neither a video nor a sound stream";
      }
      break;
    case GST_DISCOVERER_MISSING_PLUGINS: {
      bool video_missing = false;
      std::string missing;
      // The array belongs to `info` and is not freed here; the loop condition allows for a null
      // one.
      const gchar** details = gst_discoverer_info_get_missing_elements_installer_details(info);
      for (size_t i = 0; details && details[i]; ++i) {
        missing += (missing.empty() ? "" : ", ") + missing_text(details[i], video_missing);
      }
      if (missing.empty()) missing = "a plug-in";
      // With a video stream present and only an audio decoder missing, the picture still plays and
      // the lack is a warning. If the video is affected, or no video stream was found, it is a
      // fault.
      if (video_missing || !videos) {
        verdict.fault = "GStreamer here has no " + missing + " to play it";
      } else {
        verdict.plays = true;
        verdict.warning = "GStreamer here has no " + missing + ", so it plays without sound";
      }
      break;
    }
    case GST_DISCOVERER_URI_INVALID:
      verdict.fault = "'" + uri + "' is not a URI GStreamer can open";
      break;
    case GST_DISCOVERER_TIMEOUT:
      verdict.fault = "GStreamer took more than " + seconds_text(discover_timeout) + " to read it";
      break;
    case GST_DISCOVERER_BUSY:
    case GST_DISCOVERER_ERROR:
    default:
      verdict.fault = std::string("GStreamer cannot play it (") +
                      (error ? error->message : "no reason given") + ")";
      break;
  }
  // The lists hold references to their streams, so the discoverer's own function releases them;
  // g_list_free would drop the list cells alone.
  gst_discoverer_stream_info_list_free(videos);
  gst_discoverer_stream_info_list_free(audios);
  gst_discoverer_info_unref(info);
  g_object_unref(discoverer);
  return verdict;
}

std::string playlist_dir_path() { return sysroot_path(playlist_dir); }

std::string playlist_media_dir() { return sysroot_path(media_dir); }

std::vector<PlaylistFile> playlist_read(bool& exists, std::vector<std::string>& ignored) {
  std::vector<PlaylistFile> files;
  exists = false;
  std::vector<std::string> log;
  // Takes over the messages logged without a domain, fatal and recursive ones included. The
  // handler writes into `log`, a local, so it has to be removed before this function returns.
  const guint handler = g_log_set_handler(
      nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      collect_log, &log);

  if (PlaylistDir* reader = playlist_dir_open()) {
    exists = true;
    // Names the reader never takes as entries.
    if (GDir* dir = g_dir_open(reader->path, 0, nullptr)) {
      while (const char* name = g_dir_read_name(dir)) {
        if (std::strcmp(name, skipped_name) == 0) {
          g_autofree char* path = g_build_filename(reader->path, name, nullptr);
          ignored.push_back(path);
        }
      }
      g_dir_close(dir);
    }
    // The reader's own walk: every file it tries is logged before it loads
    // it; the last one tried in a call that returns an entry is that entry.
    constexpr std::string_view tried = "read_conf_file(";
    while (true) {
      // Cleared before each call, so that the paths found below belong to this call alone.
      log.clear();
      char* video = nullptr;
      char* sound = nullptr;
      int32_t duration = 0;
      const bool more = read_conf_file(reader, &video, &sound, &duration);
      std::vector<std::string> paths;
      for (const std::string& line : log) {
        if (line.starts_with(tried) && line.ends_with(")")) {
          // Cuts off the 15-character prefix and the closing bracket: "read_conf_file(/a)" gives
          // "/a".
          paths.push_back(line.substr(tried.size(), line.size() - tried.size() - 1));
        }
      }
      for (size_t i = 0; i < paths.size(); ++i) {
        PlaylistFile file;
        file.path = paths[i];
        // If a call logs a, b and c and returns an entry, c is that entry while a and b were
        // skipped. In the final call, which returns none, whatever was logged was skipped.
        if (more && i + 1 == paths.size()) {
          file.entry = true;
          file.video = video ? video : "";
          file.filename = filename_value(file.path);
          if (file.video.empty()) file.fault = key_file_fault(file.path);
        } else {
          file.fault = key_file_fault(file.path);
        }
        files.push_back(std::move(file));
      }
      g_free(video);
      g_free(sound);
      // Leaves only after the paths are stored, so files skipped on the way to the end are listed
      // too.
      if (!more) break;
    }
    playlist_dir_free(reader);
  }
  g_log_remove_handler(nullptr, handler);
  return files;
}
