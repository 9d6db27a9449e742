// fgt_module.cpp - kdetools._fgt: the plan interface of libfgt for numpy arrays.
//
// Inputs are taken as C-ordered float64 arrays; one that already is such an array is used in
// place (no copy). Everything the library does not check itself (shapes, matching dimensions,
// NaN) is checked here; what the library refuses is raised with the library's own message.
// The interpreter lock is released while the library works, and a Plan serialises the calls
// made on it, since the library forbids overlapping calls on one plan.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fgt.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Anything numpy reads as float64, as a C-ordered float64 array: the object itself when it
// already is one, a converted copy otherwise.
Array as_array(const py::handle &obj) {
  Array a = Array::ensure(obj);
  if (!a) {
    // ensure() drops numpy's reason; asking numpy again raises it (ValueError, TypeError).
    py::module_::import("numpy").attr("asarray")(obj, "float64");
    throw py::value_error("cannot convert the input to an array of float64");
  }
  return a;
}

std::string shape_text(const py::array &a) {
  std::ostringstream s;
  s << '(';
  for (py::ssize_t k = 0; k < a.ndim(); ++k) s << (k ? ", " : "") << a.shape(k);
  s << (a.ndim() == 1 ? ",)" : ")");
  return s.str();
}

// A point matrix: n points of d coordinates, row after row. 1-D input is n points of one
// coordinate each.
struct Points {
  Array array;
  std::int64_t n = 0;
  int d = 0;
  const double *data() const { return array.data(); }
};

Points as_points(const py::handle &obj, const char *name) {
  Points p{as_array(obj)};
  if (p.array.ndim() == 1) {
    p.n = p.array.shape(0);
    p.d = 1;
  } else if (p.array.ndim() == 2) {
    p.n = p.array.shape(0);
    if (p.array.shape(1) > INT_MAX)
      throw py::value_error(std::string(name) + ": too many coordinates per point");
    p.d = static_cast<int>(p.array.shape(1));
  } else {
    throw py::value_error(std::string(name) +
                          " must be a 1-D array (one coordinate per point) or a 2-D array (points "
                          "x coordinates), got shape " + shape_text(p.array));
  }
  return p;
}

// Index of the first NaN of count values, or -1. The scan over each block has no branch so the
// compiler vectorises it; the position is looked for only in a block that holds a NaN.
std::int64_t first_nan(const double *v, std::int64_t count) {
  constexpr std::int64_t kBlock = 2048;
  for (std::int64_t start = 0; start < count; start += kBlock) {
    const std::int64_t stop = std::min(count, start + kBlock);
    int found = 0;
    for (std::int64_t i = start; i < stop; ++i) found |= v[i] != v[i];
    if (found)
      for (std::int64_t i = start; i < stop; ++i)
        if (std::isnan(v[i])) return i;
  }
  return -1;
}

void refuse_nan(const Points &p, const char *name) {
  const std::int64_t at = first_nan(p.data(), p.n * p.d);
  if (at < 0) return;
  std::ostringstream s;
  s << name << " contain NaN (point " << at / p.d << ", coordinate " << at % p.d << ')';
  throw py::value_error(s.str());
}

// The library's refusal as a Python exception: MemoryError, RuntimeError for its internal
// failures, ValueError with its message (after what the caller adds) for everything else.
[[noreturn]] void raise_status(int code, const std::string &context,
                               const std::string &detail = "") {
  if (code == FGT_ERR_OUT_OF_MEMORY) throw std::bad_alloc();
  const std::string text = context + ": " + fgt_error_string(code) + detail;
  if (code == FGT_ERR_INTERNAL) throw std::runtime_error(text);
  throw py::value_error(text);
}

std::string number_text(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

std::string bandwidth_detail(const std::vector<double> &h) {
  for (std::size_t k = 0; k < h.size(); ++k)
    if (!(h[k] > 0.0)) {
      std::ostringstream s;
      s << " (bandwidth[" << k << "] is " << h[k] << ')';
      return s.str();
    }
  return "";
}

// A bandwidth argument: one number for every dimension, or one per dimension.
std::vector<double> as_bandwidths(const py::handle &obj, int d) {
  const Array a = as_array(obj);
  const bool one = a.ndim() == 0 || (a.ndim() == 1 && a.shape(0) == 1);
  if (one) return std::vector<double>(static_cast<std::size_t>(d), *a.data());
  if (a.ndim() != 1 || a.shape(0) != d) {
    std::ostringstream s;
    s << "bandwidth must be one number or one per dimension (" << d << "), got shape "
      << shape_text(a);
    throw py::value_error(s.str());
  }
  return std::vector<double>(a.data(), a.data() + d);
}

// Weights: None (every weight 1) or one finite number per source.
std::optional<Array> as_weights(const py::object &obj, std::int64_t n) {
  if (obj.is_none()) return std::nullopt;
  Array w = as_array(obj);
  if (w.ndim() != 1 || w.shape(0) != n) {
    std::ostringstream s;
    s << "weights must hold one number per source (" << n << "), got shape " << shape_text(w);
    throw py::value_error(s.str());
  }
  const double *v = w.data();
  for (std::int64_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) {
      std::ostringstream s;
      s << "weights must be finite numbers (weights[" << i << "] is " << v[i] << ')';
      throw py::value_error(s.str());
    }
  return w;
}

void check_dimensions(const Points &targets, int d) {
  if (targets.d == d) return;
  std::ostringstream s;
  s << "targets have " << targets.d << " coordinate" << (targets.d == 1 ? "" : "s")
    << " per point, the sources " << d;
  if (targets.array.ndim() == 1 && d > 1)
    s << " (1-D input means one coordinate per point; one point of " << d
      << " coordinates is an array of shape (1, " << d << "))";
  throw py::value_error(s.str());
}

fgt_opts make_opts(std::optional<int> threads) {
  fgt_opts o;
  fgt_default_opts(&o);
  o.threads = threads.value_or(0);
  return o;
}

struct PlanDeleter {
  void operator()(fgt_plan p) const { fgt_plan_destroy(p); }
};
using PlanPtr = std::unique_ptr<fgt_plan_s, PlanDeleter>;

// Creates a plan; called without the interpreter lock.
PlanPtr create_plan(const Points &src, const std::vector<double> &h, double eps,
                    const fgt_opts &opts) {
  refuse_nan(src, "sources");
  fgt_plan raw = nullptr;
  const int rc = fgt_plan_create(src.d, src.n, src.data(), h.data(), eps, &opts, &raw);
  PlanPtr plan(raw);
  if (rc == FGT_ERR_BANDWIDTH) raise_status(rc, "bandwidth", bandwidth_detail(h));
  if (rc == FGT_ERR_TOLERANCE) raise_status(rc, "eps", " (eps is " + number_text(eps) + ")");
  if (rc == FGT_ERR_OPTIONS) raise_status(rc, "threads", " (threads is " + std::to_string(opts.threads) + ")");
  if (rc != FGT_OK) raise_status(rc, "creating the plan");
  return plan;
}

// Runs one execute; called without the interpreter lock.
void execute_plan(fgt_plan plan, const std::optional<Array> &weights, const Points &tgt,
                  double *out) {
  refuse_nan(tgt, "targets");
  const int rc = fgt_plan_execute(plan, weights ? weights->data() : nullptr, tgt.n, tgt.data(), out);
  if (rc != FGT_OK) raise_status(rc, "execute");
}

py::array_t<double> gauss_transform(const py::handle &sources, const py::handle &targets,
                                    const py::handle &bandwidth, const py::object &weights,
                                    double eps, std::optional<int> threads) {
  const Points src = as_points(sources, "sources");
  const Points tgt = as_points(targets, "targets");
  check_dimensions(tgt, src.d);
  const std::vector<double> h = as_bandwidths(bandwidth, src.d);
  const std::optional<Array> w = as_weights(weights, src.n);
  const fgt_opts opts = make_opts(threads);
  py::array_t<double> out(static_cast<py::ssize_t>(tgt.n));
  double *o = out.mutable_data();
  {
    py::gil_scoped_release unlocked;
    const PlanPtr plan = create_plan(src, h, eps, opts);
    execute_plan(plan.get(), w, tgt, o);
  }
  return out;
}

// Sources and bandwidths held by the library for repeated executes.
class Plan {
 public:
  Plan(const py::handle &sources, const py::handle &bandwidth, double eps,
       std::optional<int> threads)
      : eps_(eps), threads_(threads.value_or(0)) {
    const Points src = as_points(sources, "sources");
    d_ = src.d;
    n_ = src.n;
    h_ = as_bandwidths(bandwidth, d_);
    const fgt_opts opts = make_opts(threads);
    py::gil_scoped_release unlocked;
    plan_ = create_plan(src, h_, eps_, opts);
  }

  py::array_t<double> execute(const py::handle &targets, const py::object &weights) {
    const Points tgt = as_points(targets, "targets");
    check_dimensions(tgt, d_);
    const std::optional<Array> w = as_weights(weights, n_);
    py::array_t<double> out(static_cast<py::ssize_t>(tgt.n));
    double *o = out.mutable_data();
    {
      // The lock is taken after the interpreter lock is given up, so a thread waiting for the
      // plan never holds up the other Python threads.
      py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> lock(mutex_);
      execute_plan(plan_.get(), w, tgt, o);
    }
    return out;
  }

  void set_bandwidth(const py::handle &bandwidth) {
    const std::vector<double> h = as_bandwidths(bandwidth, d_);
    py::gil_scoped_release unlocked;
    const std::lock_guard<std::mutex> lock(mutex_);
    const int rc = fgt_plan_set_bandwidths(plan_.get(), h.data());
    if (rc == FGT_ERR_BANDWIDTH) raise_status(rc, "bandwidth", bandwidth_detail(h));
    if (rc != FGT_OK) raise_status(rc, "set_bandwidth");
    const std::lock_guard<std::mutex> copy_lock(h_mutex_);
    h_ = h;
  }

  py::array_t<double> bandwidth() {
    std::vector<double> h;
    {
      // Its own lock: reading the bandwidths never waits for a running execute.
      const std::lock_guard<std::mutex> lock(h_mutex_);
      h = h_;
    }
    return py::array_t<double>(static_cast<py::ssize_t>(h.size()), h.data());
  }

  int dimension() const { return d_; }
  std::int64_t count() const { return n_; }
  double eps() const { return eps_; }
  int threads() const { return threads_; }

 private:
  PlanPtr plan_;
  int d_ = 0;
  std::int64_t n_ = 0;
  double eps_;
  int threads_;
  std::vector<double> h_;
  std::mutex mutex_;    // one call on the plan at a time
  std::mutex h_mutex_;  // guards h_
};

}  // namespace

PYBIND11_MODULE(_fgt, m) {
  m.doc() = "The Gauss transform library (libfgt) for numpy arrays.";

  m.def("gauss_transform", &gauss_transform, py::arg("sources"), py::arg("targets"),
        py::arg("bandwidth"), py::arg("weights") = py::none(), py::arg("eps") = 1e-2,
        py::arg("threads") = py::none(),
        R"(g[j] = sum_i weights[i] * exp(-sum_k (targets[j, k] - sources[i, k])**2 / bandwidth[k]**2).

sources (N, d) and targets (M, d): points row by row (1-D input: one coordinate per point).
bandwidth: one number, or one per dimension, each > 0. weights: None (all 1) or N numbers.
eps: tolerance; with non-negative weights every g[j] is within eps * g[j] of the exact sum
(0, or below 1e-12, gives the exact direct sum). threads: None follows OpenMP's setting
(OMP_NUM_THREADS), n > 0 uses at most n. Returns a float64 array of M sums.)");

  py::class_<Plan>(m, "Plan", R"(Sources, bandwidths and tolerance prepared once for many transforms.

Plan(sources, bandwidth, eps=1e-2, threads=None); execute(targets, weights=None) returns the
sums as gauss_transform does; set_bandwidth(bandwidth) replaces the bandwidths for later
executes. The library keeps its own copy of the sources. Calls on one plan from several threads
are serialised.)")
      .def(py::init<const py::handle &, const py::handle &, double, std::optional<int>>(),
           py::arg("sources"), py::arg("bandwidth"), py::arg("eps") = 1e-2,
           py::arg("threads") = py::none())
      .def("execute", &Plan::execute, py::arg("targets"), py::arg("weights") = py::none(),
           "The sums at the targets (M, d) with the given weights (None: all 1).")
      .def("set_bandwidth", &Plan::set_bandwidth, py::arg("bandwidth"),
           "Replaces the bandwidths (one number, or one per dimension) for later executes.")
      .def_property_readonly("bandwidth", &Plan::bandwidth, "The current bandwidths, one per dimension.")
      .def_property_readonly("d", &Plan::dimension, "Coordinates per point.")
      .def_property_readonly("n", &Plan::count, "Number of sources.")
      .def_property_readonly("eps", &Plan::eps, "The tolerance.")
      .def_property_readonly("threads", &Plan::threads, "0: OpenMP's setting; n > 0: at most n threads.");

  m.attr("ERR_BANDWIDTH") = static_cast<int>(FGT_ERR_BANDWIDTH);
  m.attr("ERR_TOLERANCE") = static_cast<int>(FGT_ERR_TOLERANCE);
  m.attr("ERR_OPTIONS") = static_cast<int>(FGT_ERR_OPTIONS);
  m.def("error_string", &fgt_error_string, py::arg("code"), "The library's text for a return code.");
  m.def("version", &fgt_version, "The library's version.");
}
