#include "splash/modules.h"

#include <dlfcn.h>
#include <link.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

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
  size_t table_size;  // of the table as this process knows it
  bool tried = false;
  const void* table = nullptr;
  // Why the module was refused. The loading may run on the loader thread,
  // before the process has its syslog identity: the line is sent from the
  // main thread, once.
  std::string failure{};
  bool failure_logged = false;
};

ModuleSlot notify_slot{"notify.so", notify_module_symbol, sizeof(NotifyModule)};
ModuleSlot media_slot{"media.so", media_module_symbol, sizeof(MediaModule)};
ModuleSlot gl_slot{"gl.so", gl_module_symbol, sizeof(GlModule)};
ModuleSlot loop_slot{"loop.so", loop_module_symbol, sizeof(LoopModule)};

BackgroundThread notify_loader;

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

// Why a module's table cannot be used by this process, or empty. A table of
// another size was compiled from other headers: its functions are not where
// this process would call them. A table of another build may have the same
// shape and still disagree on what its functions take, or on the core's
// state that the module shares with the process.
std::string table_mismatch(const void* table, size_t expected_size) {
  const auto other_tables = [&](size_t size) {
    return "built with other tables (a table of " + std::to_string(size) +
           " bytes; this process has " + std::to_string(expected_size) + ")";
  };
  // The symbol's own size first, so that the stamp is not read beyond a
  // table that is smaller than one. A table whose symbol cannot be found has
  // no size to trust, and its stamp cannot be read safely.
  Dl_info info;
  void* entry = nullptr;
  if (!dladdr1(table, &info, &entry, RTLD_DL_SYMENT) || !entry) {
    return "its table's size cannot be read";
  }
  const size_t size = static_cast<const ElfW(Sym)*>(entry)->st_size;
  if (size != expected_size) return other_tables(size);
  const auto* stamp = static_cast<const ModuleStamp*>(table);
  if (stamp->table_size != expected_size) return other_tables(stamp->table_size);
  const size_t id_length = std::strlen(LUMIVANE_BUILD_ID);
  if (!stamp->build_id || std::strncmp(stamp->build_id, LUMIVANE_BUILD_ID, id_length + 1) != 0) {
    const std::string other =
        stamp->build_id ? std::string(stamp->build_id, strnlen(stamp->build_id, 64)) : "none";
    return "built by another build (build id " + other + "; this process " LUMIVANE_BUILD_ID ")";
  }
  return {};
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
  const void* table = dlsym(handle, slot.symbol);
  if (!table) {
    slot.failure = "Cannot load module " + path + ": no " + slot.symbol;
    return nullptr;
  }
  // A refused module stays mapped but is never called.
  if (const std::string mismatch = table_mismatch(table, slot.table_size); !mismatch.empty()) {
    slot.failure = "Cannot load module " + path + ": " + mismatch;
    return nullptr;
  }
  slot.table = table;
  return table;
}

void log_failure(ModuleSlot& slot) {
  if (slot.failure.empty() || slot.failure_logged) return;
  slot.failure_logged = true;
  syslog(LOG_ERR, "%s", slot.failure.c_str());
}

}  // namespace

void notify_module_load_ahead() {
  if (notify_slot.tried || notify_loader.running) return;
  // The loader also connects to the system bus and authenticates, so that
  // those round trips run beside the window's making; the process joins the
  // bus (Hello) later, from the main thread. Without a thread, both wait for
  // notify_module and system_bus_connect.
  background_start(notify_loader, [] {
    if (const auto* notify = static_cast<const NotifyModule*>(open_module(notify_slot))) {
      notify->system_bus_open();
    }
  });
}

const NotifyModule* notify_module() {
  background_join(notify_loader);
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

const LoopModule* loop_module() {
  const void* table = open_module(loop_slot);
  log_failure(loop_slot);
  return static_cast<const LoopModule*>(table);
}

const MediaModule* media_module_if_loaded() {
  return static_cast<const MediaModule*>(media_slot.table);
}

const GlModule* gl_module_if_loaded() { return static_cast<const GlModule*>(gl_slot.table); }
