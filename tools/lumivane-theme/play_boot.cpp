/*
 * Runs one boot of the splash from private root to clean-up, by callbacks on the main loop.
 * boot_start makes the root and the peers and polls them; peers_ready then sets the watch on the
 * bus, and exec_splash runs the splash. From there boot_tick, the splash's output and its exit
 * feed the timeline through boot_say_at. boot_stop goes the other way: timer and watch, splash,
 * peers, root. Start-up callbacks hold the Boot weakly, so it may go at any moment; the stop
 * callbacks hold it strongly until the root is removed.
 */
#include "tools/lumivane-theme/play_boot.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "tools/lumivane-theme/play_terminal.h"

namespace {

// Given to each peer in turn and multiplied by the boot's slowness: with slowness 2, three peers
// may take up to 3 x 4000 ms.
constexpr int peers_grace_ms = 2000;
// How long the display-on watch may take to join the private bus.
constexpr int bus_watch_ms = 5000;

// The paths the splash reads, which the private root links to ROOT.
constexpr const char* read_paths[] = {"/usr/share/Lumivane", "/usr/share/hestrin", "/etc/hestrin.d"};

bool process_maps(const Boot& boot, const char* name) {
  const char* pid = g_subprocess_get_identifier(boot.splash);
  if (!pid) return false;
  std::ifstream maps(std::string("/proc/") + pid + "/maps");
  std::string line;
  // The slash makes the whole file name count: "/gl.so" does not match a mapped "libgl.so".
  const std::string suffix = std::string("/") + name;
  while (std::getline(maps, line)) {
    if (line.ends_with(suffix)) return true;
  }
  return false;
}

// Whether the splash has a file of the theme tree open that is neither a
// picture, a texture nor a configuration file: a video being played. The
// private root links only the theme, playlist and media directories, so
// whatever the splash opens there resolves to one of them under ROOT,
// wherever their links lead.
bool process_has_video_open(const Boot& boot) {
  const char* pid = g_subprocess_get_identifier(boot.splash);
  if (!pid) return false;
  const std::string fd_dir = std::string("/proc/") + pid + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  if (!dir) return false;
  bool open = false;
  while (dirent* entry = readdir(dir)) {
    char target[4096];
    const std::string fd = fd_dir + "/" + entry->d_name;
    // readlink adds no terminating zero, so the path is built from the length. Entries that are
    // not links, such as "." and "..", fail and are skipped.
    const ssize_t length = readlink(fd.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string path(target, static_cast<size_t>(length));
    bool in_tree = false;
    for (const std::string& prefix : boot.tree_prefixes) in_tree = in_tree || path.starts_with(prefix);
    if (!in_tree) continue;
    const std::string name = path.substr(path.rfind('/') + 1);
    // "Intro.MP4" gives ".mp4" and counts as a video, "a.JPG" gives ".jpg" and does not; a name
    // without a dot has an empty extension and counts.
    const size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    for (char& c : extension) c = g_ascii_tolower(c);
    if (extension != ".jpg" && extension != ".jpeg" && extension != ".pvr" && extension != ".conf") {
      open = true;
      break;
    }
  }
  closedir(dir);
  return open;
}

// New complete lines of a record file since `offset`.
std::vector<std::string> read_new_lines(const std::string& path, size_t& offset) {
  std::vector<std::string> lines;
  if (path.empty()) return lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) return lines;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // Moves past the last newline only, so a line still being written is read again whole next time:
  // from "ready\non\nof" two lines are taken, the offset grows by 9 and "of" waits.
  offset += start;
  return lines;
}

void read_records(Boot& boot) {
  for (const std::string& line : read_new_lines(boot.root.main_volume_record, boot.volume_read)) {
    if (line != "ready") boot_say(boot, "main volume: " + line);
  }
  for (const std::string& line : read_new_lines(boot.root.init_record, boot.init_read)) {
    if (line != "ready") boot_say(boot, "init's FIFO: " + line);
  }
  // While the watch has its connection the request is shown from the bus, and showing the record
  // too would repeat it.
  if (!boot.bus.connection) {
    for (const std::string& line : read_new_lines(boot.root.mode_control_record, boot.mode_read)) {
      if (line != "ready") boot_say(boot, "display-on: the mode control got " + line);
    }
  }
}

// Reports how the splash ended, once, after its last lines and what the
// peers recorded; 255 (or a crash the author did not ask for) is a failure.
void report_end(Boot& boot, int status) {
  // Both the exit callback and the callback of boot_stop come here; whichever is second does
  // nothing.
  if (boot.ended) return;
  boot.ended = true;
  child_lines_drain(boot.output);
  read_records(boot);
  // Status 139 is a failure unless the boot was being stopped, 143 after boot_stop is not, 255 is
  // one in either case, and 1 is never one.
  const bool failed = status == 255 || (!boot.stopping && status > 128);
  boot_say(boot, "lumivane ended with status " + std::to_string(status) + (failed ? " (the splash failed)" : ""));
  if (boot.ended_with) boot.ended_with(status, failed);
}

void splash_exited(GObject*, GAsyncResult*, gpointer data) {
  // Takes back the weak pointer allocated in exec_splash, so it is freed even when the boot is
  // already gone.
  const std::unique_ptr<std::weak_ptr<Boot>> weak(static_cast<std::weak_ptr<Boot>*>(data));
  if (const std::shared_ptr<Boot> boot = weak->lock()) report_end(*boot, child_status(boot->splash));
}

void start_failed(const std::shared_ptr<Boot>& boot, const std::string& error) {
  loop_remove(boot->start_timer);
  // Told on the main loop's next turn, never from within boot_start.
  loop_soon([weak = std::weak_ptr<Boot>(boot), error] {
    if (const std::shared_ptr<Boot> boot = weak.lock(); boot && !boot->stop_begun && boot->failed_to_start) {
      boot->failed_to_start(error);
    }
  });
}

void exec_splash(const std::shared_ptr<Boot>& boot, const BootSetup& setup) {
  std::vector<std::string> env = boot_root_splash_env(boot->root, setup.tools, true);
  env.push_back("DISPLAY=" + setup.display);
  env.push_back("XAUTHORITY=" + setup.authority);
  const std::vector<std::string> command = boot_command(setup.tools, {setup.tools.splash}, env);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
  for (const std::string& variable : env) {
    // Splits at the first equals sign only, since a value may hold more: "A=b=c" sets A to "b=c".
    const size_t equals = variable.find('=');
    g_subprocess_launcher_setenv(launcher, variable.substr(0, equals).c_str(),
                                 variable.substr(equals + 1).c_str(), TRUE);
  }
  g_subprocess_launcher_set_child_setup(launcher, boot_child_apart, nullptr, nullptr);
  std::vector<const char*> argv;
  // The pointers borrow from `command`, which must stay unchanged until the spawn has returned.
  for (const std::string& word : command) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  GError* spawn_error = nullptr;
  // Taken before the spawn, so that nothing the splash does can be earlier than the timeline's
  // zero.
  const gint64 exec_us = g_get_monotonic_time();
  boot->splash = g_subprocess_launcher_spawnv(launcher, argv.data(), &spawn_error);
  g_object_unref(launcher);
  if (!boot->splash) {
    start_failed(boot, "cannot run the splash " + setup.tools.splash + ": " + spawn_error->message);
    g_error_free(spawn_error);
    return;
  }
  // Set only after a successful spawn: while it is 0, boot_say_at writes notes without a time.
  boot->exec_us = exec_us;
  boot_say(*boot, "exec " + setup.tools.splash);
  // A raw pointer is enough for the output, because ~Boot stops the reading first; the wait for
  // the exit is not cancelled there and needs the weak pointer.
  Boot* raw = boot.get();
  child_lines_start(boot->output, boot->splash, [raw](const std::string& line) { boot_say(*raw, "splash: " + line); });
  g_subprocess_wait_async(boot->splash, nullptr, splash_exited, new std::weak_ptr<Boot>(boot));
}

// Once the peers are ready: the watch on the bus, then the splash.
void peers_ready(const std::shared_ptr<Boot>& boot, const BootSetup& setup) {
  if (boot->root.bus_address.empty()) {
    exec_splash(boot, setup);
    return;
  }
  // The boot owns the watch, so a strong pointer in the watch's callbacks would let the boot keep
  // itself alive.
  const std::weak_ptr<Boot> weak = boot;
  const int number = boot->number;
  // The splash is run from the ready callback, so the watch is in place before the first request
  // can be sent. A failed watch costs a note, not the boot.
  bus_watch_start(
      boot->bus, boot->root.bus_address, bus_watch_ms * boot_slowness(setup.tools),
      [weak, setup](bool watching) {
        const std::shared_ptr<Boot> boot = weak.lock();
        if (!boot) return;
        if (!watching) terminal_note("   (the display-on request is seen through the mode control's record)");
        exec_splash(boot, setup);
      },
      [weak, number](gint64 when, const std::string& text) {
        if (const std::shared_ptr<Boot> boot = weak.lock(); boot && boot->number == number) {
          boot_say_at(*boot, when, text);
        }
      });
}

// The peers one after the other, the bus last; then the root goes and
// whoever waits for the boot's end is told.
void stop_peers(const std::shared_ptr<Boot>& boot, size_t next) {
  if (next < boot->root.peers.size()) {
    // Each peer's end starts the next call with the following index, so no two are stopped at once
    // and nothing blocks.
    child_stop(boot->root.peers[next], SIGTERM, peers_grace_ms * boot->slowness,
               [boot, next](int) { stop_peers(boot, next + 1); });
    return;
  }
  // A last read before the root is removed, for what the peers recorded while they were stopping.
  read_records(*boot);
  boot_root_remove(boot->root);
  boot->stopped = true;
  // `stopped` is set and the list moved away before the waiters run, so one that calls boot_stop
  // again is queued on the loop instead of changing the list being walked.
  const std::vector<std::function<void()>> waiting = std::move(boot->when_stopped);
  for (const auto& waiter : waiting) waiter();
}

}  // namespace

// Ends every source that could still call into this Boot. It does not end the splash process, as
// dropping a GSubprocess leaves its child running; that takes boot_stop.
Boot::~Boot() {
  child_lines_stop(output);
  bus_watch_stop(bus);
  loop_remove(start_timer);
  if (splash) g_object_unref(splash);
}

void boot_start(const std::shared_ptr<Boot>& boot, const BootSetup& setup) {
  boot->slowness = boot_slowness(setup.tools);
  std::string error;
  if (!boot_root_links(setup.root, setup.parent, boot->root, error) ||
      !boot_peers_start(boot->root, setup.tools, error)) {
    start_failed(boot, error);
    return;
  }
  // An empty base for "/" keeps the prefixes from starting with "//", which no link target in
  // /proc would match.
  const std::string base = setup.root == "/" ? "" : setup.root;
  for (const char* path : read_paths) {
    // Both the plain and the resolved path are kept; when realpath fails, the plain one stands
    // alone. The closing slash keeps a sibling such as "Lumivane-old" out.
    boot->tree_prefixes.push_back(base + path + "/");
    char resolved[PATH_MAX];
    if (realpath((base + path).c_str(), resolved)) boot->tree_prefixes.push_back(std::string(resolved) + "/");
  }
  // Milliseconds to microseconds, multiplied as 64 bits.
  const gint64 deadline = g_get_monotonic_time() + gint64{boot_peers_ready_ms(setup.tools)} * 1000;
  const std::weak_ptr<Boot> weak = boot;
  boot->start_timer = loop_every(10, [weak, setup, deadline] {
    const std::shared_ptr<Boot> boot = weak.lock();
    if (!boot) return false;
    std::string error;
    const int ready = boot_peers_ready(boot->root, error);
    // 0 means not ready yet, 1 ready, and a negative value an error, which ends the polling at
    // once without waiting for the deadline.
    if (ready == 0 && g_get_monotonic_time() < deadline) return true;
    // This source ends by returning false, so its id is forgotten before start_failed or boot_stop
    // could remove it a second time.
    boot->start_timer = 0;
    if (ready == 1) {
      peers_ready(boot, setup);
    } else {
      start_failed(boot, ready < 0 ? error
                                   : "the stand-ins for the boot's peers were not ready within " +
                                         std::to_string(boot_peers_ready_ms(setup.tools) / 1000) + " s");
    }
    return false;
  });
}

bool boot_running(const Boot& boot) {
  // The identifier is null once the process has ended, which can be before its end is reported; no
  // signal is sent in between.
  return boot.splash && !boot.ended && g_subprocess_get_identifier(boot.splash);
}

void boot_say_at(const Boot& boot, gint64 when_us, const std::string& text) {
  if (boot.exec_us) terminal_at(boot.exec_us, when_us, text);
  else terminal_note("   " + text);
}

void boot_say(const Boot& boot, const std::string& text) { boot_say_at(boot, g_get_monotonic_time(), text); }

void boot_window_mapped(Boot& boot) {
  // Only the first window of a boot counts; later ones change nothing.
  if (boot.window_seen || !boot_running(boot)) return;
  boot.window_seen = true;
  boot_say(boot, "the window mapped");
}

void boot_tick(Boot& boot, const std::function<std::optional<Look>()>& look, const std::string& blank) {
  read_records(boot);
  if (!boot_running(boot)) return;
  const bool awaiting_picture = boot.window_seen && !boot.picture_seen;
  // Looks at the screen only while some change is awaited.
  if (!awaiting_picture && !boot.awaiting_video && !boot.awaiting_spinner) return;
  const std::optional<Look> now = look();
  if (!now) return;
  if (awaiting_picture && now->hash != blank) {
    boot.picture_seen = true;
    boot_say(boot, "the first picture on the screen");
  }
  // A changed screen alone could be any picture, so the centre must no longer show the key and a
  // video must be open. The search through /proc comes last, once the screen tests pass.
  if (boot.awaiting_video && now->hash != boot.video_ref && !screen_centre_is_key(*now) &&
      process_has_video_open(boot)) {
    boot.awaiting_video = false;
    boot_say(boot, "the video's first frame on the screen");
  }
  if (boot.awaiting_spinner && process_maps(boot, "gl.so")) {
    // The first look with the module loaded is the reference. Screens A, A, B, B, C then count one
    // change at B and the second at C, where the spinner is reported.
    if (boot.spinner_ref.empty()) {
      boot.spinner_ref = now->hash;
    } else if (now->hash != boot.spinner_ref) {
      // Its first frame shows the mask only, the next ones the whole spinner.
      boot.spinner_ref = now->hash;
      if (++boot.spinner_changes == 2) {
        boot.awaiting_spinner = false;
        boot_say(boot, "the spinner on the screen");
      }
    }
  }
}

bool boot_signal(Boot& boot, int sig, const std::string& what, const std::optional<Look>& now) {
  if (!boot_running(boot)) return false;
  g_subprocess_send_signal(boot.splash, sig);
  boot_say(boot, "sent " + what);
  // Without a look at the screen there is nothing to compare with, so the signal is sent but no
  // video is awaited.
  if (sig == SIGUSR2 && now) {
    boot.video_ref = now->hash;
    boot.awaiting_video = true;
  } else if (sig == SIGUSR1) {
    boot.awaiting_spinner = true;
    // A repeated SIGUSR1 starts the count afresh.
    boot.spinner_changes = 0;
    boot.spinner_ref.clear();
  }
  return true;
}

void boot_stop(const std::shared_ptr<Boot>& boot, int grace_ms, std::function<void()> done) {
  if (boot->stopped) {
    loop_soon(std::move(done));
    return;
  }
  // Later callers join the list while a stop is under way, and a single stop serves them all.
  boot->when_stopped.push_back(std::move(done));
  if (boot->stop_begun) return;
  boot->stop_begun = true;
  // With the timer and the watch gone, no pending start can still run the splash.
  loop_remove(boot->start_timer);
  bus_watch_stop(boot->bus);
  if (boot_running(*boot)) {
    // Set before the signal goes out, so that report_end does not take the resulting status for a
    // crash.
    boot->stopping = true;
    boot_say(*boot, "sent SIGTERM");
    child_stop(boot->splash, SIGTERM, grace_ms, [boot](int status) {
      report_end(*boot, status);
      stop_peers(boot, 0);
    });
  } else {
    loop_soon([boot] { stop_peers(boot, 0); });
  }
}
