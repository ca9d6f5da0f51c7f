// The boot's surroundings for running the real splash off the handset, shared
// by `preview` and `play`: a private root of links to ROOT (whatever the splash
// writes stays in a temporary directory, nothing under ROOT) with the peers a
// handset has at boot (a private system bus with the mode-control stand-in,
// the main-volume stand-in, a reader on init's FIFO), and the splash's
// environment: the stand-in overlay sink's plug-in path and the PVRTC driver
// stand-in, so textures take the handset's path.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

// Where the splash and the stand-ins are: beside this tool in a build tree,
// else the installation's. An empty path: not found.
struct BootTools {
  std::string bin;           // the directory of this tool
  std::string splash;        // the splash binary (a bare name: found on $PATH)
  std::string gst_plugins;   // the build's stand-in overlay sink
  std::string pvrtc_driver;  // the PVRTC driver stand-in, to preload
  std::string fake_vantor, fake_mainvolume, fake_init;
  // $LUMIVANE_EMULATOR (such as "qemu-arm"): runs the build's programs when
  // they are built for another machine, as a cross build's tests do on a
  // machine without binfmt. Emulated, they are several times slower.
  std::vector<std::string> emulator;
};

BootTools boot_tools_find();
bool boot_tools_have_peers(const BootTools& tools);

// How many times longer than natively the build's programs take: 6 under
// the emulator, else 1.
int boot_slowness(const BootTools& tools);

// The command line that runs one of the build's programs: through the
// emulator when there is one, which takes LD_PRELOAD out of `env` (meant
// for the emulated program, not for the emulator) as its own -E option.
std::vector<std::string> boot_command(const BootTools& tools, const std::vector<std::string>& argv,
                                      std::vector<std::string>& env);

struct BootRoot {
  std::string dir;      // the temporary directory; removed by boot_root_remove
  std::string sysroot;  // dir + "/root": the splash's LUMIVANE_SYSROOT
  std::string bus_address;  // the private system bus; empty without peers
  // What the stand-ins record, one line per call ("ready" first).
  std::string mode_control_record, main_volume_record, init_record;
  std::vector<GSubprocess*> peers;  // the bus last, so it goes last
  std::string bus_said;  // what the bus has printed so far: its address once it listens
  BootTools tools;       // for the stand-ins, started once the bus listens
};

// Makes the private root of ROOT (absolute) and, when `with_peers` and the
// stand-ins are there, starts the peers and waits until each is ready (for
// a bounded time). The peers die with this process. False with `error` set
// on failure (nothing is left behind then).
bool boot_root_make(const std::string& root, const BootTools& tools, bool with_peers,
                    BootRoot& boot, std::string& error);

// The same in steps that never wait: the private root of ROOT in a new
// directory under `parent` ...
bool boot_root_links(const std::string& root, const std::string& parent, BootRoot& boot,
                     std::string& error);
// ... then the peers started, when the stand-ins are there (the bus first) ...
bool boot_peers_start(BootRoot& boot, const BootTools& tools, std::string& error);
// ... then looked at until all are ready (the stand-ins start once the bus
// listens): 1 ready, 0 not yet, -1 one failed (`error` says which).
int boot_peers_ready(BootRoot& boot, std::string& error);
// How long the peers may take to be ready, in milliseconds.
int boot_peers_ready_ms(const BootTools& tools);

// The splash's environment, as "NAME=VALUE"; with `pvrtc_driver`, the PVRTC
// driver stand-in preloaded (when it is there).
std::vector<std::string> boot_root_splash_env(const BootRoot& boot, const BootTools& tools,
                                              bool pvrtc_driver);

// Stops the peers (SIGTERM, then SIGKILL) and removes the directory.
void boot_root_remove(BootRoot& boot);

// For GSubprocessLauncher's child set-up: the child gets SIGTERM when this
// process dies, however it dies (and ends at once if it already has).
void boot_child_dies_with_parent(gpointer);
// The same, in a process group of its own: Ctrl-C in the terminal reaches
// this process alone, which stops its children in its own order.
void boot_child_apart(gpointer);

// Ends `process` with `sig` (SIGKILL after `grace_ms`) and reaps it; its
// exit status as a shell gives it (128 + n for a signal), -1 if unknown.
int boot_stop_process(GSubprocess* process, int sig, int grace_ms);
