#include "algorithms/RTPGHI.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace kesmo {
namespace algorithm {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMagnitudeFloor = 2.220446049250313e-16; // 2^-52
constexpr double kLogFloor = -36.04365338911715;          // ln(2^-52)

// An unsigned integer whose order is the order of the doubles (NaN aside,
// which the queue never holds): negative values have every bit flipped,
// the others only the sign bit. -0 becomes +0 first, as the two compare
// equal.
inline std::uint64_t orderedKey(double value)
{
  value += 0.0;
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint64_t flip = (std::uint64_t{0} - (bits >> 63)) | (std::uint64_t{1} << 63);
  return bits ^ flip;
}

constexpr std::uint64_t kInfinityKey = 0xfff0000000000000; // orderedKey(+infinity); NaN lies above

inline int highestBit(std::uint64_t word) { return 63 - __builtin_clzll(word); }

// condition ? ifTrue : ifFalse without a branch.
inline double select(bool condition, double ifTrue, double ifFalse)
{
  std::uint64_t t, f;
  std::memcpy(&t, &ifTrue, sizeof t);
  std::memcpy(&f, &ifFalse, sizeof f);
  const std::uint64_t mask = std::uint64_t{0} - std::uint64_t{condition};
  const std::uint64_t bits = (t & mask) | (f & ~mask);
  double              result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

} // namespace

void RTPGHI::RankSet::init(std::size_t size)
{
  std::size_t words = 0, level = std::max<std::size_t>(size, 1);
  mLevels = 0;
  do {
    level = (level + 63) / 64;
    mLevelStart[mLevels++] = words;
    words += level;
  } while (level > 1);
  mWords.assign(words, 0);
}

void RTPGHI::RankSet::clear() { std::fill(mWords.begin(), mWords.end(), std::uint64_t{0}); }

inline void RTPGHI::RankSet::insertIf(std::size_t rank, bool condition)
{
  // Setting a bit that is already set changes nothing, so every level is
  // written.
  const std::uint64_t bit = condition;
  for (std::size_t level = 0; level < mLevels; ++level)
  {
    mWords[mLevelStart[level] + rank / 64] |= bit << (rank % 64);
    rank /= 64;
  }
}

inline void RTPGHI::RankSet::erase(std::size_t rank)
{
  // A level's bit goes once the word below it has become empty.
  std::uint64_t bit = 1;
  for (std::size_t level = 0; level < mLevels; ++level)
  {
    std::uint64_t& word = mWords[mLevelStart[level] + rank / 64];
    word &= ~(bit << (rank % 64));
    bit = word == 0;
    rank /= 64;
  }
}

inline index RTPGHI::RankSet::largest() const
{
  if (mWords.back() == 0) return -1;
  std::size_t rank = 0;
  for (std::size_t level = mLevels; level-- > 0;)
    rank = rank * 64 + static_cast<std::size_t>(highestBit(mWords[mLevelStart[level] + rank]));
  return static_cast<index>(rank);
}

void RTPGHI::init(index numBins)
{
  mNumBins = std::max<index>(numBins, 0);
  const auto n = static_cast<std::size_t>(mNumBins);
  mBinRamp.resize(n);
  mBinPosition.resize(n);
  for (std::size_t k = 0; k < n; ++k)
  {
    mBinRamp[k] = static_cast<double>(k);
    mBinPosition[k] = (k + 1 == n) ? 1.0 : mBinRamp[k] / static_cast<double>(mNumBins - 1);
  }
  mPrevMagnitude.assign(n, 0.0);
  mLogMagnitude1.assign(n, 0.0);
  mLogMagnitude2.assign(n, 0.0);
  mPrevPhase.assign(n, 0.0);
  mPrevTimeGradient.assign(n, 0.0);
  mLoudest1 = mLoudest2 = 0.0;

  // The zero frames sort to bin order.
  for (SortedFrame* frame : {&mSorted1, &mSorted2, &mSorted, &mSortSpare})
  {
    frame->keys.assign(n, orderedKey(0.0));
    frame->bins.resize(n);
    frame->rankOfBin.resize(n);
    for (std::size_t k = 0; k < n; ++k) frame->bins[k] = frame->rankOfBin[k] = static_cast<std::uint32_t>(k);
  }

  mLogMagnitude.assign(n, 0.0);
  mTimeGradient.assign(n, 0.0);
  mFreqGradient.assign(n, 0.0);
  mPhase.assign(n, 0.0);
  mToIntegrate.assign(n, 0);
  mDigitCounts.assign(4 * 256, 0);
  mQueue.init(n);
}

// Stable least-significant-digit radix sort of the entries begin .. end - 1
// of mSorted by bytes firstByte .. firstByte + 3 of their keys, one pass per
// byte; a pass whose byte is the same in every key would keep the order and
// is skipped. mSortSpare is the second buffer.
void RTPGHI::sortByFourBytes(std::size_t begin, std::size_t end, unsigned firstByte)
{
  std::uint32_t* const counts = mDigitCounts.data();
  std::fill(counts, counts + 4 * 256, 0u);
  const std::uint64_t* keys = mSorted.keys.data();
  for (std::size_t i = begin; i < end; ++i)
  {
    const std::uint64_t key = keys[i] >> (8 * firstByte);
    ++counts[key & 255];
    ++counts[256 + ((key >> 8) & 255)];
    ++counts[512 + ((key >> 16) & 255)];
    ++counts[768 + ((key >> 24) & 255)];
  }

  SortedFrame* from = &mSorted;
  SortedFrame* to = &mSortSpare;
  for (unsigned digit = 0; digit < 4; ++digit)
  {
    std::uint32_t* const next = counts + 256 * digit;
    const unsigned       shift = 8 * (firstByte + digit);
    if (next[(from->keys[begin] >> shift) & 255] == end - begin) continue;
    auto sum = static_cast<std::uint32_t>(begin);
    for (unsigned b = 0; b < 256; ++b)
    {
      const std::uint32_t c = next[b];
      next[b] = sum;
      sum += c;
    }
    const std::uint64_t* fromKeys = from->keys.data();
    const std::uint32_t* fromBins = from->bins.data();
    std::uint64_t*       toKeys = to->keys.data();
    std::uint32_t*       toBins = to->bins.data();
    for (std::size_t i = begin; i < end; ++i)
    {
      const std::uint64_t key = fromKeys[i];
      const std::uint32_t at = next[(key >> shift) & 255]++;
      toKeys[at] = key;
      toBins[at] = fromBins[i];
    }
    std::swap(from, to);
  }
  if (from != &mSorted)
  {
    std::copy(from->keys.begin() + begin, from->keys.begin() + end, mSorted.keys.begin() + begin);
    std::copy(from->bins.begin() + begin, from->bins.begin() + end, mSorted.bins.begin() + begin);
  }
}

// Sorts mSorted, filled in bin order, by (key, bin) and ranks every bin.
// The upper halves of the keys are radix-sorted first; keys sharing an
// upper half (equal values, or values within about a millionth of each
// other, which is rare) are then ordered by the lower half within their
// run, by insertion when the run is short and by radix passes otherwise,
// so the whole stays linear in n.
void RTPGHI::sortCurrentFrame()
{
  constexpr std::size_t kInsertionRun = 32;
  const auto            n = static_cast<std::size_t>(mNumBins);
  sortByFourBytes(0, n, 4);

  std::uint64_t* keys = mSorted.keys.data();
  std::uint32_t* bins = mSorted.bins.data();
  for (std::size_t begin = 0; begin < n;)
  {
    std::size_t end = begin + 1;
    while (end < n && (keys[end] >> 32) == (keys[begin] >> 32)) ++end;
    if (end - begin > kInsertionRun)
      sortByFourBytes(begin, end, 0);
    else
      for (std::size_t i = begin + 1; i < end; ++i)
      {
        // Strictly greater keys move up, so equal keys keep bin order.
        const std::uint64_t key = keys[i];
        const std::uint32_t bin = bins[i];
        std::size_t         j = i;
        for (; j > begin && keys[j - 1] > key; --j)
        {
          keys[j] = keys[j - 1];
          bins[j] = bins[j - 1];
        }
        keys[j] = key;
        bins[j] = bin;
      }
    begin = end;
  }
  for (std::size_t r = 0; r < n; ++r) mSorted.rankOfBin[bins[r]] = static_cast<std::uint32_t>(r);
}

void RTPGHI::processFrame(KesmoTensorView<const double, 1>         magnitudes,
                          KesmoTensorView<std::complex<double>, 1> output, index windowSize, index fftSize,
                          index hopSize, double tolerance)
{
  const index n = mNumBins;
  if (n == 0) return;

  const double L = static_cast<double>(windowSize);
  const double M = static_cast<double>(fftSize);
  const double a = static_cast<double>(hopSize);
  const double gamma = 0.25645 * (L * L);

  double* const       s = mLogMagnitude.data();
  const double* const s1 = mLogMagnitude1.data();
  const double* const s2 = mLogMagnitude2.data();
  double* const       T = mTimeGradient.data();
  double* const       W = mFreqGradient.data();
  double* const       phase = mPhase.data();
  char* const         toIntegrate = mToIntegrate.data();

  // Log-magnitudes of frame t, their largest value and their sort keys.
  const index given = std::min(n, magnitudes.size());
  double      loudestNow = -std::numeric_limits<double>::infinity();
  for (index k = 0; k < n; ++k)
  {
    const double m = k < given ? magnitudes(k) : 0.0;
    s[k] = m < kMagnitudeFloor ? kLogFloor : std::log(m);
    if (s[k] > loudestNow) loudestNow = s[k];
    mSorted.keys[static_cast<std::size_t>(k)] = orderedKey(s[k]);
    mSorted.bins[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(k);
  }
  sortCurrentFrame();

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

  // The largest of s2 and s1 were found when those frames arrived.
  double loudest = -std::numeric_limits<double>::infinity();
  if (mLoudest2 > loudest) loudest = mLoudest2;
  if (mLoudest1 > loudest) loudest = mLoudest1;
  const double abstol = loudest + std::log(tolerance);

  index count = 0;
  for (index k = 0; k < n; ++k)
  {
    toIntegrate[k] = s1[k] > abstol;
    count += toIntegrate[k];
  }

  for (index k = 0; k < n; ++k)
    phase[k] = ((2.0 * static_cast<double>(std::rand()) / 2147483647.0) - 1.0) * kPi + kPi;

  if (count > 0)
  {
    // Frame t - 2 entries: those of mSorted2 above abstol, below any NaN
    // (whose keys lie beyond that of +infinity), taken from the top down;
    // those of bins already integrated would be skipped when popped and
    // are passed over.
    const std::uint64_t* prevKeys = mSorted2.keys.data();
    const std::uint32_t* prevBins = mSorted2.bins.data();
    const std::uint64_t* curKeys = mSorted1.keys.data();
    const std::uint32_t* curBins = mSorted1.bins.data();
    const std::uint32_t* curRank = mSorted1.rankOfBin.data();
    const auto           size = static_cast<std::size_t>(n);
    const std::size_t    prevTop =
      static_cast<std::size_t>(std::upper_bound(prevKeys, prevKeys + size, kInfinityKey) - prevKeys);
    const std::size_t prevEnd =
      static_cast<std::size_t>(std::upper_bound(prevKeys, prevKeys + prevTop, orderedKey(abstol)) - prevKeys);
    std::size_t p = prevTop; // entries prevEnd .. p - 1 are still queued
    index       top = -1;    // the largest queued frame t - 1 rank, -1: none
    mQueue.clear();

    while (count > 0)
    {
      while (p > prevEnd && !toIntegrate[prevBins[p - 1]]) --p;
      // On equal values the frame t - 1 entry has the larger slot.
      if (p > prevEnd && (top < 0 || prevKeys[p - 1] > curKeys[top]))
      {
        const index k = prevBins[--p];
        phase[k] = mPrevPhase[k] + 0.5 * (mPrevTimeGradient[k] + T[k]);
        mQueue.insertIf(curRank[k], true);
        top = std::max<index>(top, curRank[k]);
        toIntegrate[k] = 0;
        --count;
      }
      else if (top >= 0)
      {
        // Bin k is integrated already, so a missing neighbour can stand in
        // as k itself: it is never integrated again.
        const index k = curBins[top];
        mQueue.erase(static_cast<std::size_t>(top));
        const index up = k + 1 < n ? k + 1 : k;
        const index down = k > 0 ? k - 1 : k;
        const bool  upNow = toIntegrate[up];
        const bool  downNow = toIntegrate[down];
        phase[up] = select(upNow, phase[k] + 0.5 * (W[k] + W[up]), phase[up]);
        phase[down] = select(downNow, phase[k] - 0.5 * (W[k] + W[down]), phase[down]);
        mQueue.insertIf(curRank[up], upNow);
        mQueue.insertIf(curRank[down], downNow);
        toIntegrate[up] = 0;
        toIntegrate[down] = 0;
        count -= index{upNow} + index{downNow};
        top = mQueue.largest();
      }
      else
        break; // the queue ran empty
    }
  }

  // Shift to the window's centre and attach the magnitudes of frame t - 1.
  const index  written = std::min(n, output.size());
  const double shift = 0.5 * kPi * (L - 1.0);
  for (index k = 0; k < written; ++k)
  {
    const double psi = phase[k] - shift * mBinPosition[k];
    output(k) = mPrevMagnitude[k] * std::complex<double>(std::cos(psi), std::sin(psi));
  }

  // s2 := s1, s1 := s; the old s2 storage becomes next call's scratch.
  std::swap(mLogMagnitude2, mLogMagnitude1);
  std::swap(mLogMagnitude1, mLogMagnitude);
  std::swap(mSorted2, mSorted1);
  std::swap(mSorted1, mSorted);
  mLoudest2 = mLoudest1;
  mLoudest1 = loudestNow;
  std::swap(mPrevPhase, mPhase);
  std::swap(mPrevTimeGradient, mTimeGradient);
  for (index k = 0; k < n; ++k) mPrevMagnitude[k] = k < given ? magnitudes(k) : 0.0;
}

} // namespace algorithm
} // namespace kesmo
