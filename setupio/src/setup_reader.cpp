// setup_reader.cpp - the whole setup file in memory, handed out token by token.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "message_text.h"
#include "number_parse.h"
#include "setupio.h"

namespace setupio {
namespace {

std::string read_whole_file(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw InputError(path + ": cannot open: " + std::strerror(errno));
  std::string text;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    text.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw InputError(path + ": cannot read: " + std::strerror(err));
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::string count_of_numbers(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " number" : " numbers");
}

}  // namespace

SetupReader::SetupReader(const std::string &path) : name_(path), text_(read_whole_file(path)) {}

std::string_view SetupReader::next_token() {
  const std::size_t size = text_.size();
  const char *text = text_.data();
  std::size_t i = pos_;
  while (i < size && detail::is_space(text[i])) ++i;
  const std::size_t start = i;
  while (i < size && !detail::is_space(text[i])) ++i;
  pos_ = i;
  return std::string_view(text + start, i - start);
}

std::string SetupReader::place(std::size_t offset) const {
  const auto begin = text_.begin();
  const auto at = begin + static_cast<std::ptrdiff_t>(offset);
  const std::int64_t line = 1 + std::count(begin, at, '\n');
  const auto line_start = std::find(std::make_reverse_iterator(at), text_.rend(), '\n').base();
  const std::int64_t column = 1 + (at - line_start);
  return name_ + ":" + std::to_string(line) + ":" + std::to_string(column);
}

void SetupReader::fail_token(std::string_view token, std::string_view expected,
                             std::string_view what, std::string_view note) const {
  const std::size_t offset = static_cast<std::size_t>(token.data() - text_.data());
  std::string message = place(offset) + ": expected " + std::string(expected) + " for " +
                        std::string(what) + ", found " + detail::quote_token(token);
  if (!note.empty()) message += ", " + std::string(note);
  throw InputError(message);
}

void SetupReader::fail_ends_early(std::string_view block, std::int64_t expected,
                                  std::int64_t found) const {
  throw InputError(name_ + ": the file ends in " + std::string(block) + ": expected " +
                   count_of_numbers(expected) + ", found " + std::to_string(found));
}

std::int32_t SetupReader::read_int(std::string_view what) {
  const std::string_view token = next_token();
  if (token.empty())
    throw InputError(name_ + ": the file ends before " + std::string(what) +
                     ": expected an integer");
  std::int32_t value = 0;
  const detail::IntParse result = detail::parse_int(token, value);
  if (result == detail::IntParse::ok) return value;
  fail_token(token, "an integer", what,
             result == detail::IntParse::out_of_range ? "which is outside the 32-bit range" : "");
}

double SetupReader::read_real(std::string_view what) {
  const std::string_view token = next_token();
  if (token.empty())
    throw InputError(name_ + ": the file ends before " + std::string(what) +
                     ": expected a real number");
  float value;
  if (!detail::parse_float(token, value)) fail_token(token, "a real number", what);
  return value;
}

void SetupReader::read_reals(double *dst, std::int64_t count, std::string_view block) {
  for (std::int64_t k = 0; k < count; ++k) {
    const std::string_view token = next_token();
    if (token.empty()) fail_ends_early(block, count, k);
    float value;
    if (!detail::parse_float(token, value)) fail_token(token, "a real number", block);
    dst[k] = value;
  }
}

void SetupReader::require_numbers(std::int64_t count, std::string_view block) {
  if (count <= 0) return;
  // n numbers need at least 2n - 1 bytes: one per number and a separator between two.
  const std::uint64_t left = text_.size() - pos_;
  if (static_cast<std::uint64_t>(count) <= (left + 1) / 2) return;
  std::int64_t found = 0;
  bool in_token = false;
  for (std::size_t i = pos_; i < text_.size(); ++i) {
    const bool space = detail::is_space(text_[i]);
    if (!space && !in_token) ++found;
    in_token = !space;
  }
  fail_ends_early(block, count, found);
}

}  // namespace setupio
