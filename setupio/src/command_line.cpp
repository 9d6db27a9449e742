// command_line.cpp - reading the programs' arguments.
#include "command_line.h"

#include <cstdio>
#include <string_view>

namespace setupio {
namespace {

// Turns argv into an Arguments value in one left-to-right pass. parse_arguments looks each option
// up among the declared ones and stops at the first argument that settles the outcome, be it help,
// the version or an error. Errors go through refuse, which prints the reason with the text from
// usage_line, sets status 2 and yields the empty optional that is passed straight on. A successful
// parse leaves exit_status untouched, so it has meaning only when nothing is returned.
const OptionSpec *find_option(const ProgramUsage &usage, std::string_view name) {
  for (const OptionSpec &o : usage.options)
    if (o.name == name) return &o;
  return nullptr;
}

std::optional<Arguments> refuse(const ProgramUsage &usage, const std::string &what, int &exit_status) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n%s\nTry '%s --help' for more.\n", usage.program.c_str(), what.c_str(),
               usage_line(usage).c_str(), usage.program.c_str());
  exit_status = 2;
  return std::nullopt;
}

}  // namespace

std::string usage_line(const ProgramUsage &usage) {
  std::string line = "usage: " + usage.program + " [-h] [--version]";
  for (const OptionSpec &o : usage.options)
    line += " [" + o.name + (o.value_name.empty() ? "" : " " + o.value_name) + "]";
  // The brackets nest because an operand can be given only after the one before it: for SETUP and
  // OUT, operands grows to "[SETUP [OUT" while closing collects "]]".
  std::string operands, closing;
  for (const std::string &name : usage.operands) {
    operands += (operands.empty() ? "[" : " [") + name;
    closing += "]";
  }
  if (!operands.empty()) line += " " + operands + closing;
  return line;
}

std::optional<Arguments> parse_arguments(int argc, const char *const *argv, const ProgramUsage &usage,
                                         int &exit_status) {
  Arguments args;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_end && arg == "--") {
      options_end = true;
      continue;
    }
    // A lone "-" is too short to be an option and counts as an operand, as does everything after
    // "--".
    if (!options_end && arg.size() > 1 && arg[0] == '-') {
      if (arg == "-h" || arg == "--help") {
        std::printf("%s\n\n%s", usage_line(usage).c_str(), usage.help.c_str());
        exit_status = std::fflush(stdout) == 0 ? 0 : 2;
        return std::nullopt;
      }
      if (arg == "--version") {
        std::printf("%s (kdetools) %s\n", usage.program.c_str(), usage.version.c_str());
        exit_status = std::fflush(stdout) == 0 ? 0 : 2;
        return std::nullopt;
      }
      // Without an '=', eq is npos and substr keeps the whole argument. Only the first '=' splits,
      // so "--events=a=b" gives the value "a=b".
      const std::size_t eq = arg.find('=');
      const std::string_view name = arg.substr(0, eq);
      const OptionSpec *option = find_option(usage, name);
      if (option == nullptr) return refuse(usage, "unknown option \"" + std::string(arg) + "\"", exit_status);
      if (option->value_name.empty()) {
        if (eq != std::string_view::npos)
          return refuse(usage, "the option " + option->name + " takes no value", exit_status);
        args.options[option->name] = "";
      } else if (eq != std::string_view::npos) {
        args.options[option->name] = std::string(arg.substr(eq + 1));
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like, so "--events --help" stores "--help";
        // ++i keeps the loop from reading it again. A repeated option overwrites its earlier
        // value.
        args.options[option->name] = argv[++i];
      } else {
        return refuse(usage, "the option " + option->name + " needs a value (" + option->value_name + ")", exit_status);
      }
      continue;
    }
    if (args.operands.size() == usage.operands.size())
      return refuse(usage, "too many arguments (from \"" + std::string(arg) + "\" on)", exit_status);
    if (arg.empty()) return refuse(usage, "an empty file name was given", exit_status);
    args.operands.emplace_back(arg);
  }
  return args;
}

}  // namespace setupio
