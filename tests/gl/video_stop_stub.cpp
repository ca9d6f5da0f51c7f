// Stand-in for the video module in the GL tests: the spinner stops the video
// through video_stop, which here only counts its calls.
#include "media/video.h"

int video_stop_calls = 0;

void video_stop() { ++video_stop_calls; }
