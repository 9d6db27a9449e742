// cluster_mpi.cpp - the run's processes in the MPI build: the setup from the leader, the
// replicates in blocks, notes that stop work nobody needs, the estimates gathered in order.
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap.h"
#include "cluster.h"
#include "rand_stream.h"

namespace yieldfit {

namespace {

// A note says from which replicate on no estimate is needed any more: kNoBootstrap from the
// leader when its run ends without a bootstrap, r from a process whose replicate r failed.
constexpr int kNoteTag = 101, kReasonTag = 102;
constexpr int kNoBootstrap = -1, kNoFailure = INT_MAX;

// What went wrong on a process, in the order a single process would have met it.
enum FailureKind : int { kNone = 0, kReplicate = 1, kMemory = 2, kOther = 3 };

// Started by an MPI launcher: Open MPI's mpirun, PMIx (srun --mpi=pmix) or PMI (MPICH's
// launchers, srun --mpi=pmi2). Otherwise the program is the single-process one and MPI is not
// started at all.
bool under_launcher() {
  for (const char *v : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"})
    if (std::getenv(v) != nullptr) return true;
  return false;
}

// Waits for a request without spinning: a process that waits (for the leader's reading, for the
// others' last replicates) leaves its core to those still computing.
void wait_gently(MPI_Request &request) {
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    int done = 0;
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done) return;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(2)) pause *= 2;
  }
}

// What the leader's setup file gave, apart from the rows.
struct Header {
  int go = 0;  // 0: no replicates will be needed (a refused file, or no bootstrap asked for)
  Counts counts;
  double lower[setupio::kMaxDimension], upper[setupio::kMaxDimension],
      bandwidths[setupio::kMaxDimension], means[setupio::kMaxDimension], widths[setupio::kMaxDimension];
};

// Broadcasts n doubles from the leader in pieces whose counts fit an int.
void broadcast_doubles(double *p, std::int64_t n) {
  constexpr std::int64_t piece = std::int64_t{1} << 26;
  for (std::int64_t at = 0; at < n; at += piece)
    MPI_Bcast(p + at, static_cast<int>(std::min(piece, n - at)), MPI_DOUBLE, 0, MPI_COMM_WORLD);
}

// Thrown from the progress callback when the rest of a block is not needed.
struct NotNeeded {};

}  // namespace

struct Cluster::Impl {
  bool started = false;  // MPI initialised here
  int rank = 0, size = 1;
  bool shared = false, settled = false;
  Counts counts;

  // Notes: the one this process sent (at most one), those it received.
  int sent_note = kNoFailure;
  std::vector<MPI_Request> sends;
  std::vector<char> received;
  int stop = kNoFailure;  // replicates from this one on are not needed

  // This process's first failure.
  int fail_at = kNoFailure, fail_kind = kNone;
  std::string fail_reason;

  std::vector<double> estimates;  // of this process's block

  // The block of replicates of process p: the first pass is item 0 of b + 1, replicate r item
  // r + 1, and process p takes items [p (b + 1) / size, (p + 1) (b + 1) / size).
  int block_first(int p) const {
    const std::int64_t items = std::int64_t{counts.b} + 1;
    return static_cast<int>(std::max<std::int64_t>(p * items / size, 1) - 1);
  }
  int block_count(int p) const {
    const std::int64_t items = std::int64_t{counts.b} + 1;
    const std::int64_t end = (p + 1) * items / size;
    return static_cast<int>(std::max<std::int64_t>(end - 1 - block_first(p), 0));
  }

  void note(int value) {
    if (sent_note != kNoFailure || size == 1) return;
    sent_note = value;
    sends.reserve(static_cast<std::size_t>(size));
    for (int p = 0; p < size; ++p) {
      if (p == rank) continue;
      sends.emplace_back();
      MPI_Isend(&sent_note, 1, MPI_INT, p, kNoteTag, MPI_COMM_WORLD, &sends.back());
    }
    stop = std::min(stop, value);
  }

  void read_notes() {
    if (size == 1) return;
    for (;;) {
      int flag = 0;
      MPI_Status st;
      MPI_Iprobe(MPI_ANY_SOURCE, kNoteTag, MPI_COMM_WORLD, &flag, &st);
      if (!flag) return;
      receive_note(st.MPI_SOURCE);
    }
  }

  void receive_note(int source) {
    int value = 0;
    MPI_Recv(&value, 1, MPI_INT, source, kNoteTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    received[static_cast<std::size_t>(source)] = 1;
    stop = std::min(stop, value);
  }

  void fail(int at, int kind, std::string reason) {
    if (fail_kind != kNone) return;
    fail_at = at;
    fail_kind = kind;
    fail_reason = std::move(reason);
    note(at);
  }

  // This process's block of replicates on run, stopping early once notes say they are not
  // needed; a failure is recorded and announced.
  void compute_block(Run &run, RandStream *stream) {
    const int first = block_first(rank), count = block_count(rank);
    int next = first;
    read_notes();
    if (count == 0 || first >= stop) return;
    try {
      estimates = replicate_estimates(run, first, count, stream, [&](int r) {
        next = r + 1;
        read_notes();
        if (next < first + count && next >= stop) throw NotNeeded{};
      });
    } catch (const NotNeeded &) {
    } catch (const ReplicateFailure &e) {
      fail(e.replicate, kReplicate, e.reason);
    } catch (const std::bad_alloc &) {
      fail(next, kMemory, "");
    } catch (const std::exception &e) {
      fail(next, kOther, e.what());
    }
  }

  // Every process: all notes received, the first failure known to the leader, and, when the
  // bootstrap error is to be formed, every estimate on the leader in replicate order. Returns
  // them there (empty elsewhere and after a failure); the first failure in fail_* on the leader.
  std::vector<double> settle() {
    settled = true;
    if (size == 1) return estimates;
    int mine[3] = {sent_note, fail_at, fail_kind};
    std::vector<int> all(static_cast<std::size_t>(3) * size);
    MPI_Request req;
    MPI_Iallgather(mine, 3, MPI_INT, all.data(), 3, MPI_INT, MPI_COMM_WORLD, &req);
    wait_gently(req);
    for (int p = 0; p < size; ++p)
      if (p != rank && all[3 * p] != kNoFailure && !received[static_cast<std::size_t>(p)]) receive_note(p);
    MPI_Waitall(static_cast<int>(sends.size()), sends.data(), MPI_STATUSES_IGNORE);
    sends.clear();

    int owner = -1;
    for (int p = 0; p < size; ++p)
      if (all[3 * p + 2] != kNone && (owner < 0 || all[3 * p + 1] < all[3 * owner + 1])) owner = p;
    if (owner >= 0) {
      // The first failure's reason to the leader.
      if (owner == rank && rank != 0) {
        MPI_Send(fail_reason.data(), static_cast<int>(fail_reason.size()), MPI_CHAR, 0, kReasonTag, MPI_COMM_WORLD);
      } else if (rank == 0 && owner != 0) {
        MPI_Status st;
        MPI_Probe(owner, kReasonTag, MPI_COMM_WORLD, &st);
        int len = 0;
        MPI_Get_count(&st, MPI_CHAR, &len);
        std::string reason(static_cast<std::size_t>(len), '\0');
        MPI_Recv(reason.data(), len, MPI_CHAR, owner, kReasonTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        fail_at = all[3 * owner + 1];
        fail_kind = all[3 * owner + 2];
        fail_reason = reason;
      }
      return {};
    }
    if (all[0] == kNoBootstrap) return {};
    std::vector<int> counts_of(static_cast<std::size_t>(size)), at(static_cast<std::size_t>(size));
    for (int p = 0; p < size; ++p) {
      counts_of[p] = block_count(p);
      at[p] = block_first(p);
    }
    std::vector<double> gathered(rank == 0 ? static_cast<std::size_t>(counts.b) : 0);
    MPI_Gatherv(estimates.data(), static_cast<int>(estimates.size()), MPI_DOUBLE, gathered.data(), counts_of.data(),
                at.data(), MPI_DOUBLE, 0, MPI_COMM_WORLD);
    return gathered;
  }

  // Leader and others: the run's exit status from the leader.
  int end_status(int status) {
    if (size == 1) return status;
    MPI_Request req;
    MPI_Ibcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD, &req);
    wait_gently(req);
    return status;
  }
};

Cluster::Cluster() : impl_(new Impl) {
  if (!under_launcher()) return;
  int provided = 0;
  MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided);
  impl_->started = true;
  MPI_Comm_rank(MPI_COMM_WORLD, &impl_->rank);
  MPI_Comm_size(MPI_COMM_WORLD, &impl_->size);
  impl_->received.assign(static_cast<std::size_t>(impl_->size), 0);
}

Cluster::~Cluster() {
  if (impl_->started) MPI_Finalize();
}

bool Cluster::leader() const { return impl_->rank == 0; }

void Cluster::share(const Setup &setup) {
  Impl &c = *impl_;
  c.counts = setup.counts;
  if (c.size == 1) return;
  Header h{};
  h.go = setup.counts.b > 0 ? 1 : 0;
  h.counts = setup.counts;
  std::memcpy(h.lower, setup.lower, sizeof h.lower);
  std::memcpy(h.upper, setup.upper, sizeof h.upper);
  std::memcpy(h.bandwidths, setup.bandwidths, sizeof h.bandwidths);
  std::memcpy(h.means, setup.means, sizeof h.means);
  std::memcpy(h.widths, setup.widths, sizeof h.widths);
  MPI_Request req;
  MPI_Ibcast(&h, sizeof h, MPI_BYTE, 0, MPI_COMM_WORLD, &req);
  MPI_Wait(&req, MPI_STATUS_IGNORE);
  c.shared = true;
  if (!h.go) return;
  // Every process has room for the rows, or none receives them.
  int ok = 1;
  MPI_Allreduce(MPI_IN_PLACE, &ok, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  if (!ok) return;
  broadcast_doubles(const_cast<double *>(setup.ref.data()), static_cast<std::int64_t>(setup.ref.size()));
  broadcast_doubles(const_cast<double *>(setup.data.data()), static_cast<std::int64_t>(setup.data.size()));
}

int Cluster::serve() {
  Impl &c = *impl_;
  try {
    Header h{};
    MPI_Request req;
    MPI_Ibcast(&h, sizeof h, MPI_BYTE, 0, MPI_COMM_WORLD, &req);
    wait_gently(req);
    if (!h.go) return c.end_status(0);
    c.counts = h.counts;
    Setup setup;
    setup.counts = h.counts;
    std::memcpy(setup.lower, h.lower, sizeof h.lower);
    std::memcpy(setup.upper, h.upper, sizeof h.upper);
    std::memcpy(setup.bandwidths, h.bandwidths, sizeof h.bandwidths);
    std::memcpy(setup.means, h.means, sizeof h.means);
    std::memcpy(setup.widths, h.widths, sizeof h.widths);
    const int first = c.block_first(c.rank);
    int ok = 1;
    try {
      setup.ref.resize(static_cast<std::size_t>(h.counts.nref) * h.counts.d);
      setup.data.resize(static_cast<std::size_t>(h.counts.m) * h.counts.d);
    } catch (const std::bad_alloc &) {
      ok = 0;
    }
    MPI_Allreduce(MPI_IN_PLACE, &ok, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (!ok) {
      if (setup.ref.size() != static_cast<std::size_t>(h.counts.nref) * h.counts.d ||
          setup.data.size() != static_cast<std::size_t>(h.counts.m) * h.counts.d)
        c.fail(first, kMemory, "");
    } else {
      broadcast_doubles(setup.ref.data(), static_cast<std::int64_t>(setup.ref.size()));
      broadcast_doubles(setup.data.data(), static_cast<std::int64_t>(setup.data.size()));
      if (c.block_count(c.rank) > 0) {
        try {
          Run run(setup);
          const std::uint64_t draws_per_replicate = static_cast<std::uint64_t>(h.counts.nref) + h.counts.m;
          RandStream stream(static_cast<unsigned>(h.counts.seed), draws_per_replicate * first);
          c.compute_block(run, &stream);
        } catch (const std::bad_alloc &) {
          c.fail(first, kMemory, "");
        } catch (const std::exception &e) {
          c.fail(first, kOther, e.what());
        }
      }
    }
    c.settle();
    return c.end_status(0);
  } catch (const std::exception &e) {
    // Nothing is left that could be settled with the others: the whole launch ends here.
    std::fprintf(stderr, "yieldfit: process %d: %s\n", c.rank, e.what());
    MPI_Abort(MPI_COMM_WORLD, 2);
    return 2;
  }
}

double Cluster::bootstrap_error(Run &run, int b, const std::function<void(int)> &progress) {
  Impl &c = *impl_;
  if (c.size == 1) return yieldfit::bootstrap_error(run, b, progress);
  c.counts.b = b;
  // The leader's block starts at replicate 0, with the numbers rand() gives after the run's
  // srand(seed). (Its progress is not shown: it would tell of one block among several.)
  c.compute_block(run, nullptr);
  const std::vector<double> estimates = c.settle();
  switch (c.fail_kind) {
    case kReplicate:
      throw ReplicateFailure{c.fail_at, c.fail_reason};
    case kMemory:
      throw std::bad_alloc();
    case kOther:
      throw std::runtime_error(c.fail_reason);
    default:
      return replicate_spread(estimates.data(), b);
  }
}

int Cluster::finish(int status) {
  Impl &c = *impl_;
  if (c.size == 1) return status;
  if (!c.shared) {
    // The setup file was refused or could not be read: the others wait for its header.
    Header h{};
    MPI_Request req;
    MPI_Ibcast(&h, sizeof h, MPI_BYTE, 0, MPI_COMM_WORLD, &req);
    MPI_Wait(&req, MPI_STATUS_IGNORE);
  } else if (!c.settled && c.counts.b > 0) {
    c.note(kNoBootstrap);
    c.settle();
  }
  return c.end_status(status);
}

}  // namespace yieldfit
