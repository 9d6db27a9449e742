// progress.h - a one-line progress indicator on standard error, for terminals only.
#pragma once

#include <chrono>

namespace yieldfit {

// Shows "bootstrap: done/total replicates, rate, time left" on one line of standard error,
// redrawn at most a few times a second, and erases it in finish(). When standard error is not
// a terminal it writes nothing at all, so logs and pipes see no trace of it.
class Progress {
 public:
  explicit Progress(int total);
  ~Progress();
  void update(int done);
  void finish();

 private:
  int total_;
  bool active_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace yieldfit
