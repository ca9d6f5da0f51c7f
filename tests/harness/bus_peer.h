// System buses that hold the splash back: a socket of the test that plays
// the bus as badly as a test asks (speaking through libdbus once it speaks),
// and a real dbus-daemon with limits of the test's choosing.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/harness/harness.h"

namespace harness {

enum class BusManner {
  silent,             // accepts the connection and never says a word
  silent_after_auth,  // accepts the authentication, then says nothing
  closes_after_auth,  // accepts the authentication, then hangs up
  refuses_hello,      // accepts the authentication, answers Hello with an error
  full_queue,         // never accepts: its listen queue is full
};

// A unix socket at `socket_path` served by a thread of the test in the
// given manner. It counts the connections it accepted and the
// authentications it was asked for, and keeps the members of the method
// calls it received.
class MisbehavingBus {
 public:
  MisbehavingBus(const std::string& socket_path, BusManner manner);
  ~MisbehavingBus();
  MisbehavingBus(const MisbehavingBus&) = delete;
  MisbehavingBus& operator=(const MisbehavingBus&) = delete;

  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

  // Ends the serving once everything the clients had sent is read: the
  // counts are then final.
  void stop();
  int connections() const;
  int authentications() const;
  std::vector<std::string> calls() const;

 private:
  struct Client;
  void serve();
  void take(Client& client);
  void accept_queued();

  BusManner manner_;
  std::string address_;
  bool ok_ = false;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::vector<int> fillers_;  // our own connections in a full queue
  std::thread thread_;
  mutable std::mutex mutex_;
  int connections_ = 0;
  int authentications_ = 0;
  std::vector<std::string> calls_;
};


}  // namespace harness
