/*
 * Runs a fake as a child process that reports through a file: start_peer spawns it and polls the
 * record file for "ready", recorded_calls reads the same file later, and stop ends and reaps the
 * child, as the destructor does too.
 */
#include "tests/media/peer_process.h"

#include "tests/harness/harness.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

extern char** environ;

namespace {

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

bool start_peer(PeerProcess& peer, const std::string& binary, std::vector<std::string> args,
                const std::string& record_path) {
  args.insert(args.begin(), binary);
  args.push_back("--record");
  args.push_back(record_path);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change from here until the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  peer.record_path = record_path;
  if (posix_spawn(&peer.pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    peer.pid = -1;
    return false;
  }
  return harness::wait_until([&] {
    const auto lines = read_lines(record_path);
    return std::find(lines.begin(), lines.end(), "ready") != lines.end();
  });
}

std::vector<std::string> recorded_calls(const std::string& record_path) {
  auto lines = read_lines(record_path);
  std::erase(lines, "ready");
  return lines;
}

std::optional<int> PeerProcess::stop() {
  if (pid <= 0) return std::nullopt;
  kill(pid, SIGTERM);
  int status = 0;
  // waitpid gives 0 while the child runs; once it gives the pid, the child is reaped.
  const bool exited = harness::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // A later stop, such as the destructor's, then returns at once.
  pid = -1;
  if (!exited || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

PeerProcess::~PeerProcess() { stop(); }
