// Client side of the platform's resource policy: an application asks for a
// set of playback resources and is told later, from the GLib main loop, which
// of them it was granted. Off the handset the policy daemon does not exist;
// this library answers by itself, as LUMIVANE_RESOURCE_GRANT says.
#pragma once

#include <sys/types.h>

#include <cstdint>

// Resource bits of a set's masks.
constexpr uint32_t RESOURCE_AUDIO_PLAYBACK = 1u << 0;
constexpr uint32_t RESOURCE_VIDEO_PLAYBACK = 1u << 1;

struct ResourceSet;

// Called on the default main context with the mask of granted resources.
using ResourceGrantCallback = void (*)(ResourceSet* set, uint32_t granted, void* user_data);

// A new set of application class `klass`. Sets live as long as the process.
// nullptr when klass is null.
ResourceSet* resource_set_create(const char* klass, uint32_t mandatory, uint32_t optional,
                                 uint32_t mode, ResourceGrantCallback grant_callback,
                                 void* user_data);

// Names the audio group, process id and stream of the set's audio playback;
// false when set or group is null. `stream` may be null.
bool resource_set_configure_audio(ResourceSet* set, const char* group, pid_t pid,
                                  const char* stream);

// Starts the request and returns at once; false when set is null. The grant
// callback runs later from the default main context, never inside this call:
// after LUMIVANE_RESOURCE_DELAY_MS milliseconds (default 0: the next main-loop
// iteration), with LUMIVANE_RESOURCE_GRANT (a number, default 3) limited to
// the set's mandatory and optional resources. A grant of 0 is delivered too,
// as a callback with mask 0, like the daemon's denial. Each call is answered
// once.
bool resource_set_acquire(ResourceSet* set);

// What the application asked for, for tests and diagnostics.
struct ResourceSetInfo {
  const char* klass;
  uint32_t mandatory;
  uint32_t optional;
  uint32_t mode;
  const char* audio_group;  // nullptr until configured
  pid_t audio_pid;
  const char* audio_stream;
  int acquire_count;
  int answer_count;
};
ResourceSetInfo resource_set_info(const ResourceSet* set);

// Number of sets created by the process so far.
int resource_set_count();
