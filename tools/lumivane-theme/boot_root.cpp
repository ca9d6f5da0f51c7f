#include "tools/lumivane-theme/boot_root.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// The paths the splash reads, linked into the private root when ROOT has them.
constexpr const char* read_paths[] = {"/usr/share/Lumivane", "/usr/share/hestrin", "/etc/hestrin.d"};

// How long a peer may take to say it is ready.
constexpr gint64 peer_ready_us = 10 * G_USEC_PER_SEC;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string executable_dir() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  const std::string exe(path, static_cast<size_t>(length));
  return exe.substr(0, exe.rfind('/'));
}

// The first of `candidates` that exists, else "".
std::string first_existing(std::initializer_list<std::string> candidates) {
  for (const std::string& path : candidates) {
    if (exists(path)) return path;
  }
  return {};
}

bool file_has_line(const std::string& path, const std::string& line) {
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) {
    if (text == line) return true;
  }
  return false;
}

bool running(GSubprocess* process) { return g_subprocess_get_identifier(process) != nullptr; }

GSubprocess* spawn(const std::vector<std::string>& args, GSubprocessFlags flags, std::string& error) {
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
  g_subprocess_launcher_set_child_setup(launcher, boot_child_dies_with_parent, nullptr, nullptr);
  GError* spawn_error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &spawn_error);
  g_object_unref(launcher);
  if (!process) {
    error = "cannot run " + args[0] + ": " + spawn_error->message;
    g_error_free(spawn_error);
  }
  return process;
}

// A private system bus whose socket lies where the splash looks for it.
GSubprocess* start_bus(BootRoot& boot, std::string& error) {
  const std::string socket = boot.sysroot + "/var/run/dbus/system_bus_socket";
  std::filesystem::create_directories(boot.sysroot + "/var/run/dbus");
  const std::string config = boot.dir + "/bus.conf";
  std::ofstream(config) << "<busconfig>\n  <type>system</type>\n"
                        << "  <listen>unix:path=" << socket << "</listen>\n"
                        << "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                        << "    <allow user=\"*\"/><allow own=\"*\"/>"
                        << "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>\n"
                        << "  </policy>\n</busconfig>\n";
  GSubprocess* bus = spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                            "--print-address"},
                           static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                         G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                           error);
  if (!bus) return nullptr;
  // The address is printed once the bus listens.
  GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(bus));
  char* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
  g_object_unref(out);
  if (!line || !*line) {
    g_free(line);
    error = "the private system bus (dbus-daemon) did not start";
    boot_stop_process(bus, SIGKILL, 0);
    g_object_unref(bus);
    return nullptr;
  }
  g_free(line);
  boot.bus_address = "unix:path=" + socket;
  return bus;
}

bool start_peer(BootRoot& boot, const BootTools& tools, const std::vector<std::string>& args,
                const std::string& record, std::string& error) {
  std::vector<std::string> full = args;
  full.insert(full.end(), {"--record", record});
  std::vector<std::string> no_env;
  GSubprocess* peer = spawn(boot_command(tools, full, no_env), G_SUBPROCESS_FLAGS_NONE, error);
  if (!peer) return false;
  boot.peers.insert(boot.peers.begin(), peer);
  const gint64 end = g_get_monotonic_time() + peer_ready_us * boot_slowness(tools);
  while (!file_has_line(record, "ready")) {
    if (!running(peer) || g_get_monotonic_time() > end) {
      error = args[0] + " did not become ready";
      return false;
    }
    g_usleep(10 * 1000);
  }
  return true;
}

bool start_peers(BootRoot& boot, const BootTools& tools, std::string& error) {
  GSubprocess* bus = start_bus(boot, error);
  if (!bus) return false;
  boot.peers.push_back(bus);
  std::filesystem::create_directories(boot.sysroot + "/var/run/pulse");
  boot.mode_control_record = boot.dir + "/mode-control.log";
  boot.main_volume_record = boot.dir + "/main-volume.log";
  boot.init_record = boot.dir + "/init.log";
  return start_peer(boot, tools, {tools.fake_vantor, "--bus", boot.bus_address},
                    boot.mode_control_record, error) &&
         start_peer(boot, tools,
                    {tools.fake_mainvolume, "--socket", boot.sysroot + "/var/run/pulse/dbus-socket"},
                    boot.main_volume_record, error) &&
         start_peer(boot, tools, {tools.fake_init, "--fifo", boot.sysroot + "/var/run/upstart.fifo"},
                    boot.init_record, error);
}

}  // namespace

BootTools boot_tools_find() {
  BootTools tools;
  tools.bin = executable_dir();
  const std::string& bin = tools.bin;
  // The splash beside this tool (a build tree), in the installation's sbin
  // (a system program), else on $PATH.
  tools.splash = first_existing({bin + "/lumivane", bin + "/../sbin/lumivane"});
  if (tools.splash.empty()) tools.splash = "lumivane";
  // The build's stand-in overlay sink; an installation has it (or the
  // handset's own) in GStreamer's system plug-in directory.
  tools.gst_plugins = first_existing({bin + "/../gst-plugins"});
  tools.pvrtc_driver = first_existing({bin + "/../lib/lumivane_pvrtc_driver.so",
                                       bin + "/../lib/lumivane/lumivane_pvrtc_driver.so"});
  tools.fake_vantor = first_existing({bin + "/fake-vantor", bin + "/../lib/lumivane/fake-vantor"});
  tools.fake_mainvolume =
      first_existing({bin + "/fake-mainvolume", bin + "/../lib/lumivane/fake-mainvolume"});
  tools.fake_init = first_existing({bin + "/fake-init", bin + "/../lib/lumivane/fake-init"});
  const char* emulator = g_getenv("LUMIVANE_EMULATOR");
  gchar** words = nullptr;
  if (emulator && *emulator && g_shell_parse_argv(emulator, nullptr, &words, nullptr)) {
    for (gchar** word = words; *word; ++word) tools.emulator.emplace_back(*word);
  }
  g_strfreev(words);
  return tools;
}

bool boot_tools_have_peers(const BootTools& tools) {
  return !tools.fake_vantor.empty() && !tools.fake_mainvolume.empty() && !tools.fake_init.empty();
}

int boot_slowness(const BootTools& tools) { return tools.emulator.empty() ? 1 : 6; }

std::vector<std::string> boot_command(const BootTools& tools, const std::vector<std::string>& argv,
                                      std::vector<std::string>& env) {
  if (tools.emulator.empty()) return argv;
  std::vector<std::string> command = tools.emulator;
  for (auto it = env.begin(); it != env.end();) {
    if (it->starts_with("LD_PRELOAD=")) {
      command.insert(command.end(), {"-E", *it});
      it = env.erase(it);
    } else {
      ++it;
    }
  }
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

bool boot_root_make(const std::string& root, const BootTools& tools, bool with_peers,
                    BootRoot& boot, std::string& error) {
  char pattern[] = "/tmp/lumivane-boot-XXXXXX";
  if (!mkdtemp(pattern)) {
    error = std::string("cannot make a temporary directory: ") + g_strerror(errno);
    return false;
  }
  boot.dir = pattern;
  boot.sysroot = boot.dir + "/root";
  std::error_code code;
  std::filesystem::create_directories(boot.sysroot + "/var/run", code);
  // What the splash reads, seen through links; what it writes stays here.
  const std::string base = root == "/" ? "" : root;
  for (const char* path : read_paths) {
    const std::string target = base + path;
    if (!exists(target)) continue;
    const std::string link = boot.sysroot + path;
    std::filesystem::create_directories(std::filesystem::path(link).parent_path(), code);
    std::filesystem::create_symlink(target, link, code);
    if (code) {
      error = "cannot link " + link + ": " + code.message();
      boot_root_remove(boot);
      return false;
    }
  }
  if (with_peers && boot_tools_have_peers(tools) && !start_peers(boot, tools, error)) {
    boot_root_remove(boot);
    return false;
  }
  return true;
}

std::vector<std::string> boot_root_splash_env(const BootRoot& boot, const BootTools& tools,
                                              bool pvrtc_driver) {
  std::vector<std::string> env = {"LUMIVANE_SYSROOT=" + boot.sysroot};
  // Without peers, no system bus: the display-on request goes nowhere.
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + (boot.bus_address.empty()
                                                  ? "unix:path=" + boot.dir + "/no-system-bus"
                                                  : boot.bus_address));
  if (!tools.gst_plugins.empty()) env.push_back("GST_PLUGIN_PATH=" + tools.gst_plugins);
  // The handset's GL driver takes PVRTC textures itself: the stand-in gives
  // Mesa that extension.
  if (pvrtc_driver && !tools.pvrtc_driver.empty()) env.push_back("LD_PRELOAD=" + tools.pvrtc_driver);
  return env;
}

void boot_root_remove(BootRoot& boot) {
  for (GSubprocess* peer : boot.peers) {
    boot_stop_process(peer, SIGTERM, 2000);
    g_object_unref(peer);
  }
  boot.peers.clear();
  if (!boot.dir.empty()) {
    std::error_code code;
    std::filesystem::remove_all(boot.dir, code);
  }
  boot.dir.clear();
  boot.bus_address.clear();
}

void boot_child_dies_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

int boot_stop_process(GSubprocess* process, int sig, int grace_ms) {
  if (running(process)) {
    g_subprocess_send_signal(process, sig);
    // GLib's worker thread reaps the child; the identifier goes when it has.
    const gint64 end = g_get_monotonic_time() + gint64{grace_ms} * 1000;
    while (running(process) && g_get_monotonic_time() < end) g_usleep(5 * 1000);
    if (running(process)) g_subprocess_force_exit(process);
  }
  if (!g_subprocess_wait(process, nullptr, nullptr)) return -1;
  if (g_subprocess_get_if_exited(process)) return g_subprocess_get_exit_status(process);
  if (g_subprocess_get_if_signaled(process)) return 128 + g_subprocess_get_term_sig(process);
  return -1;
}
