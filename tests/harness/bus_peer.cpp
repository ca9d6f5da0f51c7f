/*
 * Plays a badly behaved D-Bus bus on a Unix socket. In most manners the constructor starts a
 * thread running serve(), which accepts clients, gathers their bytes and gives them to take(),
 * where each client moves from authentication to messages. The counts and the list of calls are
 * shared with the test's thread under mutex_. The full_queue manner has no thread: the constructor
 * fills the listen queue, and the connections are counted only in stop().
 */
#include "tests/harness/bus_peer.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/harness/dbus_bytes.h"

namespace harness {

// One connection as the bus sees it: what came and is not yet taken, and
// how far the conversation has gone.
struct MisbehavingBus::Client {
  // Closed by serve() and not by a destructor, since clients are moved about inside its vector.
  int fd;
  std::string in;
  // The stage only moves forward; `beginning` waits for the BEGIN line, and `gone` makes serve()
  // close the connection.
  enum { authenticating, beginning, messages, gone } stage = authenticating;
  bool refused_one = false;
};

MisbehavingBus::MisbehavingBus(const std::string& socket_path, BusManner manner) : manner_(manner) {
  address_ = "unix:path=" + socket_path;
  // bind fails if a file is already at the path, such as a socket left by an earlier bus.
  unlink(socket_path.c_str());
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::strncpy(where.sun_path, socket_path.c_str(), sizeof where.sun_path - 1);
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // An early return leaves ok_ false, and the destructor closes whatever was opened. On Linux even
  // a backlog of 0 admits a connection, hence the filling below.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      listen(listener_, manner == BusManner::full_queue ? 0 : 8) != 0) {
    return;
  }
  if (manner == BusManner::full_queue) {
    // Connections of ours fill the queue until it takes no more.
    for (;;) {
      // Non-blocking, because connecting to a full queue would otherwise wait for ever instead of
      // failing and ending the loop.
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        close(fd);
        break;
      }
      // Kept so that accept_queued() can subtract them from what it accepts.
      fillers_.push_back(fd);
    }
    ok_ = true;
    return;
  }
  if (pipe2(stop_, O_CLOEXEC) != 0) return;
  ok_ = true;
  // Started last, when the listener and the stop pipe that serve() polls both exist.
  thread_ = std::thread([this] { serve(); });
}

MisbehavingBus::~MisbehavingBus() {
  // The thread must be joined before its descriptors are closed below. In the full_queue manner
  // this also empties fillers_ and resets listener_, so nothing is closed twice.
  stop();
  for (int fd : fillers_) close(fd);
  for (int fd : {listener_, stop_[0], stop_[1]}) {
    if (fd >= 0) close(fd);
  }
}

// May be called again, as the destructor does: the thread is then no longer joinable and a drained
// listener is -1.
void MisbehavingBus::stop() {
  if (thread_.joinable()) {
    [[maybe_unused]] ssize_t written = write(stop_[1], "x", 1);
    thread_.join();
  }
  if (manner_ == BusManner::full_queue && listener_ >= 0) accept_queued();
}

// The connections that waited in the full queue beyond our own.
void MisbehavingBus::accept_queued() {
  // Without this, the accept after the last queued connection would block.
  fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
  int accepted = 0;
  for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    ++accepted;
    close(fd);
  }
  std::lock_guard lock(mutex_);
  // With 1 filler and 3 accepted, 2 came from elsewhere. Until this point connections() gives 0 in
  // this manner.
  connections_ = accepted - static_cast<int>(fillers_.size());
  for (int fd : fillers_) close(fd);
  fillers_.clear();
  close(listener_);
  listener_ = -1;
}

int MisbehavingBus::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int MisbehavingBus::authentications() const {
  std::lock_guard lock(mutex_);
  return authentications_;
}

std::vector<std::string> MisbehavingBus::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void MisbehavingBus::serve() {
  std::vector<Client> clients;
  for (bool stopping = false; !stopping;) {
    // Rebuilt each round as clients come and go; the stop pipe and the listener keep places 0 and
    // 1.
    std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    // At the stop, whatever the clients had sent is still taken below.
    stopping = fds[0].revents != 0;
    if (fds[1].revents & POLLIN) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        std::lock_guard lock(mutex_);
        ++connections_;
        clients.push_back(Client{fd, {}});
      }
    }
    // Every client is read, ready or not: the sockets do not block, so an idle one just gives
    // EAGAIN.
    for (Client& c : clients) {
      char chunk[4096];
      ssize_t got;
      while ((got = recv(c.fd, chunk, sizeof chunk, 0)) > 0) c.in.append(chunk, static_cast<size_t>(got));
      // Comes before the check for a hang-up, so that bytes sent just before closing still count.
      take(c);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) c.stage = Client::gone;
    }
    std::erase_if(clients, [](const Client& c) {
      if (c.stage == Client::gone) close(c.fd);
      return c.stage == Client::gone;
    });
  }
  for (const Client& c : clients) close(c.fd);
}

// Takes what `client` has sent so far, and answers as the manner says.
void MisbehavingBus::take(Client& client) {
  const auto say = [&](const std::string& bytes) {
    // MSG_NOSIGNAL keeps a client that has hung up from killing the test with SIGPIPE.
    [[maybe_unused]] ssize_t sent = send(client.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  };
  for (;;) {
    if (client.stage == Client::authenticating || client.stage == Client::beginning) {
      const size_t end = client.in.find("\r\n");
      // A line without its ending stays in the buffer until more bytes arrive.
      if (end == std::string::npos) return;
      const std::string line = client.in.substr(0, end);
      client.in.erase(0, end + 2);
      if (client.stage == Client::beginning) {
        client.stage = line == "BEGIN" ? Client::messages : Client::gone;
        continue;
      }
      // Searched for rather than compared, because a D-Bus client sends a zero byte ahead of its
      // first line. Other lines get no answer.
      if (line.find("AUTH ") == std::string::npos) continue;
      {
        std::lock_guard lock(mutex_);
        ++authentications_;
      }
      if (manner_ == BusManner::silent) {
        client.stage = Client::beginning;  // nothing else can come
        continue;
      }
      say("OK 0123456789abcdef0123456789abcdef\r\n");
      if (manner_ == BusManner::closes_after_auth) {
        client.stage = Client::gone;
        return;
      }
      client.stage = Client::beginning;
      continue;
    }
    if (client.stage != Client::messages) return;
    const LibdbusReading reading = libdbus_read(client.in);
    if (reading.refused) {
      client.stage = Client::gone;
      return;
    }
    // Keeps only the unfinished tail: of 200 bytes with 40 incomplete, the first 160 go.
    client.in.erase(0, client.in.size() - reading.incomplete);
    for (const auto& message : reading.messages) {
      if (dbus_message_get_type(message.get()) != DBUS_MESSAGE_TYPE_METHOD_CALL) continue;
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(dbus_message_get_member(message.get()));
      }
      // Only the first call gets the error; later ones are recorded without an answer, as are all
      // calls in the silent_after_auth manner.
      if (manner_ == BusManner::refuses_hello && !client.refused_one) {
        client.refused_one = true;
        say(libdbus_bytes(dbus_message_new_error(message.get(), DBUS_ERROR_ACCESS_DENIED, "not today"), 1));
      }
    }
    return;
  }
}

}  // namespace harness
