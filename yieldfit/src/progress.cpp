// progress.cpp - terminal progress line for the bootstrap.
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace yieldfit {

Progress::Progress(int total)
    : total_(total), active_(total > 0 && isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()), last_(start_) {}

Progress::~Progress() { finish(); }

void Progress::update(int done) {
  if (!active_) return;
  const auto now = std::chrono::steady_clock::now();
  if (done < total_ && now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double rate = elapsed > 0.0 ? done / elapsed : 0.0;
  const double left = rate > 0.0 ? (total_ - done) / rate : 0.0;
  std::fprintf(stderr, "\rbootstrap: %d/%d replicates, %.2f per second, about %.0f s left\033[K", done,
               total_, rate, left);
  std::fflush(stderr);
  shown_ = true;
}

void Progress::finish() {
  if (active_ && shown_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  shown_ = false;
  active_ = false;
}

}  // namespace yieldfit
