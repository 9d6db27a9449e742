// plan_reuse_bench - one plan made once and executed K times against K one-shot fgt() calls.
//
//   plan_reuse_bench [--d 1,3,5] [--n 100000,1000000] [--calls 10] [--threads T]
//
// For each case (N = M, the estimator's workload, tolerance 0.01, bandwidth 1 in every
// dimension): the time of K one-shot calls, the time of one fgt_plan_create plus K executes
// (and the create's share), their ratio, and whether both gave the same bits. Through the public
// header only. --threads 0 uses all processors; default 6.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fgt.h"
#include "workload.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<long> parse_list(const char *s) {
  std::vector<long> v;
  const std::string str(s);
  std::size_t pos = 0;
  while (pos < str.size()) {
    std::size_t end = str.find(',', pos);
    if (end == std::string::npos) end = str.size();
    v.push_back(static_cast<long>(std::atof(str.substr(pos, end - pos).c_str())));
    pos = end + 1;
  }
  return v;
}

void check(int status, const char *call) {
  if (status == FGT_OK) return;
  std::fprintf(stderr, "plan_reuse_bench: %s: %s\n", call, fgt_error_string(status));
  std::exit(1);
}

void run_case(int d, long n, int calls) {
  const Workload w = make_workload(d, n, n, 12345 + static_cast<std::uint64_t>(d));
  std::vector<double> one_shot(static_cast<std::size_t>(n)), planned(one_shot.size());
  const int count = static_cast<int>(n);

  const double t0 = now();
  for (int c = 0; c < calls; ++c)
    check(fgt(d, count, count, 1, w.sources.data(), 1.0, w.weights.data(), w.targets.data(), 0.01,
              one_shot.data(), 4, 1, 2, 0),
          "fgt");
  const double t_one_shot = now() - t0;

  const std::vector<double> h(static_cast<std::size_t>(d), 1.0);
  const double t1 = now();
  fgt_plan plan = nullptr;
  check(fgt_plan_create(d, n, w.sources.data(), h.data(), 0.01, nullptr, &plan), "fgt_plan_create");
  const double t_create = now() - t1;
  for (int c = 0; c < calls; ++c)
    check(fgt_plan_execute(plan, w.weights.data(), n, w.targets.data(), planned.data()),
          "fgt_plan_execute");
  const double t_plan = now() - t1;
  fgt_plan_destroy(plan);

  const bool same = std::memcmp(one_shot.data(), planned.data(), planned.size() * sizeof(double)) == 0;
  std::printf("| %d | %.0e | %.3f | %.3f (create %.3f) | %.2f | %s |\n", d, static_cast<double>(n),
              t_one_shot, t_plan, t_create, t_one_shot / t_plan, same ? "yes" : "NO");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<long> dims = {1, 3, 5}, sizes = {100000, 1000000};
  int calls = 10, threads = 6;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--d")) dims = parse_list(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--n")) sizes = parse_list(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--calls")) calls = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "plan_reuse_bench: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (threads > 0) omp_set_num_threads(threads);
  std::printf("fgt %s, %d threads, %d calls per case\n", fgt_version(), omp_get_max_threads(), calls);
  std::printf("| d | N = M | %d one-shot calls (s) | plan: create + %d executes (s) | ratio | same bits |\n",
              calls, calls);
  std::printf("|---|---|---|---|---|---|\n");
  for (long d : dims)
    for (long n : sizes) run_case(static_cast<int>(d), n, calls);
  return 0;
}
