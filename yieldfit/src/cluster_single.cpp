// cluster_single.cpp - the run's processes in the plain build: the one process.
#include "bootstrap.h"
#include "cluster.h"

namespace yieldfit {

struct Cluster::Impl {};

Cluster::Cluster() = default;
Cluster::~Cluster() = default;
bool Cluster::leader() const { return true; }
int Cluster::serve() { return 0; }
void Cluster::share(const Setup &) {}
double Cluster::bootstrap_error(Run &run, int b, const std::function<void(int)> &progress) {
  return yieldfit::bootstrap_error(run, b, progress);
}
int Cluster::finish(int status) { return status; }

}  // namespace yieldfit
