// Reader over the playlist directory: one key file per video that follows the
// built-in start-up video, handed out in directory order.
#pragma once

#include <glib.h>

#include <cstdint>

struct PlaylistDir {
  char* path = nullptr;
  GDir* dir = nullptr;
};

// nullptr (and a warning) when the directory cannot be opened.
PlaylistDir* playlist_dir_open();

// The next entry's values; false at the end of the directory or when an
// output is missing. The caller frees the strings with g_free.
bool read_conf_file(PlaylistDir* reader, char** video, char** sound, int32_t* duration);

void playlist_dir_free(PlaylistDir* reader);
