// kdeval - a d-dimensional Gaussian kernel density estimate of N sources at M targets.
//
// Reads SETUP ("setup.dat" unless named: N, M, d, one bandwidth per dimension, the source rows,
// the target rows) and writes one density per target, in input order, to OUT ("out.dat" unless
// named). Exit status 0 on success; 1 when a density is too large for the output's single
// precision; 2 when the command line is wrong, SETUP is missing or malformed or OUT cannot be
// written (found out before any computation). An existing OUT is left as it was unless the
// run succeeds.
#include <cmath>
#include <cstdio>
#include <vector>

#include "command_line.h"
#include "density_setup.h"
#include "fgt_plan.hpp"
#include "program_main.h"
#include "setupio.h"

namespace {

const char kHelp[] =
    "Evaluates a Gaussian kernel density estimate of N sources, with one bandwidth per\n"
    "dimension, at M targets.\n"
    "\n"
    "Reads SETUP (default: setup.dat in the working folder): N, M, the dimension d (1 to 10),\n"
    "d bandwidths, then N source rows and M target rows of d numbers each. Writes OUT (default:\n"
    "out.dat): one density per target, in input order. OUT is replaced only when the run\n"
    "succeeds; a symbolic link is followed and stays a link.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 success; 1 a density beyond single precision; 2 a wrong command line, a\n"
    "setup file that is missing or malformed, or an output file that cannot be written.\n";

setupio::ProgramUsage usage() {
  setupio::ProgramUsage u;
  u.program = "kdeval";
  u.operands = {"SETUP", "OUT"};
  u.help = kHelp;
  u.version = fgt_version();
  return u;
}

int run(const std::string &setup_path, const std::string &out_path) {
  setupio::SetupReader in(setup_path);
  setupio::DensitySetup s = setupio::read_density_setup(in, setupio::kMaxDimension);
  if (const std::string note = in.unread_note("the target rows"); !note.empty())
    std::fprintf(stderr, "%s\n", note.c_str());
  // The largest density is the kernel normalisation (every source on the target).
  setupio::refuse_overflowing_normalisation(in, s, std::pow(3.141593, -s.d * 0.5), 1.414214);
  setupio::OutputFile file(out_path);
  const int n = s.n, m = s.m, d = s.d;

  // Kernel normalisation and scaled bandwidths, with the program's rounded constants.
  double c = std::pow(3.141593, -d * 0.5);
  double scaled[setupio::kMaxDimension];
  for (int k = 0; k < d; ++k) {
    scaled[k] = 1.414214 * s.h[k];
    c = c / scaled[k];
  }

  // The plan divides every coordinate by its dimension's scaled bandwidth.
  std::vector<double> out(static_cast<std::size_t>(m), 0.0);
  fgt_cxx::Plan plan(d, n, s.sources.data(), scaled, 0.01);
  plan.execute(nullptr, m, s.targets.data(), out.data());

  char line[64];
  for (int j = 0; j < m; ++j) {
    const float density = static_cast<float>((c * out[static_cast<std::size_t>(j)]) / n);
    if (!std::isfinite(density)) return setupio::report_unwritable_value("kdeval", "the density at target", j, density, out_path);
    const int len = std::snprintf(line, sizeof line, "%f\n", static_cast<double>(density));
    file.write(std::string_view(line, static_cast<std::size_t>(len)));
  }
  file.commit();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int status = 0;
  const auto args = setupio::parse_arguments(argc, argv, usage(), status);
  if (!args) return status;
  const std::string setup = args->operand(0, "setup.dat"), out = args->operand(1, "out.dat");
  return setupio::program_main("kdeval", [&] { return run(setup, out); }, setup);
}
