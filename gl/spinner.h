// The spinner that SIGUSR1 turns the window into, whatever it showed before.
#pragma once

void spinner_switch();  // SIGUSR1, once the video is stopped
bool spinner_setup();
void spinner_frame();
// Draws the last spinner frame presented again into the back buffer,
// without presenting it (see gl/frame_read.h).
void spinner_frame_redraw();

// The placement of the turning square for a window of width x height pixels
// (what spinner_setup writes into projection_matrix).
void spinner_placement(float width, float height, float (&matrix)[16]);
// The angle, in radians, that the next spinner frame draws.
float spinner_next_angle();
