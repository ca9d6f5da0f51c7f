// Mutes the audio server's main volume on a tap and puts the saved step back
// when the video ends, over a peer connection to the server's own socket.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>

bool volume_set_step(DBusConnection* connection, uint32_t step);

// true mutes (saving the step in force), false restores the saved step.
bool volume_control(bool mute);

// The connection to the audio server in use, or null (for tests).
DBusConnection* volume_connection();

// Forgets the saved step and the mute, so a test can start afresh in the same
// process.
void volume_state_reset();
