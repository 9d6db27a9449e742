// program_main.cpp - the common frame of the programs' main functions.
#include "program_main.h"

#include <cstdio>
#include <exception>
#include <new>

#include "setupio.h"

namespace setupio {

int program_main(const char *program, const std::function<int()> &body) {
  try {
    const int status = body();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "%s: cannot write the results to standard output\n", program);
      return 2;
    }
    return status;
  } catch (const InputError &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
  } catch (const std::bad_alloc &) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: setup.dat asks for more memory than this machine can give\n", program);
  } catch (const std::exception &e) {  // e.g. a failure the transform library reported
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program, e.what());
  }
  return 2;
}

}  // namespace setupio
