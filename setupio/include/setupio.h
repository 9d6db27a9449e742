// setupio.h - reading "setup.dat" files and writing output files safely.
//
// SetupReader reads a whole file at once and hands out its white-space separated numbers in
// order, exactly as fscanf would with "%d" (a 32-bit int) and "%f" (a float widened to double),
// but each token must be a whole number of the kind asked for. Every problem is thrown as an
// InputError whose message is one line for people: the file, the place, what was expected and
// what was found.
//
// Tokens are separated by the bytes isspace accepts in the C locale (blank, \t, \n, \v, \f, \r);
// line breaks carry no meaning. A token is accepted exactly when fscanf would consume all of it
// in one conversion, and then it has fscanf's value bit for bit, with one exception: an integer
// outside the 32-bit range is an error (fscanf would silently wrap it). So "12abc", "1.5" or
// "0x10" are not integers, "nan(1)" or "infx" are not reals, while glibc's "%f" quirks such as
// "1e" (read as 1) or "0x1p" (read as 1) are taken as fscanf takes them. Messages read, e.g.:
//   setup.dat:3:14: expected a real number for the bandwidths, found "abc"
//   setup.dat: the file ends in the reference rows: expected 3000 numbers, found 1204
//
// OutputFile writes into a temporary file beside its target and renames it over the target only
// in commit(), so a failed run never leaves a half-written or destroyed output behind.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace setupio {

// The most coordinates a point may have in any program's setup file: dimension vectors are held
// in fixed arrays of this many entries.
constexpr int kMaxDimension = 10;

// A problem with the input or output of a run; what() is the whole message line, without a
// trailing newline.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SetupReader {
 public:
  // Reads the whole file. Throws InputError when it cannot be opened or read, or does not fit
  // in memory.
  explicit SetupReader(const std::string &path);

  // A reader over text already in memory, named `name` in messages (the fuzz targets use it).
  static SetupReader from_text(std::string name, std::string text);

  // The next token as an integer ("%d"). `what` names the field for messages, e.g.
  // "the data count M". Throws on a missing token, one that is not an integer, or one out of
  // the 32-bit range.
  std::int32_t read_int(std::string_view what);

  // The next token as a real ("%f": parsed to float, then widened to double).
  double read_real(std::string_view what);

  // `count` reals into dst[0 .. count-1]; a count of 0 or less reads nothing. `block` names the
  // block for messages, e.g. "the reference rows". When the file ends early the message says
  // how many numbers the block needed and how many it found. Large blocks are parsed on several
  // threads (OpenMP); the values, and which error is reported, do not depend on their number.
  void read_reals(double *dst, std::int64_t count, std::string_view block);

  // Throws the "file ends early" error for `block` (with `count` expected and the number of
  // tokens left as found) when the rest of the file is too short to hold `count` more numbers,
  // each needing at least one byte and a separator. Allocates nothing and costs nothing when
  // the file is long enough: call it before allocating arrays sized from counts read from the
  // file, so that a huge count in a short file is refused before any allocation. Passing it
  // does not promise that the numbers are there; the reads still check.
  void require_numbers(std::int64_t count, std::string_view block);

  // The file name as given, for messages.
  const std::string &name() const { return name_; }

  // Throws InputError "<name>: <what>", for checks on values already read.
  [[noreturn]] void refuse(const std::string &what) const;

 private:
  SetupReader() = default;
  // Moves past white space to the next token and returns it; empty at the end of the file.
  std::string_view next_token();
  // "name:line:column" of the byte at `offset`, worked out only when a message needs it.
  std::string place(std::size_t offset) const;
  [[noreturn]] void fail_token(std::string_view token, std::string_view expected,
                               std::string_view what, std::string_view note = {}) const;
  [[noreturn]] void fail_ends_early(std::string_view block, std::int64_t expected,
                                    std::int64_t found) const;

  std::string name_;
  std::string text_;       // the file, followed by a few NUL bytes of padding
  std::size_t size_ = 0;   // the file's length
  std::size_t pos_ = 0;
};

// A real value as messages show it: enough digits to tell floats apart ("%.9g").
std::string show_real(double v);

// `count` reals of `block` into a new array: refuses a count the rest of the file cannot hold
// before allocating anything, and one whose array does not fit in memory, with an InputError.
std::vector<double> read_real_block(SetupReader &in, std::int64_t count, std::string_view block);

class OutputFile {
 public:
  // Creates a temporary file in the folder of `path` ("path.XXXXXX"), with the permissions a
  // plain fopen(path, "w") would give: those of an existing target, else 0666 less the umask.
  // Throws InputError when it cannot.
  explicit OutputFile(const std::string &path);
  ~OutputFile();  // removes the temporary file unless commit() succeeded
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // Appends text (buffered; cheap for many short lines). Errors are collected and reported by
  // commit(). Writing after commit() is a mistake and is ignored.
  void write(std::string_view text);

  // Flushes, closes and renames the temporary file over the target. Throws InputError, e.g.
  // "out.dat: cannot write: No space left on device", on any failure of this or an earlier
  // write; the temporary file is then removed and the old target stays as it was. Calling it
  // again after success does nothing.
  void commit();

 private:
  void flush_buffer();
  void discard();  // closes and removes the temporary file

  std::string path_;
  std::string tmp_path_;
  std::string buffer_;
  int fd_ = -1;
  int error_ = 0;  // errno of the first failed write, 0 while all went well
  bool committed_ = false;
};

}  // namespace setupio
