// output_file.cpp - write beside the target, then rename over it in one step.
//
// The constructor finds out whether the target can be written at all - before the program
// computes anything - by creating the temporary file it will write. A symbolic link is followed
// to its final target, and the temporary file goes into that target's folder, so the rename
// replaces the target and the link stays a link. A target that is a device, a pipe or a
// terminal (say /dev/stdout) cannot be replaced and is written in place, as fopen(path, "w")
// would. The bytes collect in a buffer that goes to the file in large blocks with write(2);
// the first error is kept and reported by commit(), which also checks close(2) - on some file
// systems the last errors only show there. rename(2) within one folder replaces the target
// atomically, so readers see either the old file or the complete new one.
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interrupt.h"
#include "setupio.h"

namespace setupio {
namespace {

constexpr std::size_t kBlock = std::size_t{1} << 20;

// The permissions fopen(path, "w") would leave: an existing file keeps its own, a new one
// gets 0666 less the umask. The umask can only be read by setting it, so put it back at once.
mode_t fopen_mode(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return 0666 & ~mask;
}

// The file a chain of symbolic links ends at (which need not exist yet); a relative link is
// read from the folder of the link. Returns false with errno ELOOP for a chain that does not end.
bool final_target(std::string &path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    char buf[PATH_MAX];
    const ssize_t len = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (len < 0) return true;  // let creating the file give the reason
    std::string target(buf, static_cast<std::size_t>(len));
    if (target[0] != '/') {
      const std::size_t slash = path.rfind('/');
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = target;
  }
  errno = ELOOP;
  return false;
}

}  // namespace

OutputFile::OutputFile(const std::string &path) : path_(path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw InputError(path_ + ": cannot write: " + std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd_ < 0) throw InputError(path_ + ": cannot write: " + std::strerror(errno));
      buffer_.reserve(kBlock + 4096);
      return;
    }
    if (::access(path.c_str(), W_OK) != 0)
      throw InputError(path_ + ": cannot write: " + std::strerror(errno));
  }
  std::string target = path;
  if (!final_target(target)) throw InputError(path_ + ": cannot create: " + std::strerror(errno));
  tmp_path_ = target + ".XXXXXX";
  fd_ = ::mkstemp(tmp_path_.data());
  if (fd_ < 0) {
    tmp_path_.clear();
    throw InputError(path_ + ": cannot create: " + std::strerror(errno));
  }
  target_ = target;
  interrupt_slot_ = remove_on_interrupt(tmp_path_.c_str());
  // mkstemp makes the file 0600; give it what a plain fopen would. A failure here is not
  // worth losing the output for, so it is left as it is.
  (void)::fchmod(fd_, fopen_mode(target_));
  buffer_.reserve(kBlock + 4096);
}

OutputFile::~OutputFile() {
  if (!committed_) discard();
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_path_.empty()) ::unlink(tmp_path_.c_str());
  tmp_path_.clear();
  forget_on_interrupt(interrupt_slot_);
  interrupt_slot_ = -1;
}

void OutputFile::write(std::string_view text) {
  if (committed_ || error_ != 0) return;
  buffer_.append(text);
  if (buffer_.size() >= kBlock) flush_buffer();
}

void OutputFile::flush_buffer() {
  const char *p = buffer_.data();
  std::size_t left = buffer_.size();
  while (left > 0 && error_ == 0) {
    const ssize_t done = ::write(fd_, p, left);
    if (done < 0) {
      if (errno != EINTR) error_ = errno;
      continue;
    }
    if (done == 0) {  // should not happen for a regular file; do not spin on it
      error_ = EIO;
      break;
    }
    p += done;
    left -= static_cast<std::size_t>(done);
  }
  buffer_.clear();
}

void OutputFile::commit() {
  if (committed_) return;
  if (error_ == 0 && fd_ >= 0) flush_buffer();
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
  }
  if (error_ == 0 && !tmp_path_.empty() && ::rename(tmp_path_.c_str(), target_.c_str()) != 0) error_ = errno;
  if (error_ != 0) {
    const int err = error_;
    discard();
    throw InputError(path_ + ": cannot write: " + std::strerror(err));
  }
  tmp_path_.clear();
  forget_on_interrupt(interrupt_slot_);
  interrupt_slot_ = -1;
  committed_ = true;
}

}  // namespace setupio
