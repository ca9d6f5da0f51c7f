// The two picture slideshows, driven by a 140 ms main-loop timer.
#pragma once

#include <glib.h>

// Timer body (user data unused): shows the next picture(s); false ends the timer.
gboolean slideshow_tick(gpointer unused);

// Sleeps the whole `microseconds`, also when signals interrupt the sleep.
void sleep_fully(unsigned long microseconds);
