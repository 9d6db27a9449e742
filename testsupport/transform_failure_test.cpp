// Every program, given a transform library whose plan calls fail, reports the failure in one
// line on standard error with status 2, prints no results and writes no output file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fgt.h"
#include "program_runner.h"

namespace {

std::string example(const std::string &program) {
  std::ifstream f(std::string(EXAMPLES_DIR) + "/" + program + "/setup.dat", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sets an environment variable for the programs this test starts, and restores it.
class Env {
 public:
  Env(const char *name, const std::string &value) : name_(name) {
    const char *old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~Env() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char *name_;
  bool had_ = false;
  std::string old_;
};

TEST(TransformFailure, EveryProgramReportsIt) {
  struct Case {
    const char *program, *exe, *call;
    int code;
    std::string want_err;
    long out_lines;  // progress and bandwidth lines printed before the transform; no results
  };
  const Case cases[] = {
      {"kdeval", KDEVAL_EXE, "create", FGT_ERR_INTERNAL,
       "kdeval: the Gauss transform failed: stand-in internal failure\n", 0},
      {"kdeval", KDEVAL_EXE, "execute", FGT_ERR_COUNT,
       "kdeval: the Gauss transform failed: stand-in failure\n", 0},
      {"kdeval", KDEVAL_EXE, "execute", FGT_ERR_OUT_OF_MEMORY,
       "kdeval: setup.dat asks for more memory than this machine can give\n", 0},
      {"kdebench", KDEBENCH_EXE, "create", FGT_ERR_INTERNAL,
       "kdebench: the Gauss transform failed: stand-in internal failure\n", 0},
      {"kdebench", KDEBENCH_EXE, "execute", FGT_ERR_INTERNAL,
       "kdebench: the Gauss transform failed: stand-in internal failure\n", 10},
      {"yieldfit", YIELDFIT_EXE, "create", FGT_ERR_INTERNAL,
       "yieldfit: the Gauss transform failed: stand-in internal failure\n", 1},
      {"yieldfit", YIELDFIT_EXE, "execute", FGT_ERR_OUT_OF_MEMORY,
       "yieldfit: setup.dat asks for more memory than this machine can give\n", 1},
  };
  const Env library("LD_LIBRARY_PATH", FAILING_FGT_DIR);
  for (const Case &c : cases) {
    const Env call("FAILING_FGT_CALL", c.call);
    const Env code("FAILING_FGT_CODE", std::to_string(c.code));
    testsupport::ScratchDir dir;
    dir.write("setup.dat", example(c.program));
    const testsupport::ProgramResult r = testsupport::run_program(c.exe, dir);
    const std::string what = std::string(c.program) + " failing at " + c.call;
    EXPECT_EQ(r.status, 2) << what;
    EXPECT_EQ(r.err, c.want_err) << what;
    EXPECT_FALSE(dir.exists("out.dat")) << what;
    // The ten direct passes of kdebench and yieldfit's bandwidth line come before the transform.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.out_lines) << what << ": " << r.out;
    EXPECT_EQ(r.out.find("Estimated"), std::string::npos) << what;
    EXPECT_EQ(r.out.find("Fast"), std::string::npos) << what;
  }
}

}  // namespace
