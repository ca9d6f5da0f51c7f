// Media modules that the process must refuse, each made as another build
// would make it; which one is chosen by a definition. Whatever the process
// calls in them says so in syslog, so a test sees a call that must not be.
#include <syslog.h>

#include "media/module.h"

namespace {

void called() { syslog(LOG_ERR, "refused module called"); }
[[maybe_unused]] void init(int*, char***) { called(); }
[[maybe_unused]] bool create() {
  called();
  return false;
}
void action() { called(); }
[[maybe_unused]] VideoFrameRead frame_read(unsigned char*, size_t, VideoPlace*, char*, size_t) {
  called();
  return VIDEO_FRAME_NONE;
}

}  // namespace

#define EXPORTED extern "C" __attribute__((visibility("default")))

#if defined(OLD_TABLE)
// The table of a build from before the tables carried a stamp.
struct OldMediaModule {
  void (*gstreamer_init)(int* argc, char*** argv);
  bool (*video_pipeline_create)();
  void (*video_gate_start)();
  void (*video_stop)();
  void (*volume_mute_on_tap)();
};
EXPORTED const OldMediaModule lumivane_media_module = {init, create, action, action, action};

#elif defined(LATER_TABLE)
// The table of a later build that has one function more.
struct LaterMediaModule {
  ModuleStamp stamp;
  void (*gstreamer_init)(int* argc, char*** argv);
  bool (*video_pipeline_create)();
  void (*video_gate_start)();
  void (*video_stop)();
  void (*volume_mute_on_tap)();
  VideoFrameRead (*video_frame_read)(unsigned char*, size_t, VideoPlace*, char*, size_t);
  void (*video_skip)();
};
EXPORTED const LaterMediaModule lumivane_media_module = {
    module_stamp<LaterMediaModule>(), init, create, action, action, action, frame_read, action};

#elif defined(SAME_SIZE_TABLE)
// An unstamped table that happens to have the size of this build's.
struct UnstampedMediaModule {
  void (*functions[sizeof(MediaModule) / sizeof(void (*)())])();
};
static_assert(sizeof(UnstampedMediaModule) == sizeof(MediaModule));
EXPORTED const UnstampedMediaModule lumivane_media_module = {
    {action, action, action, action, action, action, action}};

#elif defined(OTHER_BUILD)
// This build's table, made by another build.
EXPORTED const MediaModule lumivane_media_module = {
    {sizeof(MediaModule), "0123456789abcdef-other"}, init, create, action, action, action,
    frame_read};

#elif defined(NO_TABLE)
// A table under another name.
EXPORTED const MediaModule lumivane_media_table = {
    module_stamp<MediaModule>(), init, create, action, action, action, frame_read};

#elif defined(UNRESOLVED)
// Takes a function that this process does not have.
extern "C" void lumivane_function_of_another_build();
void init_elsewhere(int*, char***) { lumivane_function_of_another_build(); }
EXPORTED const MediaModule lumivane_media_module = {
    module_stamp<MediaModule>(), init_elsewhere, create, action, action, action, frame_read};
#endif
