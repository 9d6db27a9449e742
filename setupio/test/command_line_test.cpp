// The command-line reader with options of the kinds a program may declare: with a value (in the
// next argument or after '='), without one, and optional operands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"

namespace {

using setupio::parse_arguments;

// The empty second field of --interval marks it as an option without a value, while FILE is both
// the mark that --events needs one and the name shown for it in the usage line and in the error.
setupio::ProgramUsage usage() {
  setupio::ProgramUsage u;
  u.program = "prog";
  u.operands = {"SETUP", "OUT"};
  u.options = {{"--events", "FILE", "read the events from FILE"}, {"--interval", "", "give an interval"}};
  u.help = "help text\n";
  u.version = "9.8.7";
  return u;
}

struct Parsed {
  // A run of false with status still -1 would mean that parsing ended without setting an exit
  // status. The cases below expect 0 or 2, so that cannot pass unnoticed.
  bool run = false;
  int status = -1;
  setupio::Arguments args;
  std::string out, err;
};

Parsed parse(std::vector<std::string> words) {
  // The vector holds pointers into the strings of words, so words must stay alive and unchanged
  // until parse_arguments returns. The first entry stands for the program name, as in a real argv.
  std::vector<const char *> argv{"prog"};
  for (const std::string &w : words) argv.push_back(w.c_str());
  Parsed p;
  // Both captures must be ended on the way out, so nothing between here and the two GetCaptured
  // calls may return early.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto args = parse_arguments(static_cast<int>(argv.size()), argv.data(), usage(), p.status);
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  // Without a result args stays empty and only status, out and err tell what happened.
  if (args) p.run = true, p.args = *args;
  return p;
}

TEST(CommandLine, UsageLineListsOptionsAndNestedOperands) {
  // The brackets nest because operands are positional: OUT can only be given after SETUP.
  EXPECT_EQ(setupio::usage_line(usage()),
            "usage: prog [-h] [--version] [--events FILE] [--interval] [SETUP [OUT]]");
}

TEST(CommandLine, RunsWithOperandsAndOptions) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> operands;
    std::map<std::string, std::string> options;
  };
  // An option given as "--events=" is present with an empty value, which differs from not being in
  // the map. After "--" even a declared option such as --interval is an operand, and a lone "-" is
  // one too.
  const Case cases[] = {
      {{}, {}, {}},
      {{"a.dat"}, {"a.dat"}, {}},
      {{"a.dat", "b.dat"}, {"a.dat", "b.dat"}, {}},
      {{"--events", "ev.dat", "a.dat"}, {"a.dat"}, {{"--events", "ev.dat"}}},
      {{"a.dat", "--events=ev.dat", "--interval"}, {"a.dat"}, {{"--events", "ev.dat"}, {"--interval", ""}}},
      {{"--events=", "a.dat"}, {"a.dat"}, {{"--events", ""}}},
      {{"--events", "-x.dat"}, {}, {{"--events", "-x.dat"}}},  // a value may start with a dash
      {{"--", "-a.dat", "--interval"}, {"-a.dat", "--interval"}, {}},
      {{"-"}, {"-"}, {}},
  };
  for (const Case &c : cases) {
    std::string name;
    for (const auto &w : c.words) name += "\"" + w + "\" ";
    SCOPED_TRACE(name);
    const Parsed p = parse(c.words);
    ASSERT_TRUE(p.run) << p.err;
    EXPECT_EQ(p.args.operands, c.operands);
    EXPECT_EQ(p.args.options, c.options);
    EXPECT_EQ(p.out + p.err, "");
  }
  const Parsed p = parse({"only.dat"});
  // One operand was given, so index 0 returns it and index 1 falls back to the default passed in.
  EXPECT_EQ(p.args.operand(0, "setup.dat"), "only.dat");
  EXPECT_EQ(p.args.operand(1, "out.dat"), "out.dat");
}

TEST(CommandLine, EndsAtOnceOnHelpVersionOrAMistake) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;  // all of standard output
    std::string err;  // the first line of standard error
  };
  const std::string usage_lines = "usage: prog [-h] [--version] [--events FILE] [--interval] [SETUP [OUT]]\n"
                                  "Try 'prog --help' for more.\n";
  // Help and version end with status 0 on standard output, mistakes with 2 on standard error. In
  // the second case -h comes before --bogus and wins, so the unknown option is not reported. With
  // two operands declared, "a b c d" names "c", the first one too many.
  const Case cases[] = {
      {{"--help"}, 0, "usage: prog [-h] [--version] [--events FILE] [--interval] [SETUP [OUT]]\n\nhelp text\n", ""},
      {{"a.dat", "-h", "--bogus"}, 0, "usage: prog [-h] [--version] [--events FILE] [--interval] [SETUP [OUT]]\n\nhelp text\n", ""},
      {{"--version"}, 0, "prog (kdetools) 9.8.7\n", ""},
      {{"--bogus"}, 2, "", "prog: unknown option \"--bogus\"\n"},
      {{"--events"}, 2, "", "prog: the option --events needs a value (FILE)\n"},
      {{"--interval=3"}, 2, "", "prog: the option --interval takes no value\n"},
      {{"a", "b", "c", "d"}, 2, "", "prog: too many arguments (from \"c\" on)\n"},
      {{""}, 2, "", "prog: an empty file name was given\n"},
  };
  for (const Case &c : cases) {
    // front() needs at least one word, so a case with no arguments cannot be added to this table.
    SCOPED_TRACE(c.words.front());
    const Parsed p = parse(c.words);
    EXPECT_FALSE(p.run);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.out, c.out);
    // An empty err means that standard error must be wholly empty. Otherwise the two usage lines
    // must follow the message.
    EXPECT_EQ(p.err, c.err.empty() ? "" : c.err + usage_lines);
  }
}

}  // namespace
