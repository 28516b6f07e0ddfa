#include "algorithms/AffinityLaplacian.hpp"

#include <algorithm>
#include <cmath>

namespace kesmo {
namespace algorithm {

// How the entries are summed. The reference is the sparse selfadjoint
// product over the lower triangle of a column-major L: for each column j in
// turn it adds L(j, j) x[j] to y[j] after everything earlier columns added
// there, scatters y[i] += L(i, j) x[j] for the stored i > j in ascending
// order, and accumulates those same entries' dot product L(i, j) x[i] from
// 0 in row order, which it finally adds to y[j]. Output r therefore receives
//
//   y[r] = ((0 + sum_{j < r} L(r, j) x[j]) + L(r, r) x[r]) + (0 + sum_{i > r} L(i, r) x[i])
//
// with both sums taken in ascending index order, and nothing else: each
// output can be computed on its own. Row r of the lower triangle is column
// r above the diagonal when the matrix is symmetric, so a symmetric input
// is read down column r only.
//
// The entries are those that L = I - D (W D) gets from Eigen's sparse
// products and difference, with s = 1 / sqrt(degree):
//   L(i, j) = 0 - s[i] ((1 - d(i, j)) s[j])  for a joined pair i != j,
//   L(r, r) = 1 - s[r] ((1 - d(r, r)) s[r])  when the frame joins itself,
//           = 1 - 0                            when it does not.
// A pair that is not joined adds nothing: adding +0 instead would change no
// sum either, since a sum that starts at +0 is never -0.

namespace {

constexpr index kBitsPerWord = 64;

index wordsFor(index n) { return (n + kBitsPerWord - 1) / kBitsPerWord; }

inline int lowestBit(std::uint64_t word) { return __builtin_ctzll(word); }

// Whether two entries that mirror each other give the same affinity: both
// apart, or both joined at the same distance.
inline bool sameAffinity(double a, double b)
{
  const bool joinedA = a < AffinityLaplacian::kJoinBelow, joinedB = b < AffinityLaplacian::kJoinBelow;
  return joinedA == joinedB && (!joinedA || a == b);
}

} // namespace

double AffinityLaplacian::bytesFor(index frames)
{
  const double n = static_cast<double>(std::max<index>(frames, 0));
  return n * static_cast<double>(wordsFor(frames)) * sizeof(std::uint64_t) + 2.0 * n * sizeof(double);
}

AffinityLaplacian::AffinityLaplacian(Eigen::Ref<const Eigen::ArrayXXd> distances)
{
  if (distances.rows() != distances.cols()) return;
  const index n = distances.rows();
  mDistances = distances.data();
  mStride = distances.outerStride();
  mSize = n;
  mWords = wordsFor(n);

  // Symmetric in every joined pair, tile by tile so that both halves stay
  // in cache.
  constexpr index kTile = 64;
  for (index j0 = 0; j0 < n && mSymmetric; j0 += kTile)
    for (index i0 = 0; i0 <= j0 && mSymmetric; i0 += kTile)
    {
      const index j1 = std::min(j0 + kTile, n), i1 = std::min(i0 + kTile, n);
      for (index j = j0; j < j1; ++j)
        for (index i = i0; i < std::min(i1, j); ++i)
          if (!sameAffinity(distance(i, j), distance(j, i))) mSymmetric = false;
    }

  // Degrees: the sum of row r's stored entries in column order, as the
  // product W * ones adds them. In a symmetric matrix row r is column r.
  std::vector<double> degrees(static_cast<std::size_t>(n), 0.0);
  if (mSymmetric)
    for (index r = 0; r < n; ++r)
    {
      double sum = 0.0;
      for (index i = 0; i < n; ++i)
        if (joined(i, r)) sum += 1.0 - distance(i, r);
      degrees[static_cast<std::size_t>(r)] = sum;
    }
  else
    for (index j = 0; j < n; ++j)
      for (index r = 0; r < n; ++r)
        if (joined(r, j)) degrees[static_cast<std::size_t>(r)] += 1.0 - distance(r, j);

  mScale.resize(static_cast<std::size_t>(n));
  for (index r = 0; r < n; ++r) mScale[static_cast<std::size_t>(r)] = 1.0 / std::sqrt(degrees[static_cast<std::size_t>(r)]);
  degrees = {};

  // The pairs of the lower triangle, read as symmetric: bit i of column r
  // for row i > r is pair (i, r), for row i < r pair (r, i).
  mJoined.assign(static_cast<std::size_t>(n * mWords), 0);
  for (index r = 0; r < n; ++r)
  {
    std::uint64_t* bits = mJoined.data() + r * mWords;
    for (index i = 0; i < n; ++i)
    {
      if (i == r) continue;
      const bool pair = i > r || mSymmetric ? joined(i, r) : joined(r, i);
      if (pair) bits[i / kBitsPerWord] |= std::uint64_t{1} << (i % kBitsPerWord);
    }
  }
  for (const std::uint64_t word : mJoined) mJoinedPairs += __builtin_popcountll(word);

  mDiagonal.resize(static_cast<std::size_t>(n));
  for (index r = 0; r < n; ++r)
  {
    const double s = mScale[static_cast<std::size_t>(r)];
    mDiagonal[static_cast<std::size_t>(r)] = joined(r, r) ? 1.0 - s * ((1.0 - distance(r, r)) * s) : 1.0 - 0.0;
  }
}

void AffinityLaplacian::perform_op(const double* x, double* y) const { productRows(x, y, 0, mSize); }

void AffinityLaplacian::productRows(const double* x, double* y, index first, index last) const
{
  if (mSymmetric)
    productRowsOf<true>(x, y, first, last);
  else
    productRowsOf<false>(x, y, first, last);
}

template <bool Symmetric>
void AffinityLaplacian::productRowsOf(const double* x, double* y, index first, index last) const
{
  const double* s = mScale.data();
  for (index r = first; r < last; ++r)
  {
    const std::uint64_t* bits = mJoined.data() + r * mWords;
    const double*        column = mDistances + r * mStride;
    const double         sr = s[r];
    const index          diagonalWord = r / kBitsPerWord;
    const int            diagonalBit = static_cast<int>(r % kBitsPerWord);
    const std::uint64_t  before = (std::uint64_t{1} << diagonalBit) - 1;
    const std::uint64_t  after = ~((std::uint64_t{2} << diagonalBit) - 1);

    // Row r of the lower triangle: L(r, j) x[j], j ascending.
    double sum = 0.0;
    for (index w = 0; w <= diagonalWord; ++w)
    {
      std::uint64_t word = w < diagonalWord ? bits[w] : bits[w] & before;
      while (word)
      {
        const index  j = w * kBitsPerWord + lowestBit(word);
        const double d = Symmetric ? column[j] : distance(r, j);
        const double entry = 0.0 - sr * ((1.0 - d) * s[j]);
        sum += entry * x[j];
        word &= word - 1;
      }
    }
    sum += mDiagonal[static_cast<std::size_t>(r)] * x[r];

    // Column r below the diagonal: L(i, r) x[i], i ascending, from 0.
    double below = 0.0;
    for (index w = diagonalWord; w < mWords; ++w)
    {
      std::uint64_t word = w > diagonalWord ? bits[w] : bits[w] & after;
      while (word)
      {
        const index  i = w * kBitsPerWord + lowestBit(word);
        const double entry = 0.0 - s[i] * ((1.0 - column[i]) * sr);
        below += entry * x[i];
        word &= word - 1;
      }
    }
    y[r] = sum + below;
  }
}

} // namespace algorithm
} // namespace kesmo
