// The start-up video and the playlist as the splash's video code meets
// them: the URIs it builds, the entries its playlist reader hands out, and
// whether GStreamer finds a playable video stream in each (GstDiscoverer).
#pragma once

#include <string>
#include <vector>

struct VideoVerdict {
  bool plays = false;       // GStreamer finds a video stream it can decode
  bool sound_only = false;  // it plays, but has no video stream
  std::string description;  // "854x480, 3.0 s, Theora video, Vorbis sound"
  std::string fault;        // why it does not play, or what is missing
  std::string warning;      // it plays, but not wholly (no decoder for its sound)
};

// Initialises GStreamer for the discoverer.
void videos_init();

// `uri` exactly as the splash hands it to its pipeline.
VideoVerdict video_examine(const std::string& uri);

// The file path of a file URI, or empty for anything else.
std::string video_uri_path(const std::string& uri);

struct PlaylistFile {
  std::string path;        // the key file
  bool entry = false;      // the reader hands it out as an entry
  std::string video;       // its video as the reader hands it on (may be empty)
  std::string filename;    // the "filename" value as written
  std::string fault;       // when the reader skips it, or the entry has no video: why
};

// Every file of the playlist directory in the order the splash's reader
// meets them, "default.conf" left out. `exists` tells whether the directory
// could be opened; `ignored` gets the names the reader never reads.
std::vector<PlaylistFile> playlist_read(bool& exists, std::vector<std::string>& ignored);

// The playlist directory and the media directory that relative names are taken from.
std::string playlist_dir_path();
std::string playlist_media_dir();
