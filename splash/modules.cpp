#include "splash/modules.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>

#include "core/sysroot.h"

namespace {

// Where an installation keeps the modules when they are not found beside the
// executable; set by the build.
#ifndef LUMIVANE_MODULE_DIR
#define LUMIVANE_MODULE_DIR "/usr/lib/lumivane"
#endif

struct ModuleSlot {
  const char* file;
  const char* symbol;
  bool tried = false;
  const void* table = nullptr;
  // Why the module was refused. The loading may run on the loader thread,
  // before the process has its syslog identity: the line is sent from the
  // main thread, once.
  std::string failure{};
  bool failure_logged = false;
};

ModuleSlot notify_slot{"notify.so", notify_module_symbol};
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

// Logs nothing: see ModuleSlot::failure.
const void* open_module(ModuleSlot& slot) {
  if (slot.tried) return slot.table;
  slot.tried = true;
  const std::string path = module_path(slot.file);
  // RTLD_NOW: a module that cannot be resolved is refused here, not later in
  // the middle of a frame. RTLD_LOCAL: no module takes symbols from another.
  // The handle stays open for the life of the process.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    slot.failure = "Cannot load module " + path + ": " + dlerror();
    return nullptr;
  }
  slot.table = dlsym(handle, slot.symbol);
  if (!slot.table) slot.failure = "Cannot load module " + path + ": no " + slot.symbol;
  return slot.table;
}

void log_failure(ModuleSlot& slot) {
  if (slot.failure.empty() || slot.failure_logged) return;
  slot.failure_logged = true;
  syslog(LOG_ERR, "%s", slot.failure.c_str());
}

}  // namespace

void notify_module_load_ahead() {
  if (notify_slot.tried || notify_loader.joinable()) return;
  // Signals stay with the main thread: the loader blocks them all.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  notify_loader = std::thread([] { open_module(notify_slot); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

const NotifyModule* notify_module() {
  if (notify_loader.joinable()) notify_loader.join();
  return static_cast<const NotifyModule*>(open_module(notify_slot));
}

void module_failures_log() {
  for (ModuleSlot* slot : {&notify_slot, &media_slot, &gl_slot}) log_failure(*slot);
}

const MediaModule* media_module() {
  const void* table = open_module(media_slot);
  log_failure(media_slot);
  return static_cast<const MediaModule*>(table);
}

const GlModule* gl_module() {
  const void* table = open_module(gl_slot);
  log_failure(gl_slot);
  return static_cast<const GlModule*>(table);
}

const MediaModule* media_module_if_loaded() {
  return static_cast<const MediaModule*>(media_slot.table);
}

const GlModule* gl_module_if_loaded() { return static_cast<const GlModule*>(gl_slot.table); }
