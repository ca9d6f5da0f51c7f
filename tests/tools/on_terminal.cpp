// on-terminal COMMAND [ARGUMENT...]: runs COMMAND with a new pseudo-terminal
// as its controlling terminal (its standard input, output and error), as an
// author's terminal window runs a program, and copies what it writes there
// to standard output. SIGUSR1 types Ctrl-C into the terminal: the terminal
// sends SIGINT to its foreground process group, as a real one does. When
// COMMAND has ended, "echo on" or "echo off" on standard error says whether
// the terminal was left echoing what is typed; the exit status is COMMAND's
// (128 + n when a signal ended it).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

int wake[2] = {-1, -1};

void on_signal(int sig) {
  const char c = sig == SIGUSR1 ? 'i' : 'c';
  const int saved = errno;
  (void)!write(wake[1], &c, 1);
  errno = saved;
}

// Copies what the terminal holds to standard output, without waiting.
void copy_out(int master) {
  char buffer[4096];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0) {
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(STDOUT_FILENO, buffer + done, static_cast<size_t>(n - done));
      if (w <= 0) return;
      done += w;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: on-terminal COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("on-terminal: pseudo-terminal");
    return 2;
  }
  const char* name = ptsname(master);
  // Kept open here so that the terminal's modes can be read once COMMAND ends.
  const int terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("on-terminal: terminal");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGUSR1, &action, nullptr);
  sigaction(SIGCHLD, &action, nullptr);

  const pid_t child = fork();
  if (child == 0) {
    // A session of its own, whose controlling terminal is the new one.
    setsid();
    const int tty = open(name, O_RDWR);
    if (tty < 0) _exit(127);
    dup2(tty, STDIN_FILENO);
    dup2(tty, STDOUT_FILENO);
    dup2(tty, STDERR_FILENO);
    if (tty > STDERR_FILENO) close(tty);
    signal(SIGUSR1, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  fcntl(master, F_SETFL, O_NONBLOCK);

  int status = 0;
  for (;;) {
    pollfd fds[2] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) copy_out(master);
    char c;
    bool ended = false;
    while (read(wake[0], &c, 1) == 1) {
      if (c == 'i') {
        const char interrupt = 3;  // Ctrl-C
        (void)!write(master, &interrupt, 1);
      }
    }
    if (waitpid(child, &status, WNOHANG) == child) ended = true;
    if (ended) break;
  }
  copy_out(master);
  termios modes{};
  const bool echo = tcgetattr(terminal, &modes) == 0 && (modes.c_lflag & ECHO);
  std::fprintf(stderr, "echo %s\n", echo ? "on" : "off");
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
