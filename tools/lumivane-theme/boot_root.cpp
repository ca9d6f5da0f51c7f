#include "tools/lumivane-theme/boot_root.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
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

// How long the peers may take to say they are ready.
constexpr int peers_ready_ms = 10000;

// This process, as its children see their parent (read in the child).
const pid_t tool_pid = getpid();

// Follows links, so a dangling link counts as absent.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string executable_dir() {
  char path[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  const std::string exe(path, static_cast<size_t>(length));
  return exe.substr(0, exe.rfind('/'));
}

// The first of `candidates` that exists, else "".
std::string first_existing(std::initializer_list<std::string> candidates) {
  // The order of the list is the order of preference, so callers put the build tree's path before
  // the installed one.
  for (const std::string& path : candidates) {
    if (exists(path)) return path;
  }
  return {};
}

// Compares whole lines, so a half-written "rea" in a record does not pass for "ready". A file that
// is not there yet has no lines and gives false, which lets callers poll before the peer has
// created it.
bool file_has_line(const std::string& path, const std::string& line) {
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) {
    if (text == line) return true;
  }
  return false;
}

// GLib drops the identifier once it has reaped the child, so this also turns false for a child
// that crashed. It never blocks.
bool running(GSubprocess* process) { return g_subprocess_get_identifier(process) != nullptr; }

// Starts args[0], searched on $PATH when it has no slash, and returns a reference that the caller
// must unref; on failure it returns nullptr with `error` set. `args` must not be empty. The
// pointers in `argv` borrow from `args` and are needed only until the spawn call returns.
GSubprocess* spawn(const std::vector<std::string>& args, GSubprocessFlags flags, std::string& error) {
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
  // Runs in the child between fork and exec, so the process group and the death signal are in
  // place before the program's first instruction.
  g_subprocess_launcher_set_child_setup(launcher, boot_child_apart, nullptr, nullptr);
  GError* spawn_error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &spawn_error);
  g_object_unref(launcher);
  if (!process) {
    error = "cannot run " + args[0] + ": " + spawn_error->message;
    // The one missing program a user can cure by installing a package, so the general text gives
    // way to a hint.
    if (g_error_matches(spawn_error, G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT) && args[0] == "dbus-daemon") {
      error = "dbus-daemon (the boot's private system bus) is not installed: install Debian's "
              "package dbus-daemon";
    }
    g_error_free(spawn_error);
  }
  return process;
}

// A private system bus whose socket lies where the splash looks for it; it
// prints its address once it listens (see bus_listens).
GSubprocess* start_bus(BootRoot& boot, std::string& error) {
  const std::string socket = boot.sysroot + "/var/run/dbus/system_bus_socket";
  std::error_code code;
  std::filesystem::create_directories(boot.sysroot + "/var/run/dbus", code);
  const std::string config = boot.dir + "/bus.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the daemon is started and reads it.
  std::ofstream(config) << "<busconfig>\n  <type>system</type>\n"
                        << "  <listen>unix:path=" << socket << "</listen>\n"
                        << "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                        << "    <allow user=\"*\"/><allow own=\"*\"/>"
                        << "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>\n"
                        << "  </policy>\n</busconfig>\n";
  // With --nofork the process GLib knows is the daemon itself, so signals and running() apply to
  // it and not to a parent that has already left.
  GSubprocess* bus = spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                            "--print-address"},
                           static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                         G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                           error);
  if (!bus) return nullptr;
  const int out = g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(g_subprocess_get_stdout_pipe(bus)));
  // bus_listens reads this pipe from a polling loop; without O_NONBLOCK its read would stall until
  // the bus printed something.
  fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
  boot.bus_address = "unix:path=" + socket;
  return bus;
}

// 1 once the bus has printed its address, 0 not yet, -1 when it ended
// without it. Never waits.
int bus_listens(BootRoot& boot, GSubprocess* bus) {
  const int out = g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(g_subprocess_get_stdout_pipe(bus)));
  char buffer[256];
  ssize_t got;
  while ((got = read(out, buffer, sizeof buffer)) > 0) boot.bus_said.append(buffer, static_cast<size_t>(got));
  // The address may arrive in pieces, so the output gathers in boot.bus_said across calls and only
  // a complete, non-empty first line counts. A later call finds that line again and still answers
  // 1.
  const size_t end = boot.bus_said.find('\n');
  if (end != std::string::npos && end > 0) return 1;
  // A read of 0 means the bus has closed its output; a read of -1 usually means nothing is there
  // yet, so then the process itself is asked.
  return got == 0 || !running(bus) ? -1 : 0;
}

bool start_peer(BootRoot& boot, const BootTools& tools, const std::vector<std::string>& args,
                const std::string& record, std::string& error) {
  std::vector<std::string> full = args;
  full.insert(full.end(), {"--record", record});
  std::vector<std::string> no_env;
  GSubprocess* peer = spawn(boot_command(tools, full, no_env), G_SUBPROCESS_FLAGS_NONE, error);
  if (!peer) return false;
  // Each new peer goes to the front. Started as mode control, main volume, init reader, the list
  // ends up as init reader, main volume, mode control, bus, which is the order boot_peers_ready
  // expects and boot_root_remove stops them in.
  boot.peers.insert(boot.peers.begin(), peer);
  return true;
}

}  // namespace

BootTools boot_tools_find() {
  BootTools tools;
  tools.bin = executable_dir();
  const std::string& bin = tools.bin;
  // The splash beside this tool (a build tree), in the installation's sbin
  // (a system program), else on $PATH.
  tools.splash = first_existing({bin + "/lumivane", bin + "/../sbin/lumivane"});
  // A bare name leaves the search to $PATH when the program is started.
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
  // The variable is split by shell rules, so "qemu-arm -L /sysroot" gives three words. Unset,
  // empty or badly quoted, it leaves the emulator list empty and programs run natively.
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
  // Without an emulator `env` stays untouched and LD_PRELOAD reaches the program in the ordinary
  // way.
  if (tools.emulator.empty()) return argv;
  std::vector<std::string> command = tools.emulator;
  for (auto it = env.begin(); it != env.end();) {
    // With emulator "qemu-arm" and env {"A=1", "LD_PRELOAD=x.so"}, the command becomes qemu-arm -E
    // LD_PRELOAD=x.so followed by argv, and env keeps only "A=1". The option has to come before
    // argv, or the program would receive it as its own argument.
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

bool boot_root_links(const std::string& root, const std::string& parent, BootRoot& boot,
                     std::string& error) {
  std::string pattern = parent + "/lumivane-boot-XXXXXX";
  // mkdtemp replaces the six X's in place, so `pattern` holds the real name only after this call.
  if (!mkdtemp(pattern.data())) {
    error = "cannot make a temporary directory in " + parent + ": " + g_strerror(errno);
    return false;
  }
  boot.dir = pattern;
  boot.sysroot = boot.dir + "/root";
  std::error_code code;
  std::filesystem::create_directories(boot.sysroot + "/var/run", code);
  // What the splash reads, seen through links; what it writes stays here.
  const std::string base = root == "/" ? "" : root;
  for (const char* path : read_paths) {
    // The link stores this text as it stands, so a relative ROOT would be looked up from the
    // link's own directory; that is why ROOT must be absolute. With ROOT "/" the base is empty and
    // the target is the plain path.
    const std::string target = base + path;
    if (!exists(target)) continue;
    const std::string link = boot.sysroot + path;
    // A failure here is not checked by itself: the link below then fails for want of its parent
    // directory, and its code is the one reported.
    std::filesystem::create_directories(std::filesystem::path(link).parent_path(), code);
    std::filesystem::create_symlink(target, link, code);
    if (code) {
      error = "cannot link " + link + ": " + code.message();
      boot_root_remove(boot);
      return false;
    }
  }
  return true;
}

bool boot_peers_start(BootRoot& boot, const BootTools& tools, std::string& error) {
  if (!boot_tools_have_peers(tools)) return true;
  boot.tools = tools;
  GSubprocess* bus = start_bus(boot, error);
  if (!bus) return false;
  boot.peers.push_back(bus);
  std::error_code code;
  std::filesystem::create_directories(boot.sysroot + "/var/run/pulse", code);
  // The records lie in the new directory, so a "ready" line from an earlier run cannot be found in
  // them.
  boot.mode_control_record = boot.dir + "/mode-control.log";
  boot.main_volume_record = boot.dir + "/main-volume.log";
  boot.init_record = boot.dir + "/init.log";
  return true;
}

int boot_peers_ready(BootRoot& boot, std::string& error) {
  if (boot.peers.empty()) return 1;
  // The bus first (it is last in the list): the mode control joins it.
  const int bus = bus_listens(boot, boot.peers.back());
  if (bus < 0) {
    error = "the private system bus (dbus-daemon) did not start";
    return -1;
  }
  if (bus == 0) return 0;
  const BootTools& tools = boot.tools;
  if (boot.peers.size() == 1 &&
      !(start_peer(boot, tools, {tools.fake_vantor, "--bus", boot.bus_address}, boot.mode_control_record,
                   error) &&
        start_peer(boot, tools,
                   {tools.fake_mainvolume, "--socket", boot.sysroot + "/var/run/pulse/dbus-socket"},
                   boot.main_volume_record, error) &&
        start_peer(boot, tools, {tools.fake_init, "--fifo", boot.sysroot + "/var/run/upstart.fifo"},
                   boot.init_record, error))) {
    return -1;
  }
  // The stand-ins, in the order of boot.peers.
  const struct {
    const std::string& record;
    const char* name;
  } stand_ins[] = {{boot.init_record, "the reader on init's FIFO"},
                   {boot.main_volume_record, "the main-volume stand-in"},
                   {boot.mode_control_record, "the mode-control stand-in"}};
  // The bound leaves out the last entry, the bus, which was looked at above.
  for (size_t i = 0; i + 1 < boot.peers.size() && i < std::size(stand_ins); ++i) {
    // The record is read before the process is examined, so a peer that wrote "ready" and then
    // ended still counts as ready.
    if (file_has_line(stand_ins[i].record, "ready")) continue;
    if (running(boot.peers[i])) return 0;
    error = std::string(stand_ins[i].name) + " ended before it was ready";
    return -1;
  }
  return 1;
}

// Natively 10000 ms; under the emulator 10000 * 6 = 60000 ms.
int boot_peers_ready_ms(const BootTools& tools) { return peers_ready_ms * boot_slowness(tools); }

bool boot_root_make(const std::string& root, const BootTools& tools, bool with_peers,
                    BootRoot& boot, std::string& error) {
  if (!boot_root_links(root, g_get_tmp_dir(), boot, error)) return false;
  if (!with_peers) return true;
  if (!boot_peers_start(boot, tools, error)) {
    boot_root_remove(boot);
    return false;
  }
  // GLib's monotonic clock counts microseconds, hence the factor of 1000; setting the system time
  // does not move the deadline.
  const gint64 end = g_get_monotonic_time() + gint64{boot_peers_ready_ms(tools)} * 1000;
  int ready;
  while ((ready = boot_peers_ready(boot, error)) == 0) {
    if (g_get_monotonic_time() > end) {
      error = "the stand-ins for the boot's peers were not ready within " +
              std::to_string(boot_peers_ready_ms(tools) / 1000) + " s";
      break;
    }
    g_usleep(10 * 1000);
  }
  // A timeout leaves `ready` at 0 and a failed peer at -1; both clear everything away here, while
  // `error` keeps its text.
  if (ready != 1) boot_root_remove(boot);
  return ready == 1;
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
    // remove_all deletes symbolic links without following them, so the files under ROOT stay. With
    // `dir` cleared afterwards, a second call does nothing.
    std::filesystem::remove_all(boot.dir, code);
  }
  boot.dir.clear();
  boot.bus_address.clear();
}

// The death signal set here stays in force across exec. The early end uses _exit, so the child
// runs none of the tool's exit handlers and does not flush its copied output buffers.
void boot_child_dies_with_parent(gpointer) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // This process may have died before the line above: nothing would tell.
  if (getppid() != tool_pid) _exit(1);
}

void boot_child_apart(gpointer data) {
  setpgid(0, 0);
  boot_child_dies_with_parent(data);
}

int boot_stop_process(GSubprocess* process, int sig, int grace_ms) {
  // A process that has already ended gets no signal, and its own exit status is returned below.
  if (running(process)) {
    g_subprocess_send_signal(process, sig);
    // GLib's worker thread reaps the child; the identifier goes when it has.
    const gint64 end = g_get_monotonic_time() + gint64{grace_ms} * 1000;
    while (running(process) && g_get_monotonic_time() < end) g_usleep(5 * 1000);
    if (running(process)) g_subprocess_force_exit(process);
  }
  // Returns at once when the child has been reaped; after a forced exit it waits for the kill to
  // take effect.
  if (!g_subprocess_wait(process, nullptr, nullptr)) return -1;
  if (g_subprocess_get_if_exited(process)) return g_subprocess_get_exit_status(process);
  // An end by SIGTERM gives 128 + 15 = 143, one by SIGKILL 128 + 9 = 137.
  if (g_subprocess_get_if_signaled(process)) return 128 + g_subprocess_get_term_sig(process);
  return -1;
}
