// lattice_kernels_vector.h - the lattice's convolution loops written once over a vector type,
// included by lattice_kernels.cpp once per instruction set (LK_TARGET the target attribute,
// LK_VEC the vector type). Every output entry is one chain over the taps in increasing order,
// so that lanes never mix and the tail entries, summed one lane at a time, round alike.
// Not guarded: included only by lattice_kernels.cpp, once per target.

using V = LK_VEC;
using R = V::R;
constexpr int W = V::W;

LK_TARGET void rows(const double *in, std::int64_t in_stride, std::int64_t nrows, double *out,
                    std::int64_t out_stride, std::int64_t count, std::int64_t first,
                    const double *k, int T, std::int64_t len) {
  constexpr int U = 4;  // vectors per step
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t base = first + i;
    const int lo = static_cast<int>(std::max<std::int64_t>(-T, -base));
    const int hi = static_cast<int>(std::min<std::int64_t>(T, nrows - 1 - base));
    double *o = out + i * out_stride;
    const double *src = in + base * in_stride;
    std::int64_t c = 0;
    for (; c + U * W <= len; c += U * W) {
      R acc[U];
      for (int u = 0; u < U; ++u) acc[u] = V::zero();
      for (int t = lo; t <= hi; ++t) {
        const R kv = V::bcast(k[t < 0 ? -t : t]);
        const double *row = src + t * in_stride + c;
        for (int u = 0; u < U; ++u) acc[u] = V::fma(kv, V::load(row + u * W), acc[u]);
      }
      for (int u = 0; u < U; ++u) V::store(o + c + u * W, acc[u]);
    }
    for (; c + W <= len; c += W) {
      R acc = V::zero();
      for (int t = lo; t <= hi; ++t)
        acc = V::fma(V::bcast(k[t < 0 ? -t : t]), V::load(src + t * in_stride + c), acc);
      V::store(o + c, acc);
    }
    for (; c < len; ++c) {
      double acc = 0.0;
      for (int t = lo; t <= hi; ++t) {
        const double v = src[t * in_stride + c];
        acc = V::W == 1 ? acc + k[t < 0 ? -t : t] * v : __builtin_fma(k[t < 0 ? -t : t], v, acc);
      }
      o[c] = acc;
    }
  }
}

LK_TARGET void line(const double *in, std::int64_t size, double *out, std::int64_t count,
                    std::int64_t first, const double *k, int T) {
  constexpr int U = 2;
  // Entries whose taps all lie inside [0, size): from i0 to i1.
  const std::int64_t i0 = std::min(count, std::max<std::int64_t>(0, T - first));
  const std::int64_t i1 = std::max(i0, std::min(count, size - T - first));
  auto scalar = [&](std::int64_t i) {
    const std::int64_t base = first + i;
    const int lo = static_cast<int>(std::max<std::int64_t>(-T, -base));
    const int hi = static_cast<int>(std::min<std::int64_t>(T, size - 1 - base));
    double acc = 0.0;
    for (int t = lo; t <= hi; ++t)
      acc = V::W == 1 ? acc + k[t < 0 ? -t : t] * in[base + t]
                      : __builtin_fma(k[t < 0 ? -t : t], in[base + t], acc);
    out[i] = acc;
  };
  for (std::int64_t i = 0; i < i0; ++i) scalar(i);
  std::int64_t i = i0;
  for (; i + U * W <= i1; i += U * W) {
    R acc[U];
    for (int u = 0; u < U; ++u) acc[u] = V::zero();
    const double *src = in + first + i;
    for (int t = -T; t <= T; ++t) {
      const R kv = V::bcast(k[t < 0 ? -t : t]);
      for (int u = 0; u < U; ++u) acc[u] = V::fma(kv, V::load(src + t + u * W), acc[u]);
    }
    for (int u = 0; u < U; ++u) V::store(out + i + u * W, acc[u]);
  }
  for (; i < count; ++i) scalar(i);
}
