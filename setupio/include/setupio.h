// setupio.h - reading "setup.dat" files and writing output files safely.
//
// SetupReader reads a whole file at once and hands out its white-space separated numbers in
// order, exactly as fscanf would with "%d" (a 32-bit int) and "%f" (a float widened to double),
// but each token must be a whole number of the kind asked for. Every problem is thrown as an
// InputError whose message is one line for people: the file, the place, what was expected and
// what was found.
//
// OutputFile writes into a temporary file beside its target and renames it over the target only
// in commit(), so a failed run never leaves a half-written or destroyed output behind.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace setupio {

// A problem with the input or output of a run; what() is the whole message line, without a
// trailing newline.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SetupReader {
 public:
  // Reads the whole file. Throws InputError when it cannot be opened or read.
  explicit SetupReader(const std::string &path);

  // The next token as an integer ("%d"). `what` names the field for messages, e.g.
  // "the data count M". Throws on a missing token, one that is not an integer, or one out of
  // the 32-bit range.
  std::int32_t read_int(std::string_view what);

  // The next token as a real ("%f": parsed to float, then widened to double).
  double read_real(std::string_view what);

  // `count` reals into dst[0 .. count-1]. `block` names the block for messages, e.g.
  // "the reference rows". When the file ends early the message says how many numbers the block
  // needed and how many it found.
  void read_reals(double *dst, std::int64_t count, std::string_view block);

  // Throws the "file ends early" error for `block` unless the rest of the file can hold `count`
  // more numbers. Cheap, allocates nothing: call it before allocating arrays sized from counts.
  void require_numbers(std::int64_t count, std::string_view block);

  // The file name as given, for messages.
  const std::string &name() const { return name_; }

 private:
  std::string name_;
  std::string text_;
  std::size_t pos_ = 0;
  std::int64_t line_ = 1;
  std::size_t line_start_ = 0;
};

class OutputFile {
 public:
  // Creates a temporary file in the folder of `path`. Throws InputError when it cannot.
  explicit OutputFile(const std::string &path);
  ~OutputFile();  // removes the temporary file unless commit() succeeded
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // Appends text. Errors are collected and reported by commit().
  void write(std::string_view text);

  // Flushes, closes and renames the temporary file over the target. Throws InputError on any
  // failure of this or an earlier write; the old target then stays as it was.
  void commit();

 private:
  std::string path_;
  std::string tmp_path_;
  void *file_ = nullptr;  // FILE*
  bool failed_ = false;
  bool committed_ = false;
};

}  // namespace setupio
