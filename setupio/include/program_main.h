// program_main.h - what every program of the toolkit does around its run.
#pragma once

#include <functional>
#include <string>

namespace setupio {

// Runs `body` and returns its exit status. An InputError becomes its message line on standard
// error and status 2; so does running out of memory (the message names `setup`, the setup
// file as given), a failure to write standard output, and any other exception (its what()
// after the program's name, e.g. a failure the transform library reported). Standard output is
// flushed before any message, so the two streams keep their order. SIGINT and SIGTERM tidy up
// before they end the program (interrupt.h).
int program_main(const char *program, const std::function<int()> &body, const std::string &setup = "setup.dat");

}  // namespace setupio
