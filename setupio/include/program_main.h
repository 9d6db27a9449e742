// program_main.h - what every program of the toolkit does around its run.
#pragma once

#include <functional>

namespace setupio {

// Runs `body` and returns its exit status. An InputError becomes its message line on standard
// error and status 2; so does running out of memory, a failure to write standard output, and
// any other exception (its what() after the program's name).
// Standard output is flushed before any message, so the two streams keep their order.
int program_main(const char *program, const std::function<int()> &body);

}  // namespace setupio
