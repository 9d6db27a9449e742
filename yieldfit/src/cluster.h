// cluster.h - the processes of one yieldfit run: one in the plain build, those of an MPI launch
// (mpirun, srun) in the MPI build.
#pragma once

#include <functional>
#include <memory>

#include "estimator.h"
#include "estimator_setup.h"

namespace yieldfit {

// The run's processes and what they share. Process 0, the leader, reads the setup file, runs
// the first pass and prints everything; with more processes, the bootstrap's replicates are
// split among all of them in contiguous blocks, the first pass counting as one more item of
// work ahead of replicate 0: while the leader is on it the others start their replicates. Each
// replicate draws the numbers it would draw in one process, and the leader forms the bootstrap
// error from all estimates in replicate order, so the output is that of one process whatever
// the number of processes.
//
// In the plain build, and in the MPI build when the program was not started by an MPI launcher,
// there is one process and every member does what a single run does (share and finish nothing,
// bootstrap_error is yieldfit::bootstrap_error).
class Cluster {
 public:
  // Joins the launch's processes (MPI's initialisation, when there are any).
  Cluster();
  ~Cluster();
  Cluster(const Cluster &) = delete;
  Cluster &operator=(const Cluster &) = delete;

  // True for process 0, which runs the program; the others call serve().
  bool leader() const;

  // The whole run of a process other than the leader: receives the setup, computes its block of
  // replicates (stopping early when the leader finds the bootstrap is not needed or another
  // process fails), hands its estimates over and returns the run's exit status, the leader's.
  int serve();

  // Leader, once the setup has been read and checked: hands it to the other processes.
  void share(const Setup &setup);

  // Leader: the bootstrap error of b replicates over all processes, the leader's own block on
  // run (after its first pass) with progress(r) after each of its replicates. Throws
  // ReplicateFailure for the first replicate, in replicate order, without an estimate, and what
  // the failing process threw (std::bad_alloc, std::runtime_error) when a process failed
  // otherwise.
  double bootstrap_error(Run &run, int b, const std::function<void(int)> &progress);

  // Leader, at the end of its run with its exit status: ends the run on every process with that
  // status and returns it.
  int finish(int status);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yieldfit
