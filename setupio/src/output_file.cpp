// output_file.cpp - write beside the target, then rename over it in one step.
//
// The bytes collect in a buffer that goes to the temporary file in large blocks with write(2);
// the first error is kept and reported by commit(), which also checks close(2) - on some file
// systems the last errors only show there. rename(2) within one folder replaces the target
// atomically, so readers see either the old file or the complete new one.
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

OutputFile::OutputFile(const std::string &path) : path_(path), tmp_path_(path + ".XXXXXX") {
  fd_ = ::mkstemp(tmp_path_.data());
  if (fd_ < 0) throw InputError(path_ + ": cannot create: " + std::strerror(errno));
  // mkstemp makes the file 0600; give it what a plain fopen would. A failure here is not
  // worth losing the output for, so it is left as it is.
  (void)::fchmod(fd_, fopen_mode(path_));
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
  if (error_ == 0 && ::rename(tmp_path_.c_str(), path_.c_str()) != 0) error_ = errno;
  if (error_ != 0) {
    const int err = error_;
    discard();
    throw InputError(path_ + ": cannot write: " + std::strerror(err));
  }
  committed_ = true;
}

}  // namespace setupio
