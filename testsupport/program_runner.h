// program_runner.h - runs one of the toolkit's programs in a scratch folder, for end-to-end tests.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "scratch_dir.h"

namespace testsupport {

struct ProgramResult {
  int status = -1;   // exit status, or -1 when the program did not exit normally
  std::string out;   // standard output
  std::string err;   // standard error
  long peak_kib = 0; // largest resident set of the program, in KiB
};

// Runs `exe` with no arguments, in `dir`, with standard input from /dev/null. Standard output and
// error go through files outside the folder, so the folder's content is what the program left.
inline ProgramResult run_program(const std::string &exe, const ScratchDir &dir) {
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
  char *argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) == 0) {
    int raw = 0;
    struct rusage usage {};
    if (wait4(pid, &raw, 0, &usage) == pid) {
      r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      r.peak_kib = usage.ru_maxrss;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = capture.read("stdout");
  r.err = capture.read("stderr");
  return r;
}

// Like run_program, but standard error is a pseudo-terminal, as when a user watches the run;
// `err` is what the terminal received.
inline ProgramResult run_program_on_terminal(const std::string &exe, const ScratchDir &dir) {
  ProgramResult r;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
  ScratchDir capture;
  const std::string out = (capture.path() / "stdout").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, master);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  std::string program = exe;
  char *argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) == 0) {
    ::close(slave);
    // Drain the terminal while the program runs, so that it never blocks on a full one.
    char buf[4096];
    for (;;) {
      const ssize_t got = ::read(master, buf, sizeof buf);
      if (got > 0) {
        r.err.append(buf, static_cast<std::size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EIO once the program has closed its side
      }
    }
    int raw = 0;
    if (waitpid(pid, &raw, 0) == pid) r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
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
