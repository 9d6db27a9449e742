// interrupt.cpp - erasing the progress line and removing temporary files on SIGINT and SIGTERM.
#include "interrupt.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include <limits.h>
#include <unistd.h>

namespace setupio {
namespace {

// A program has at most one output file open at a time; a few slots leave room.
constexpr int kSlots = 4;
char temp_paths[kSlots][PATH_MAX];
std::atomic<bool> slot_used[kSlots];
std::atomic<bool> line_shown{false};

extern "C" void on_interrupt(int sig) {
  if (line_shown.load()) {
    static const char erase[] = "\r\033[K";
    (void)!::write(STDERR_FILENO, erase, sizeof erase - 1);
  }
  for (int i = 0; i < kSlots; ++i)
    if (slot_used[i].load()) ::unlink(temp_paths[i]);
  // The handler was reset to the default on entry (SA_RESETHAND); the signal is blocked until
  // the handler returns and then ends the program as if no handler had been there.
  ::raise(sig);
}

}  // namespace

void install_interrupt_handlers() {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &sa, nullptr);
  }
}

void set_progress_line_shown(bool shown) { line_shown.store(shown); }

int remove_on_interrupt(const char *path) {
  if (std::strlen(path) >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slot_used[i].load()) continue;
    std::strcpy(temp_paths[i], path);
    slot_used[i].store(true);
    return i;
  }
  return -1;
}

void forget_on_interrupt(int slot) {
  if (slot >= 0 && slot < kSlots) slot_used[slot].store(false);
}

}  // namespace setupio
