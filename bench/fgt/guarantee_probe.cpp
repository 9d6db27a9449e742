// guarantee_probe - the accuracy promise on hostile inputs, measured through the public plan
// interface: for each fixture class, the worst error divided by the allowed error over the
// tolerance sweep (0.5 .. 1e-12), d = 1 .. 10 and every method. 1 is the limit.
//
//   fgt_guarantee_probe [--d 1,2,...] [--n N] [--m M]
//
// Uses only fgt.h, so the same source also measures older builds of the library.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fgt.h"
#include "fixtures.h"

int main(int argc, char **argv) {
  std::vector<int> dims = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  long n = 400, m = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--d") {
      dims.clear();
      for (const char *s = argv[i + 1]; *s;) {
        dims.push_back(std::atoi(s));
        while (*s && *s != ',') ++s;
        if (*s) ++s;
      }
    } else if (a == "--n") {
      n = std::atol(argv[i + 1]);
    } else if (a == "--m") {
      m = std::atol(argv[i + 1]);
    }
  }
  // The tree methods with small leaves (deep trees) and with the measured ones (few leaves on
  // these sizes, so that different points share a leaf).
  const int methods[] = {FGT_METHOD_DIRECT, FGT_METHOD_TREE, FGT_METHOD_TREE_PRUNE,
                         FGT_METHOD_TREE, FGT_METHOD_TREE_PRUNE, FGT_METHOD_AUTO};
  const char *method_names[] = {"direct", "tree/16", "prune/16", "tree", "prune", "auto"};
  const int kinds = 6;
  std::map<std::string, std::vector<double>> worst;  // per fixture: per method
  std::vector<std::string> order;
  const std::vector<double> sweep = fgttest::tolerance_sweep();
  for (int d : dims) {
    for (const fgttest::Fixture &f : fgttest::guarantee_fixtures(d, n, m, 500 + d)) {
      if (!worst.count(f.name)) {
        worst[f.name].assign(kinds, 0.0);
        order.push_back(f.name);
      }
      const fgttest::Reference ref = fgttest::reference(f.p, f.h);
      for (int mi = 0; mi < kinds; ++mi)
        for (double eps : sweep) {
          fgt_opts o;
          fgt_default_opts(&o);
          o.method = methods[mi];
          if (mi == 1 || mi == 2) {
            o.source_leaf = 16;
            o.target_leaf = 8;
          }
          fgt_plan plan = nullptr;
          std::vector<double> out(f.p.m, NAN);
          double r = INFINITY;
          if (fgt_plan_create(d, f.p.n, f.p.x.data(), f.h.data(), eps, &o, &plan) == FGT_OK &&
              fgt_plan_execute(plan, f.p.w.data(), f.p.m, f.p.y.data(), out.data()) == FGT_OK)
            r = fgttest::worst_ratio(f.p, ref, mi == 0 ? 0.0 : eps, out.data());
          fgt_plan_destroy(plan);
          worst[f.name][mi] = std::fmax(worst[f.name][mi], r);
          if (mi == 0) break;  // the exact sum does not depend on eps
        }
    }
  }
  std::printf("%-34s", "fixture (worst error / allowed)");
  for (const char *mn : method_names) std::printf(" %9s", mn);
  std::printf("\n");
  for (const std::string &name : order) {
    std::printf("%-34s", name.c_str());
    for (double v : worst[name]) std::printf(" %9.3g", v);
    std::printf("\n");
  }
  return 0;
}
