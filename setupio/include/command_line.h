// command_line.h - the programs' arguments: optional file operands, -h/--help, --version.
//
// Every program takes a few optional operands (yieldfit [SETUP], kdeval [SETUP [OUT]], ...),
// -h/--help and --version, and may declare options of its own, with or without a value
// ("--name VALUE" or "--name=VALUE"). Anything else - an unknown option, a missing value, more
// operands than declared - prints the usage on standard error and ends the program with status
// 2 before it reads or writes a file. "--" ends the options, so a file named "-x" can be given.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace setupio {

struct OptionSpec {
  std::string name;        // with its dashes, e.g. "--events"
  std::string value_name;  // e.g. "FILE"; empty for an option without a value
  std::string help;        // one line for --help
};

struct ProgramUsage {
  std::string program;                // e.g. "kdeval"
  std::vector<std::string> operands;  // optional operands in order, e.g. {"SETUP", "OUT"}
  std::vector<OptionSpec> options;    // the program's own options, besides -h and --version
  std::string help;                   // the text --help prints after the usage line
  std::string version;                // what --version prints after the program's name
};

struct Arguments {
  std::vector<std::string> operands;           // as given, at most usage.operands.size()
  std::map<std::string, std::string> options;  // name -> value ("" for one without a value)

  // Operand i, or `fallback` when fewer were given.
  std::string operand(std::size_t i, const std::string &fallback) const {
    return i < operands.size() ? operands[i] : fallback;
  }
  bool has(const std::string &name) const { return options.count(name) != 0; }
};

// "usage: kdeval [-h] [--version] [SETUP [OUT]]", without a newline.
std::string usage_line(const ProgramUsage &usage);

// Reads argv. Returns the arguments for a run, or nothing when the program is to end at once
// with `exit_status`: 0 after printing the help or the version on standard output, 2 after
// printing what was wrong and the usage on standard error.
std::optional<Arguments> parse_arguments(int argc, const char *const *argv, const ProgramUsage &usage,
                                         int &exit_status);

}  // namespace setupio
