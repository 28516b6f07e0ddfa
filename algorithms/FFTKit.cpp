#include "algorithms/FFTKit.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fftw3.h>
#include <mutex>
#include <new>

namespace kesmo {
namespace algorithm {

namespace {

/// The two plans of one size. Made once and kept for the life of the process:
/// a setup on any thread may be executing them, so they are never destroyed.
struct SizePlans
{
  fftw_plan forward = nullptr; // real -> half complex
  fftw_plan inverse = nullptr; // half complex -> real
};

// Published with release ordering once complete; read with acquire ordering.
std::array<std::atomic<const SizePlans*>, kFFTMaxLog2 + 1> gPlans{};

// FFTW's planner is not thread-safe: every plan is made under this lock.
std::mutex gPlannerMutex;

/// Plans of size 2^log2, made under the lock when this process has not made
/// them yet. Null when FFTW could not plan (out of memory).
const SizePlans* plansFor(index log2)
{
  const SizePlans* known = gPlans[static_cast<std::size_t>(log2)].load(std::memory_order_acquire);
  if (known) return known;

  std::lock_guard<std::mutex> lock(gPlannerMutex);
  known = gPlans[static_cast<std::size_t>(log2)].load(std::memory_order_acquire);
  if (known) return known;

  // Several modules of one process may each carry this layer over the one
  // shared FFTW library; FFTW's own planner lock keeps their planners apart.
  static bool sharedLockInstalled = false;
  if (!sharedLockInstalled)
  {
    fftw_make_planner_thread_safe();
    sharedLockInstalled = true;
  }

  const int n = 1 << log2;
  // Plans are made on arrays with fftw_malloc's alignment, which every setup's
  // work arrays share, so the new-array execute functions may use them.
  double*       real = static_cast<double*>(fftw_malloc(sizeof(double) * static_cast<std::size_t>(n)));
  fftw_complex* half =
    static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * static_cast<std::size_t>(n / 2 + 1)));
  SizePlans* plans = nullptr;
  if (real && half)
  {
    fftw_plan forward = fftw_plan_dft_r2c_1d(n, real, half, FFTW_ESTIMATE);
    fftw_plan inverse = fftw_plan_dft_c2r_1d(n, half, real, FFTW_ESTIMATE);
    if (forward && inverse)
    {
      try
      {
        plans = new SizePlans{forward, inverse};
      }
      catch (const std::bad_alloc&)
      {
        plans = nullptr;
      }
    }
    if (!plans)
    {
      if (forward) fftw_destroy_plan(forward);
      if (inverse) fftw_destroy_plan(inverse);
    }
  }
  fftw_free(real);
  fftw_free(half);
  if (plans) gPlans[static_cast<std::size_t>(log2)].store(plans, std::memory_order_release);
  return plans;
}

} // namespace

struct FFTSetup
{
  index                                         log2Max = 0;
  std::array<const SizePlans*, kFFTMaxLog2 + 1> plans{};
  double*                                       real = nullptr; // 2^log2Max samples
  fftw_complex*                                 half = nullptr; // 2^(log2Max-1) + 1 bins
};

FFTSetup* fftCreateSetup(index log2Max)
{
  if (log2Max < 0 || log2Max > kFFTMaxLog2) return nullptr;
  FFTSetup* setup = nullptr;
  try
  {
    setup = new FFTSetup;
  }
  catch (const std::bad_alloc&)
  {
    return nullptr;
  }
  setup->log2Max = log2Max;
  const std::size_t n = std::size_t(1) << log2Max;
  setup->real = static_cast<double*>(fftw_malloc(sizeof(double) * n));
  setup->half = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (n / 2 + 1)));
  bool complete = setup->real && setup->half;
  for (index i = 0; complete && i <= log2Max; ++i)
  {
    setup->plans[static_cast<std::size_t>(i)] = plansFor(i);
    complete = setup->plans[static_cast<std::size_t>(i)] != nullptr;
  }
  if (!complete)
  {
    fftDestroySetup(setup);
    return nullptr;
  }
  return setup;
}

void fftDestroySetup(FFTSetup* setup)
{
  if (!setup) return;
  fftw_free(setup->real);
  fftw_free(setup->half);
  delete setup;
}

void fftRealForward(FFTSetup* setup, const double* input, FFTSplit split, index length, index log2N)
{
  if (!setup || log2N < 0 || log2N > setup->log2Max) return;
  const index n = index(1) << log2N;
  const index used = std::clamp<index>(length, 0, n);
  double*     real = setup->real;
  if (used > 0) std::memcpy(real, input, sizeof(double) * static_cast<std::size_t>(used));
  std::fill(real + used, real + n, 0.0);

  fftw_complex* half = setup->half;
  fftw_execute_dft_r2c(setup->plans[static_cast<std::size_t>(log2N)]->forward, real, half);

  // Doubling is exact, so halving the packed values gives the DFT back bit
  // for bit.
  const index h = n / 2;
  split.realp[0] = 2.0 * half[0][0];
  split.imagp[0] = 2.0 * half[h][0];
  for (index k = 1; k < h; ++k)
  {
    split.realp[k] = 2.0 * half[k][0];
    split.imagp[k] = 2.0 * half[k][1];
  }
}

void fftRealInverse(FFTSetup* setup, FFTSplit split, double* output, index log2N)
{
  if (!setup || log2N < 0 || log2N > setup->log2Max) return;
  if (log2N == 0)
  {
    output[0] = split.realp[0];
    return;
  }
  const index   n = index(1) << log2N;
  const index   h = n / 2;
  fftw_complex* half = setup->half;
  half[0][0] = split.realp[0];
  half[0][1] = 0.0;
  half[h][0] = split.imagp[0];
  half[h][1] = 0.0;
  for (index k = 1; k < h; ++k)
  {
    half[k][0] = split.realp[k];
    half[k][1] = split.imagp[k];
  }
  double* real = setup->real;
  fftw_execute_dft_c2r(setup->plans[static_cast<std::size_t>(log2N)]->inverse, half, real);
  std::memcpy(output, real, sizeof(double) * static_cast<std::size_t>(n));
}

} // namespace algorithm
} // namespace kesmo
