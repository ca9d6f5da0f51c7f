// Runs one of the platform-peer fakes (fake-mainvolume, fake-vantor,
// fake-init) as a child process for a test and reads back what it recorded.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

struct PeerProcess {
  pid_t pid = -1;
  std::string record_path;
  // SIGTERM, then the exit status (nullopt if it had to be killed).
  std::optional<int> stop();
  ~PeerProcess();
};

// Starts `binary` with `args` plus "--record <record_path>" and waits until
// the fake has recorded "ready"; false if it did not within the timeout.
bool start_peer(PeerProcess& peer, const std::string& binary, std::vector<std::string> args,
                const std::string& record_path);

// The lines the fake recorded, without its "ready" line.
std::vector<std::string> recorded_calls(const std::string& record_path);
