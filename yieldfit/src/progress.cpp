// progress.cpp - terminal progress lines for the estimator's long steps.
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "interrupt.h"

namespace yieldfit {
namespace {

using Clock = std::chrono::steady_clock;

// Columns of the terminal on standard error; 80 when it does not say (as a fresh pty).
std::size_t terminal_width() {
  struct winsize ws {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// One write, so that the line is never split by another writer or an interrupt.
void put(const std::string &text) {
  const char *p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t done = ::write(STDERR_FILENO, p, left);
    if (done <= 0) return;  // a terminal gone away is not worth failing the run for
    p += done;
    left -= static_cast<std::size_t>(done);
  }
}

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f s", s);
  return buf;
}

}  // namespace

StatusLine::StatusLine(Render render, std::chrono::milliseconds quiet)
    : render_(std::move(render)), quiet_(quiet), active_(isatty(STDERR_FILENO) == 1),
      start_(Clock::now()), last_draw_(start_) {
  if (!active_) return;
  try {
    ticker_ = std::thread([this] { tick(); });
  } catch (const std::system_error &) {
    // No thread to spare: the line is then drawn by updates alone.
  }
}

StatusLine::~StatusLine() { finish(); }

void StatusLine::draw(std::chrono::milliseconds min_gap) {
  if (!active_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Clock::now();
  if (stopping_ || (shown_ && now - last_draw_ < min_gap)) return;
  draw_locked(now);
}

void StatusLine::draw_locked(Clock::time_point now) {
  last_draw_ = now;
  // Leave the last column free: a line that fills it makes some terminals wrap at once.
  const std::size_t room = terminal_width() - 1;
  std::string line;
  for (const std::string &form : render_(std::chrono::duration<double>(now - start_).count())) {
    if (form.size() <= room) {
      line = form;
      break;
    }
  }
  setupio::set_progress_line_shown(true);
  put("\r" + line + "\033[K");
  shown_ = true;
}

void StatusLine::tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::milliseconds(250));
    if (stopping_) break;
    const auto now = Clock::now();
    if (now - start_ >= quiet_ && now - last_draw_ >= std::chrono::seconds(1)) draw_locked(now);
  }
}

void StatusLine::finish() {
  if (!active_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  if (shown_) put("\r\033[K");
  setupio::set_progress_line_shown(false);
  shown_ = false;
  active_ = false;
}

Progress::Progress(int total)
    : total_(total), line_([this](double elapsed) { return forms(elapsed); }, std::chrono::seconds(2)) {}

void Progress::update(int done) {
  done_ = done;
  line_.draw(done < total_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(0));
}

std::vector<std::string> Progress::forms(double elapsed) const {
  const int done = done_;
  const std::string count = std::to_string(done) + "/" + std::to_string(total_);
  if (done == 0)
    return {"bootstrap: " + count + " replicates, the first one running for " + seconds(elapsed),
            "bootstrap: " + count + ", " + seconds(elapsed), count + ", " + seconds(elapsed), count};
  const double rate = elapsed > 0.0 ? done / elapsed : 0.0;
  const std::string left = seconds(rate > 0.0 ? (total_ - done) / rate : 0.0);
  char per_second[32];
  std::snprintf(per_second, sizeof per_second, "%.2f", rate);
  return {"bootstrap: " + count + " replicates, " + per_second + " per second, about " + left + " left",
          "bootstrap: " + count + " replicates, about " + left + " left", "bootstrap " + count + ", " + left + " left",
          count + ", " + left + " left", count};
}

SlowStepNotice::SlowStepNotice(std::string what)
    : what_(std::move(what)),
      line_(
          [this](double elapsed) {
            const std::string s = seconds(elapsed);
            return std::vector<std::string>{"yieldfit: " + what_ + ", " + s + " so far", what_ + ", " + s,
                                            "first pass: background densities, " + s, "first pass, " + s, s};
          },
          std::chrono::seconds(2)) {}

}  // namespace yieldfit
