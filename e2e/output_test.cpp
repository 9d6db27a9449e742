// The density tools' output files: checked before any computation, written through symbolic
// links, and never holding a number the run could not stand behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include "programs.h"

namespace {

using e2e::contains;
using e2e::programs;
using testsupport::run_program;
using testsupport::ScratchDir;

TEST(Output, UnwritableOutputIsFoundBeforeAnyComputation) {
  struct Case {
    const char *name;
    void (*prepare)(const ScratchDir &dir);
    std::vector<std::string> args;
    const char *says;  // the message starts with this
  };
  const Case cases[] = {
      {"out.dat is a folder", [](const ScratchDir &d) { std::filesystem::create_directory(d.path() / "out.dat"); }, {},
       "out.dat: cannot write: Is a directory"},
      {"OUT in a missing folder", [](const ScratchDir &) {}, {"setup.dat", "no/such/out.dat"},
       "no/such/out.dat: cannot create: No such file or directory"},
      {"OUT below a file", [](const ScratchDir &) {}, {"setup.dat", "setup.dat/out.dat"},
       "setup.dat/out.dat: cannot create: Not a directory"},
      {"a link into a missing folder",
       [](const ScratchDir &d) { (void)!::symlink("gone/out.dat", d.file("out.dat").c_str()); }, {},
       "out.dat: cannot create: No such file or directory"},
      {"a loop of links",
       [](const ScratchDir &d) {
         (void)!::symlink("b.dat", d.file("out.dat").c_str());
         (void)!::symlink("out.dat", d.file("b.dat").c_str());
       },
       {}, "out.dat: cannot create: Too many levels of symbolic links"},
  };
  for (const auto &p : programs()) {
    if (!p.writes_out) continue;
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(p.name) + ", " + c.name);
      ScratchDir dir;
      dir.write("setup.dat", p.setup);
      c.prepare(dir);
      const auto before = e2e::snapshot(dir);
      const auto r = run_program(p.exe, dir, c.args);
      EXPECT_EQ(r.status, 2);
      EXPECT_TRUE(testsupport::one_line(r.err)) << r.err;
      EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
      EXPECT_EQ(r.out, "");  // kdebench printed no pass: nothing was computed
      EXPECT_EQ(e2e::snapshot(dir), before);
    }
  }
}

TEST(Output, SymbolicLinkIsFollowedAndStays) {
  for (const auto &p : programs()) {
    if (!p.writes_out) continue;
    SCOPED_TRACE(p.name);
    ScratchDir plain;
    plain.write("setup.dat", p.setup);
    ASSERT_EQ(run_program(p.exe, plain).status, 0);
    const std::string expected = plain.read("out.dat");

    struct Case {
      const char *name;
      bool target_exists;
    };
    for (const Case c : {Case{"link to an old result", true}, Case{"link to a file not there yet", false}}) {
      SCOPED_TRACE(c.name);
      ScratchDir dir;
      dir.write("setup.dat", p.setup);
      std::filesystem::create_directory(dir.path() / "results");
      if (c.target_exists) dir.write("results/run1.dat", "old results\n");
      ASSERT_EQ(::symlink("results/run1.dat", dir.file("out.dat").c_str()), 0);
      const auto r = run_program(p.exe, dir);
      EXPECT_EQ(r.status, 0) << r.err;
      struct stat st;
      ASSERT_EQ(::lstat(dir.file("out.dat").c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(dir.read("results/run1.dat"), expected);
      const auto after = e2e::snapshot(dir);
      EXPECT_EQ(after.size(), 4u);  // setup.dat, out.dat, results, results/run1.dat: no temporary left
    }
  }
}

TEST(Output, InterruptedRunLeavesNoTemporaryFile) {
  // kdebench opens its output (a temporary file beside out.dat) before the first pass; a
  // signal during the passes must remove it and leave the old out.dat, and end the program by
  // that signal. Large enough that the passes take a while after "Direct 0".
  std::string setup = "10000 10000 1\n0.001\n";
  for (int i = 0; i < 20000; ++i) setup += std::to_string((i * 7919 % 20000) / 20000.0) + (i % 10 == 9 ? "\n" : " ");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    ScratchDir dir;
    dir.write("setup.dat", setup);
    dir.write("out.dat", "old results\n");
    const auto before = e2e::snapshot(dir);
    testsupport::TerminalRun how;
    how.output_too = true;
    how.interrupt = sig;
    how.interrupt_at = "Direct 0";
    const auto r = testsupport::run_program_on_terminal(KDEBENCH_EXE, dir, how);
    EXPECT_EQ(r.signal, sig) << r.err;
    EXPECT_FALSE(contains(r.err, "Fast 9")) << r.err;  // it was stopped before the end
    EXPECT_EQ(e2e::snapshot(dir), before);
  }
}

}  // namespace
