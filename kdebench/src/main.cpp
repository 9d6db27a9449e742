// kdebench - the same one-dimensional Gaussian sum ten times directly and ten times through the
// Gauss transform, side by side.
//
// Reads SETUP ("setup.dat" unless named) in the density tools' layout with dimension 1, prints
// "Direct p" after each direct pass and "Fast p" after each transform call, and writes both
// sums, each normalised as a density, to OUT ("out.dat" unless named): the direct column carries
// ten passes, the fast one a single transform. Exit status 0 on success; 1 when a value is too
// large for the output's single precision; 2 when the command line is wrong, SETUP is missing or
// malformed or OUT cannot be written (found out before any computation). An existing OUT is left
// as it was unless the run succeeds.
#include <cmath>
#include <cstdio>
#include <vector>

#include "command_line.h"
#include "density_setup.h"
#include "fgt_plan.hpp"
#include "program_main.h"
#include "setupio.h"
#include "stats.h"

namespace {

// Passes of each kind, the program's fixed workload.
constexpr int kPasses = 10;

const char kHelp[] =
    "Computes the same one-dimensional Gaussian sum of N sources at M targets ten times\n"
    "directly and ten times through the fast Gauss transform, printing \"Direct p\" and\n"
    "\"Fast p\" after each pass.\n"
    "\n"
    "Reads SETUP (default: setup.dat in the working folder): N, M, the dimension 1, the\n"
    "bandwidth, then N source values and M target values. Writes OUT (default: out.dat): per\n"
    "target the ten-pass direct sum and the one-call transform sum, each normalised as a\n"
    "density. OUT is replaced only when the run succeeds; a symbolic link is followed and\n"
    "stays a link.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 success; 1 a value beyond single precision; 2 a wrong command line, a\n"
    "setup file that is missing or malformed, or an output file that cannot be written.\n";

setupio::ProgramUsage usage() {
  setupio::ProgramUsage u;
  u.program = "kdebench";
  u.operands = {"SETUP", "OUT"};
  u.help = kHelp;
  u.version = fgt_version();
  return u;
}

int run(const std::string &setup_path, const std::string &out_path) {
  setupio::SetupReader in(setup_path);
  setupio::DensitySetup s = setupio::read_density_setup(in, 1);
  if (const std::string note = in.unread_note("the target values"); !note.empty())
    std::fprintf(stderr, "%s\n", note.c_str());
  // The largest value is the direct column's: ten passes with every source on the target.
  setupio::refuse_overflowing_normalisation(in, s, 10 * 0.5641896, 1.4142135623730951);
  setupio::OutputFile file(out_path);
  const int n = s.n, m = s.m;

  // The direct passes take coordinates divided by the scaled bandwidth (new arrays; the plan
  // divides its own copies the same way).
  const double scaled = 1.4142135623730951 * s.h[0];
  std::vector<double> sources(s.sources.size()), targets(s.targets.size());
  for (std::size_t i = 0; i < sources.size(); ++i) sources[i] = s.sources[i] / scaled;
  for (std::size_t i = 0; i < targets.size(); ++i) targets[i] = s.targets[i] / scaled;

  // One plan over the sources serves the ten transforms (made first: a failure then prints
  // no progress lines).
  fgt_cxx::Plan plan(1, n, s.sources.data(), &scaled, 0.01);

  std::vector<double> direct(static_cast<std::size_t>(m), 0.0);
  std::vector<double> fast(static_cast<std::size_t>(m), 0.0);

  for (int p = 0; p < kPasses; ++p) {
    stats::dnp(n, m, 1, sources.data(), targets.data(), direct.data());
    std::printf("Direct %d\n", p);
    std::fflush(stdout);
  }
  for (int p = 0; p < kPasses; ++p) {
    plan.execute(nullptr, m, s.targets.data(), fast.data());
    std::printf("Fast %d\n", p);
    std::fflush(stdout);
  }

  char line[96];
  for (int j = 0; j < m; ++j) {
    const float a = static_cast<float>(direct[static_cast<std::size_t>(j)] / n / scaled * 0.5641896);
    const float b = static_cast<float>(fast[static_cast<std::size_t>(j)] / n / scaled * 0.5641896);
    if (!std::isfinite(a)) return setupio::report_unwritable_value("kdebench", "the direct value of target", j, a, out_path);
    if (!std::isfinite(b)) return setupio::report_unwritable_value("kdebench", "the fast value of target", j, b, out_path);
    const int len = std::snprintf(line, sizeof line, "%f   %f\n", static_cast<double>(a), static_cast<double>(b));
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
  return setupio::program_main("kdebench", [&] { return run(setup, out); }, setup);
}
