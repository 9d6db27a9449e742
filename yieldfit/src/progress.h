// progress.h - one-line progress indicators on standard error, for terminals only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace yieldfit {

// A line on standard error redrawn in place: each draw shows the longest of the offered forms
// that fits the terminal's width (none when even the shortest does not), so a narrow terminal
// never wraps it. A helper thread redraws it once a second when nothing else has for a while,
// starting `quiet` after the line's start, so a long step without updates still shows it is
// alive. finish() (or the destructor) erases it; SIGINT and SIGTERM erase it too. When standard
// error is not a terminal nothing is ever written, so logs and pipes see no trace of it.
class StatusLine {
 public:
  // The forms of the line, longest first, for `elapsed` seconds since the start.
  using Render = std::function<std::vector<std::string>(double elapsed)>;
  StatusLine(Render render, std::chrono::milliseconds quiet);
  ~StatusLine();
  StatusLine(const StatusLine &) = delete;
  StatusLine &operator=(const StatusLine &) = delete;

  bool active() const { return active_; }
  // Draws now, unless the last draw was less than `min_gap` ago.
  void draw(std::chrono::milliseconds min_gap = std::chrono::milliseconds(0));
  void finish();

 private:
  void draw_locked(std::chrono::steady_clock::time_point now);
  void tick();

  Render render_;
  std::chrono::milliseconds quiet_;
  bool active_;
  bool shown_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point start_, last_draw_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread ticker_;
};

// "bootstrap: done/total replicates, rate, time left", redrawn at most a few times a second;
// before the first replicate is done, after two seconds, how long it has run.
class Progress {
 public:
  explicit Progress(int total);
  void update(int done);
  void finish() { line_.finish(); }

 private:
  std::vector<std::string> forms(double elapsed) const;
  int total_;
  std::atomic<int> done_{0};
  StatusLine line_;
};

// A line for a single step that takes longer than about two seconds, e.g. "first pass:
// background densities of 3000 events, 4 s"; nothing for a quicker one.
class SlowStepNotice {
 public:
  explicit SlowStepNotice(std::string what);
  void finish() { line_.finish(); }

 private:
  std::string what_;
  StatusLine line_;
};

}  // namespace yieldfit
