// The end-of-video line for init: "VIDEO_END" written to init's FIFO once the
// last video has ended. It lives with the video so that the end of the video
// reaches init whatever else of the platform is missing.
#pragma once

// Writes "VIDEO_END\n" to init's FIFO, once per process.
void notify_video_end();

// Forgets that the line was written, so a test can run notify_video_end anew
// in the same process.
void notify_state_reset();
