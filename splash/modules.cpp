#include "splash/modules.h"

#include <dlfcn.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>

#include "core/sysroot.h"
#include "splash/background.h"

namespace {

// Where an installation keeps the modules when they are not found beside the
// executable; set by the build.
#ifndef LUMIVANE_MODULE_DIR
#define LUMIVANE_MODULE_DIR "/usr/lib/lumivane"
#endif

struct ModuleSlot {
  const char* file;
  const char* symbol;
  // RTLD_GLOBAL for a module whose symbols later modules use.
  int visibility = RTLD_LOCAL;
  bool tried = false;
  const void* table = nullptr;
};

ModuleSlot notify_slot{"notify.so", notify_module_symbol, RTLD_GLOBAL};
ModuleSlot media_slot{"media.so", media_module_symbol};
ModuleSlot gl_slot{"gl.so", gl_module_symbol};

std::thread notify_loader;

// The executable's own directory, so that a build tree, an installation under
// any prefix and an unpacked package each find the modules they carry.
std::string executable_dir() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  const std::string exe(path, static_cast<size_t>(length));
  return exe.substr(0, exe.rfind('/'));
}

// <executable dir>/../lib/lumivane/FILE when it exists, else the build's
// installation directory.
std::string module_path(const char* file) {
  const std::string dir = executable_dir();
  if (!dir.empty()) {
    std::string beside = dir + "/../lib/lumivane/" + file;
    if (access(beside.c_str(), F_OK) == 0) return beside;
  }
  return sysroot_path(std::string(LUMIVANE_MODULE_DIR) + "/" + file);
}

const void* open_module(ModuleSlot& slot) {
  if (slot.tried) return slot.table;
  slot.tried = true;
  const std::string path = module_path(slot.file);
  // RTLD_NOW: a module that cannot be resolved is refused here, not later in
  // the middle of a frame. The handle stays open for the life of the process.
  void* handle = dlopen(path.c_str(), RTLD_NOW | slot.visibility);
  if (!handle) {
    syslog(LOG_ERR, "Cannot load module %s: %s", path.c_str(), dlerror());
    return nullptr;
  }
  slot.table = dlsym(handle, slot.symbol);
  if (!slot.table) syslog(LOG_ERR, "Module %s has no %s", path.c_str(), slot.symbol);
  return slot.table;
}

}  // namespace

void notify_module_load_ahead() {
  if (notify_slot.tried || notify_loader.joinable()) return;
  // The loader joins the system bus too: its socket, authentication and
  // Hello run beside the decoding instead of after it.
  notify_loader = background_thread([] {
    if (const auto* notify = static_cast<const NotifyModule*>(open_module(notify_slot))) {
      notify->system_bus_open();
    }
  });
}

const NotifyModule* notify_module() {
  if (notify_loader.joinable()) notify_loader.join();
  return static_cast<const NotifyModule*>(open_module(notify_slot));
}

const MediaModule* media_module() {
  // The media module takes the end-of-video line from the notify module.
  notify_module();
  return static_cast<const MediaModule*>(open_module(media_slot));
}

const GlModule* gl_module() { return static_cast<const GlModule*>(open_module(gl_slot)); }

const MediaModule* media_module_if_loaded() {
  return static_cast<const MediaModule*>(media_slot.table);
}

const GlModule* gl_module_if_loaded() { return static_cast<const GlModule*>(gl_slot.table); }
