// setup_reader.cpp - the whole setup file in memory, handed out token by token.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "message_text.h"
#include "number_parse.h"
#include "real_scan.h"
#include "setupio.h"

namespace setupio {
namespace {

// The file's bytes, in a string with room for `padding` more bytes, so that adding them does
// not copy the whole text again.
std::string read_whole_file(const std::string &path, std::size_t padding) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw InputError(path + ": cannot open: " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};  // also when growing the string throws
  // Read straight into the string: its size from fstat when there is one, growing otherwise
  // (pipes, files that change while read).
  std::string text;
  struct stat st;
  std::size_t capacity = 1 << 16;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    capacity = static_cast<std::size_t>(st.st_size) + 1 + padding;  // + 1: see the end at once
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(std::max(capacity, 2 * text.size()));
    const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw InputError(path + ": cannot read: " + std::strerror(errno));
    }
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  text.reserve(used + padding);
  return text;
}

std::string count_of_numbers(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " number" : " numbers");
}

// The encoding a text in UTF-16 or UTF-32 is in, from its byte-order mark or, without one, from
// where the NUL bytes of its first characters stand (digits and blanks are ASCII, so each has
// one non-zero byte); empty for a text of single bytes.
std::string wide_encoding(std::string_view t) {
  auto at = [&](std::size_t i) { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0x100u; };
  if (at(0) == 0xff && at(1) == 0xfe && at(2) == 0 && at(3) == 0) return "UTF-32 (little-endian)";
  if (at(0) == 0 && at(1) == 0 && at(2) == 0xfe && at(3) == 0xff) return "UTF-32 (big-endian)";
  if (at(0) == 0xff && at(1) == 0xfe) return "UTF-16 (little-endian)";
  if (at(0) == 0xfe && at(1) == 0xff) return "UTF-16 (big-endian)";
  if (t.find('\0') == std::string_view::npos) return "";
  if (at(0) != 0 && at(1) == 0 && at(2) == 0 && at(3) == 0) return "UTF-32 (little-endian)";
  if (at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) != 0) return "UTF-32 (big-endian)";
  if (at(0) != 0 && at(1) == 0) return "UTF-16 (little-endian)";
  if (at(0) == 0 && at(1) != 0) return "UTF-16 (big-endian)";
  return "a form with NUL bytes (UTF-16, UTF-32 or binary)";
}

// The hint for a token that a comma or semicolon keeps from being a number.
constexpr std::string_view kSeparatorHint =
    "numbers are separated by white space and use '.' as the decimal point";

}  // namespace

SetupReader::SetupReader(const std::string &path) : name_(path) {
  try {
    text_ = read_whole_file(path, detail::kScanPadding);
  } catch (const std::bad_alloc &) {
    throw InputError(path + ": cannot read: " + std::strerror(ENOMEM));
  }
  prepare_text();
}

void SetupReader::prepare_text() {
  const std::string encoding = wide_encoding(text_);
  if (!encoding.empty())
    throw InputError(name_ + ": the file is in " + encoding +
                     ", not plain text: save it as plain text (ASCII or UTF-8) and try again");
  // A UTF-8 byte-order mark carries no meaning here; dropping it keeps the columns of the first
  // line as an editor shows them.
  if (text_.compare(0, 3, "\xef\xbb\xbf") == 0) text_.erase(0, 3);
  // NUL bytes after the end let the number scan run without bounds checks; size_ is the
  // file's own length.
  size_ = text_.size();
  text_.append(detail::kScanPadding, '\0');
}

void SetupReader::refuse(const std::string &what) const { throw InputError(name_ + ": " + what); }

SetupReader SetupReader::from_text(std::string name, std::string text) {
  SetupReader r;
  r.name_ = std::move(name);
  r.text_ = std::move(text);
  r.prepare_text();
  return r;
}

std::string_view SetupReader::next_token() {
  const std::size_t size = size_;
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
  if (token.find_first_of(",;") != std::string_view::npos) message += " (" + std::string(kSeparatorHint) + ")";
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
  float value;
  std::string_view token;
  switch (detail::take_real(text_.data(), size_, pos_, value, token)) {
    case detail::RealResult::number:
      return value;
    case detail::RealResult::end:
      throw InputError(name_ + ": the file ends before " + std::string(what) +
                       ": expected a real number");
    case detail::RealResult::bad:
      break;
  }
  fail_token(token, "a real number", what);
}

void SetupReader::read_reals(double *dst, std::int64_t count, std::string_view block) {
  // Large blocks are parsed on all cores; below this size starting threads costs more.
  constexpr std::int64_t kParallelFrom = 1 << 16;
  if (count >= kParallelFrom) {
    const detail::BlockRead got =
        detail::read_reals_in_parallel(text_.data(), size_, pos_, dst, count);
    pos_ = got.pos;
    if (got.bad.data()) fail_token(got.bad, "a real number", block);
    if (got.numbers < count) fail_ends_early(block, count, got.numbers);
    return;
  }
  for (std::int64_t k = 0; k < count; ++k) {
    float value;
    std::string_view token;
    const detail::RealResult got = detail::take_real(text_.data(), size_, pos_, value, token);
    if (got == detail::RealResult::end) fail_ends_early(block, count, k);
    if (got == detail::RealResult::bad) fail_token(token, "a real number", block);
    dst[k] = value;
  }
}

void SetupReader::require_numbers(std::int64_t count, std::string_view block) {
  if (count <= 0) return;
  // n numbers need at least 2n - 1 bytes: one per number and a separator between two.
  const std::uint64_t left = size_ - pos_;
  if (static_cast<std::uint64_t>(count) <= (left + 1) / 2) return;
  fail_ends_early(block, count, detail::count_tokens(text_.data(), pos_, size_));
}

void SetupReader::refuse_number(std::size_t mark, std::int64_t index, const std::string &what) const {
  const char *text = text_.data();
  std::size_t i = mark;
  for (std::int64_t k = 0;; ++k) {
    while (i < size_ && detail::is_space(text[i])) ++i;
    if (k == index || i >= size_) break;
    while (i < size_ && !detail::is_space(text[i])) ++i;
  }
  throw InputError(place(i) + ": " + what);
}

std::int64_t SetupReader::tokens_left() const { return detail::count_tokens(text_.data(), pos_, size_); }

std::string SetupReader::unread_note(std::string_view after) const {
  const std::int64_t left = tokens_left();
  if (left == 0) return "";
  return name_ + ": " + std::to_string(left) + (left == 1 ? " more number" : " more numbers") + " after " +
         std::string(after) + (left == 1 ? " was" : " were") +
         " not read; the counts at the top of the file may not match what it holds";
}

}  // namespace setupio
