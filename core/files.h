// Opening the files that themes and installations put at fixed paths.
#pragma once

#include <cstdio>

// Opens `path` for reading without waiting on a FIFO or device at that path:
// nullptr, with errno from the open, or EINVAL when the path names anything
// but a regular file (a FIFO would hold the caller until a writer came).
FILE* open_regular_file(const char* path);
