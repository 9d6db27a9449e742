// program_runner.h - runs one of the toolkit's programs in a scratch folder, for end-to-end tests.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace testsupport {

struct ProgramResult {
  int status = -1;   // exit status, or -1 when the program did not exit normally
  int signal = 0;    // the signal that ended the program, 0 when it exited
  std::string out;   // standard output
  std::string err;   // standard error
  long peak_kib = 0; // largest resident set of the program, in KiB
};

// argv for posix_spawn: the program, then the arguments; the strings must outlive the call.
inline std::vector<char *> argv_of(std::string &program, std::vector<std::string> &args) {
  std::vector<char *> argv{program.data()};
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

inline void set_status(ProgramResult &r, int raw) {
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
}

// Runs `exe` with `args`, in `dir`, with standard input from /dev/null. Standard output and
// error go through files outside the folder, so the folder's content is what the program left.
inline ProgramResult run_program(const std::string &exe, const ScratchDir &dir, std::vector<std::string> args = {}) {
  ScratchDir capture;
  const std::string out = (capture.path() / "stdout").string();
  const std::string err = (capture.path() / "stderr").string();
  ProgramResult r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  std::string program = exe;
  std::vector<char *> argv = argv_of(program, args);
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int raw = 0;
    struct rusage usage {};
    if (wait4(pid, &raw, 0, &usage) == pid) {
      set_status(r, raw);
      r.peak_kib = usage.ru_maxrss;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = capture.read("stdout");
  r.err = capture.read("stderr");
  return r;
}

// How run_program_on_terminal sets up the terminal and whether it interrupts the program.
struct TerminalRun {
  std::vector<std::string> args;
  unsigned short columns = 0;  // the terminal's width; 0: as a fresh pseudo-terminal (unknown)
  int interrupt = 0;           // a signal to send once the terminal has shown `interrupt_at`
  std::string interrupt_at;
  bool output_too = false;     // standard output goes to the terminal as well (then `out` is empty)
};

// Like run_program, but standard error is a pseudo-terminal, as when a user watches the run;
// `err` is what the terminal received.
inline ProgramResult run_program_on_terminal(const std::string &exe, const ScratchDir &dir, TerminalRun how = {}) {
  ProgramResult r;
  int master = -1, slave = -1;
  struct winsize size {};
  size.ws_col = how.columns;
  size.ws_row = how.columns > 0 ? 24 : 0;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return r;
  ScratchDir capture;
  const std::string out = (capture.path() / "stdout").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (how.output_too)
    posix_spawn_file_actions_adddup2(&actions, slave, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, master);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  std::string program = exe;
  std::vector<char *> argv = argv_of(program, how.args);
  // SIGINT and SIGTERM as a terminal's user would meet them, even when the test itself was
  // started with them ignored (as a shell does for background jobs).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (spawned == 0) {
    ::close(slave);
    // Drain the terminal while the program runs, so that it never blocks on a full one.
    char buf[4096];
    bool interrupted = false;
    for (;;) {
      const ssize_t got = ::read(master, buf, sizeof buf);
      if (got > 0) {
        r.err.append(buf, static_cast<std::size_t>(got));
        if (how.interrupt != 0 && !interrupted && r.err.find(how.interrupt_at) != std::string::npos) {
          ::kill(pid, how.interrupt);
          interrupted = true;
        }
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EIO once the program has closed its side
      }
    }
    int raw = 0;
    if (waitpid(pid, &raw, 0) == pid) set_status(r, raw);
  } else {
    ::close(slave);
  }
  ::close(master);
  posix_spawn_file_actions_destroy(&actions);
  r.out = capture.read("stdout");
  return r;
}

// True when text is exactly one line ending in a newline.
inline bool one_line(const std::string &text) {
  return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

}  // namespace testsupport
