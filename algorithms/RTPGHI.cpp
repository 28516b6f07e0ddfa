#include "algorithms/RTPGHI.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kesmo {
namespace algorithm {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMagnitudeFloor = 2.220446049250313e-16; // 2^-52
constexpr double kLogFloor = -36.04365338911715;          // ln(2^-52)

} // namespace

void RTPGHI::init(index numBins)
{
  mNumBins = std::max<index>(numBins, 0);
  const auto n = static_cast<std::size_t>(mNumBins);
  mBinRamp.resize(n);
  for (std::size_t k = 0; k < n; ++k) mBinRamp[k] = static_cast<double>(k);
  mPrevMagnitude.assign(n, 0.0);
  mLogMagnitude1.assign(n, 0.0);
  mLogMagnitude2.assign(n, 0.0);
  mPrevPhase.assign(n, 0.0);
  mPrevTimeGradient.assign(n, 0.0);

  mLogMagnitude.assign(n, 0.0);
  mTimeGradient.assign(n, 0.0);
  mFreqGradient.assign(n, 0.0);
  mPhase.assign(n, 0.0);
  mToIntegrate.assign(n, 0);
  mHeap.assign(2 * n, HeapEntry{0.0, 0});
  mHeapSize = 0;
}

void RTPGHI::heapPush(double value, index slot)
{
  mHeap[static_cast<std::size_t>(mHeapSize)] = HeapEntry{value, slot};
  ++mHeapSize;
  std::push_heap(mHeap.begin(), mHeap.begin() + mHeapSize);
}

void RTPGHI::processFrame(KesmoTensorView<const double, 1> magnitudes,
                          KesmoTensorView<std::complex<double>, 1> output, index windowSize,
                          index fftSize, index hopSize, double tolerance)
{
  const index n = mNumBins;
  if (n == 0) return;

  const double L = static_cast<double>(windowSize);
  const double M = static_cast<double>(fftSize);
  const double a = static_cast<double>(hopSize);
  const double gamma = 0.25645 * (L * L);

  std::vector<double>& s = mLogMagnitude;
  std::vector<double>& s1 = mLogMagnitude1;
  std::vector<double>& s2 = mLogMagnitude2;
  std::vector<double>& T = mTimeGradient;
  std::vector<double>& W = mFreqGradient;
  std::vector<double>& phase = mPhase;

  const index given = std::min(n, magnitudes.size());
  for (index k = 0; k < n; ++k)
  {
    const double m = k < given ? magnitudes(k) : 0.0;
    s[k] = m < kMagnitudeFloor ? kLogFloor : std::log(m);
  }

  // Time gradient of frame t - 1 (centred difference of s1 across bins).
  for (index k = 0; k < n; ++k)
  {
    const double d = (k >= 1 && k <= n - 2) ? (0.5 * (s1[k + 1] - s1[k - 1]) * a * M) / gamma : 0.0;
    T[k] = 2.0 * kPi * a * mBinRamp[k] / M + d;
  }

  // Frequency gradient of frame t - 1 (centred difference of s across frames).
  // M a is an exact integer product in double for any realistic size.
  const double freqScale = -gamma / (M * a);
  for (index k = 0; k < n; ++k) W[k] = 0.5 * (s[k] - s2[k]) * freqScale;

  double loudest = -std::numeric_limits<double>::infinity();
  for (index k = 0; k < n; ++k)
  {
    if (s2[k] > loudest) loudest = s2[k];
    if (s1[k] > loudest) loudest = s1[k];
  }
  const double abstol = loudest + std::log(tolerance);

  index count = 0;
  for (index k = 0; k < n; ++k)
  {
    mToIntegrate[k] = s1[k] > abstol;
    count += mToIntegrate[k];
  }

  for (index k = 0; k < n; ++k)
    phase[k] = ((2.0 * static_cast<double>(std::rand()) / 2147483647.0) - 1.0) * kPi + kPi;

  // Slot k < n: bin k of frame t - 2; slot n + k: bin k of frame t - 1.
  mHeapSize = 0;
  for (index k = 0; k < n; ++k)
    if (s2[k] > abstol) heapPush(s2[k], k);

  if (count > 0)
  {
    while (mHeapSize > 0)
    {
      std::pop_heap(mHeap.begin(), mHeap.begin() + mHeapSize);
      --mHeapSize;
      const index slot = mHeap[static_cast<std::size_t>(mHeapSize)].second;

      if (slot < n)
      {
        const index k = slot;
        if (!mToIntegrate[k]) continue;
        phase[k] = mPrevPhase[k] + 0.5 * (mPrevTimeGradient[k] + T[k]);
        heapPush(s1[k], n + k);
        mToIntegrate[k] = 0;
        if (--count == 0) break;
      }
      else
      {
        const index k = slot - n;
        if (k < n - 1 && mToIntegrate[k + 1])
        {
          phase[k + 1] = phase[k] + 0.5 * (W[k] + W[k + 1]);
          heapPush(s1[k + 1], n + k + 1);
          mToIntegrate[k + 1] = 0;
          --count;
        }
        if (k > 0 && mToIntegrate[k - 1])
        {
          phase[k - 1] = phase[k] - 0.5 * (W[k] + W[k - 1]);
          heapPush(s1[k - 1], n + k - 1);
          mToIntegrate[k - 1] = 0;
          --count;
        }
        if (count == 0) break;
      }
    }
  }

  // Shift to the window's centre and attach the magnitudes of frame t - 1.
  const index  written = std::min(n, output.size());
  const double shift = 0.5 * kPi * (L - 1.0);
  for (index k = 0; k < written; ++k)
  {
    const double u = (k == n - 1) ? 1.0 : mBinRamp[k] / static_cast<double>(n - 1);
    const double psi = phase[k] - shift * u;
    output(k) = mPrevMagnitude[k] * std::complex<double>(std::cos(psi), std::sin(psi));
  }

  // s2 := s1, s1 := s; the old s2 storage becomes next call's scratch.
  std::swap(s2, s1);
  std::swap(s1, s);
  std::swap(mPrevPhase, phase);
  std::swap(mPrevTimeGradient, T);
  for (index k = 0; k < n; ++k) mPrevMagnitude[k] = k < given ? magnitudes(k) : 0.0;
}

} // namespace algorithm
} // namespace kesmo
