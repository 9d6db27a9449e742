// The programs' command lines: help and version touch nothing, unknown options and surplus
// arguments are refused before anything is read, and named files are the ones used.
#include <gtest/gtest.h>

#include "fgt.h"
#include "programs.h"

namespace {

using e2e::contains;
using e2e::programs;
using testsupport::run_program;
using testsupport::ScratchDir;

TEST(Arguments, HelpVersionAndMistakesTouchNothing) {
  struct Case {
    const char *name;
    std::vector<std::string> args;  // "SURPLUS" stands for one operand more than the program takes
    int status;
    const char *out;  // part of standard output ("" : nothing at all)
    const char *err;  // part of standard error ("" : nothing at all)
  };
  const Case cases[] = {
      {"--help", {"--help"}, 0, "Exit status", ""},
      {"-h", {"-h"}, 0, "usage: ", ""},
      {"help after an operand", {"setup.dat", "-h"}, 0, "usage: ", ""},
      {"--version", {"--version"}, 0, " (kdetools) " FGT_VERSION_STRING "\n", ""},
      {"unknown long option", {"--verbose"}, 2, "", "unknown option \"--verbose\""},
      {"unknown short option", {"-x"}, 2, "", "unknown option \"-x\""},
      {"an option with a value it does not take", {"--help=yes"}, 2, "", "unknown option \"--help=yes\""},
      {"surplus argument", {"SURPLUS"}, 2, "", "too many arguments"},
      {"empty file name", {""}, 2, "", "an empty file name was given"},
  };
  for (const auto &p : programs()) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(p.name) + ", " + c.name);
      ScratchDir dir;
      dir.write("setup.dat", p.setup);
      dir.write("out.dat", "old results\n");
      const auto before = e2e::snapshot(dir);
      std::vector<std::string> args = c.args;
      if (args == std::vector<std::string>{"SURPLUS"})
        args = p.writes_out ? std::vector<std::string>{"setup.dat", "out.dat", "extra"}
                            : std::vector<std::string>{"setup.dat", "extra"};
      const auto r = run_program(p.exe, dir, args);
      EXPECT_EQ(r.status, c.status) << r.err;
      if (*c.out == '\0') {
        EXPECT_EQ(r.out, "");
      } else {
        EXPECT_TRUE(contains(r.out, c.out)) << r.out;
      }
      if (*c.err == '\0') {
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_TRUE(contains(r.err, std::string(p.name) + ": " + c.err)) << r.err;
        EXPECT_TRUE(contains(r.err, std::string("usage: ") + p.name)) << r.err;
      }
      if (c.status == 0 && contains(c.out, "usage")) {
        EXPECT_EQ(r.out.rfind(std::string("usage: ") + p.name, 0), 0u) << r.out;
      }
      if (contains(c.name, "version")) {
        EXPECT_EQ(r.out, std::string(p.name) + " (kdetools) " FGT_VERSION_STRING "\n");
      }
      EXPECT_EQ(e2e::snapshot(dir), before);
    }
  }
}

TEST(Arguments, NamedFilesAreTheOnesUsedAndNamedInMessages) {
  for (const auto &p : programs()) {
    SCOPED_TRACE(p.name);
    ScratchDir dir;
    std::filesystem::create_directory(dir.path() / "other");
    dir.write("setup.dat", "not a setup file\n");  // must not be read
    dir.write("other/setup.dat", p.setup);
    dir.write("out.dat", "old results\n");  // must not be written
    std::vector<std::string> args = {"other/setup.dat"};
    if (p.writes_out) args.push_back("other/results.dat");
    const auto named = run_program(p.exe, dir, args);
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.err, "");
    EXPECT_EQ(dir.read("out.dat"), "old results\n");

    // the same run in the folder of the setup file, without arguments, gives the same results
    ScratchDir plain;
    plain.write("setup.dat", p.setup);
    const auto unnamed = run_program(p.exe, plain);
    EXPECT_EQ(named.out, unnamed.out);
    if (p.writes_out) {
      EXPECT_EQ(dir.read("other/results.dat"), plain.read("out.dat"));
    }

    // messages name the file as it was given
    const auto missing = run_program(p.exe, dir, {"no/such.dat"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err.rfind("no/such.dat: cannot open", 0), 0u) << missing.err;
    dir.write("other/bad.dat", "1 x\n");
    const auto bad = run_program(p.exe, dir, {"other/bad.dat"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("other/bad.dat:1:3: expected an integer", 0), 0u) << bad.err;
    // "--" lets a file name start with a dash
    dir.write("-setup.dat", p.setup);
    std::vector<std::string> dashed = {"--", "-setup.dat"};
    if (p.writes_out) dashed.push_back("-out.dat");
    EXPECT_EQ(run_program(p.exe, dir, dashed).status, 0);
    if (p.writes_out) {
      EXPECT_EQ(dir.read("-out.dat"), plain.read("out.dat"));
    }
  }
}

}  // namespace
