// The Laplacian read straight from the distances against the materialised
// one (triplets -> sparse W -> I - D (W D) -> the solver's sparse operator),
// bit for bit: products, eigenpairs, automatic counts and labels.

#include "algorithms/AffinityLaplacian.hpp"
#include "algorithms/SpectralClustering.hpp"
#include "algorithms/SpectralEmbedding.hpp"
#include "algorithms/SuvastaUtils.hpp"
#include "bench/LongSources.hpp"
#include "support/CoutCapture.hpp"
#include "support/ReferenceSpectralClustering.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

using kesmo::algorithm::AffinityLaplacian;
using kesmo::algorithm::clusterCountFromGaps;
using kesmo::algorithm::SpectralEmbedding;
using kesmo::algorithm::SuvastaUtils;
using kesmo::test::CoutCapture;
using Index = kesmo::index;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool sameBits(const double* a, const double* b, Index n)
{
  // Comparing bytes tells 0.0 from -0.0 and lets a NaN match a NaN of the same bits, neither of
  // which == would do. The test for n == 0 comes first since an empty matrix may hand over a null
  // pointer, which memcmp must not be given even for zero bytes.
  return n == 0 || std::memcmp(a, b, static_cast<std::size_t>(n) * sizeof(double)) == 0;
}

std::vector<Index> labelsOf(const kesmo::KesmoTensor<Index, 1>& t) { return {t.data(), t.data() + t.size()}; }

bool sameBits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b)
{
  // The shapes go first: a 2 x 3 and a 3 x 2 matrix can hold the same six doubles, and a smaller b
  // would be read past its end.
  return a.rows() == b.rows() && a.cols() == b.cols() && sameBits(a.data(), b.data(), a.size());
}

struct Shape
{
  const char* what;
  int         n;
  double      joined; // fraction of pairs closer than 0.25
  bool        symmetric;
  int         specials; // 1: NaN, signed zeros, 0.25 itself, negative and infinite distances, frames apart
                        // from themselves or from all; 2: also one of minus infinity (an infinite affinity)
  bool runs;            // joins in stretches of neighbouring frames, as in speech
};

// Distances of the given shape; the diagonal is 0 unless specials are on.
Eigen::ArrayXXd distances(const Shape& shape, unsigned seed)
{
  std::mt19937                           engine(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int                              n = shape.n;
  Eigen::ArrayXXd                        d(n, n);
  // Gives the distance of an ordered pair: joined pairs fall in [0, 0.25), the others in [0.25,
  // 1). With runs on, a second number is drawn and the chance of joining swings with i - j between
  // 0 and twice the joined fraction: for 0.15 it is 0.3 at i = j and nears 0 where the cosine
  // nears -1. The factor 1 + j % 7 changes the length of the swing from column to column, about
  // 126 frames at j = 0 and 18 at j = 6.
  auto                                   draw = [&](int i, int j) {
    bool join = unit(engine) < shape.joined;
    if (shape.runs) join = unit(engine) < shape.joined * 2.0 * (0.5 + 0.5 * std::cos(0.05 * (i - j) * (1 + j % 7)));
    return join ? 0.25 * unit(engine) : 0.25 + 0.75 * unit(engine);
  };
  for (int j = 0; j < n; ++j)
    for (int i = 0; i <= j; ++i)
    {
      d(i, j) = i == j ? 0.0 : draw(i, j);
      // An asymmetric shape gives the mirrored entry a draw of its own, also where i == j, so the
      // 0 just stored on the diagonal is replaced there.
      d(j, i) = shape.symmetric ? d(i, j) : draw(j, i);
    }
  // The fixed writes below reach row and column 3, so the shapes of one and two frames must be
  // left out.
  if (shape.specials > 0 && n > 4)
  {
    const double odd[] = {kNaN, -0.0, 0.0, 0.25, std::nextafter(0.25, 0.0), -0.5, -kInf, kInf, 1e-300, 0.2499};
    // The ten values go round in turn at random places. A place may be hit twice, and then the
    // later value stays.
    for (int t = 0; t < 3 * n; ++t)
    {
      // Both indices are drawn before the skip below, so leaving out minus infinity does not shift
      // the random numbers of later writes. With specials at 2 it is written at t = 6 alone, as
      // 16, 26 and so on are past 10; with specials at 1 it is not written at all.
      const int    i = static_cast<int>(unit(engine) * n), j = static_cast<int>(unit(engine) * n);
      const double v = odd[t % 10];
      if (v == -kInf && (shape.specials < 2 || t > 10)) continue; // one infinite affinity is enough
      d(i, j) = v;
      if (shape.symmetric) d(j, i) = v;
    }
    // The writes from here on come after the random ones, which could otherwise undo them.
    d(1, 1) = 0.3; // not joined to itself
    d(2, 2) = 0.1;
    // A frame joined to nothing at all: degree 0.
    for (int i = 0; i < n; ++i) d(3, i) = d(i, 3) = 0.9;
  }
  return d;
}

std::vector<Shape> shapes()
{
  // The sizes fall on both sides of multiples of 64: 63, 64 and 65, then 129 = 2 x 64 + 1 and 257
  // = 4 x 64 + 1. The joined fraction runs from none to all.
  return {{"one frame", 1, 1.0, true, 0, false},
          {"two frames", 2, 0.5, true, 0, false},
          {"63 frames, a tenth joined", 63, 0.1, true, 0, false},
          {"64 frames, all joined", 64, 1.0, true, 0, false},
          {"65 frames, none joined", 65, 0.0, true, 0, false},
          {"130 frames, half joined", 130, 0.5, true, 0, false},
          {"200 frames in stretches", 200, 0.2, true, 0, false},
          {"300 frames, nearly all joined", 300, 0.97, true, 0, false},
          {"129 frames with odd values", 129, 0.3, true, 2, false},
          {"100 frames, not symmetric", 100, 0.3, false, 0, false},
          {"150 frames, not symmetric, odd values", 150, 0.5, false, 2, false},
          {"90 frames, finite odd values", 90, 0.4, true, 1, false},
          {"257 frames in stretches, not symmetric", 257, 0.2, false, 0, true}};
}

std::vector<Eigen::VectorXd> probes(Index n)
{
  // The fixed seed gives the same vectors for the same n, so every cap is tried on equal input.
  std::mt19937                     engine(5);
  std::normal_distribution<double> normal;
  Eigen::VectorXd                  random(n), odd(n), ones = Eigen::VectorXd::Ones(n);
  for (Index i = 0; i < n; ++i)
  {
    random(i) = normal(engine);
    // Signed zeros, a subnormal (1e-310), an infinity and a value near the top of the range, taken
    // in turn. The infinity is the fifth, so the shapes of one and two frames meet only the zeros.
    const double special[] = {0.0, -0.0, 1e-310, -3.5, kInf, 2.0, 1e300};
    odd(i) = special[i % 7];
  }
  return {random, odd, ones};
}

} // namespace

// Multiplies the same vectors by the reference sparse product and by the Laplacian at three caps.
// The cap may change what is held in memory but no bit of the product, so one reference per shape
// serves all three.
TEST(AffinityLaplacian, ProductMatchesTheSparseSelfadjointProductBitForBit)
{
  unsigned seed = 1;
  for (const Shape& shape : shapes())
  {
    const Eigen::ArrayXXd                    d = distances(shape, seed++);
    const kesmo::test::ReferenceSparse       l = kesmo::test::referenceLaplacian(kesmo::test::referenceAffinity(d));
    const kesmo::test::CountingSparseProduct reference(l, nullptr);
    const Index                              n = shape.n;
    // Every column recomputed from the distances, the default, every column kept that may be.
    for (double cap : {0.0, AffinityLaplacian::kKeptBytesPerFramePair, 1e9})
    {
      const AffinityLaplacian laplacian(d, nullptr, cap);
      const std::string       what = std::string(shape.what) + ", cap " + std::to_string(cap);
      ASSERT_EQ(laplacian.rows(), n);
      EXPECT_EQ(laplacian.symmetric(), shape.symmetric) << what;
      if (cap == 0.0)
      {
        EXPECT_EQ(laplacian.keptPairs(), 0) << what;
      }
      // Counted beforehand as it keeps them.
      const auto count = AffinityLaplacian::countPairs(d, nullptr, cap);
      // countPairs is asked without a Laplacian at hand and must reach the totals of the one built
      // from the same arguments.
      EXPECT_EQ(count.joined, laplacian.joinedPairs()) << what;
      EXPECT_EQ(count.kept, laplacian.keptPairs()) << what;
      for (const Eigen::VectorXd& x : probes(n))
      {
        // The output starts at 7.0 so that an element perform_op leaves unwritten shows as a
        // difference; a zero could pass for a right result.
        Eigen::VectorXd expected(n), actual = Eigen::VectorXd::Constant(n, 7.0);
        reference.perform_op(x.data(), expected.data());
        laplacian.perform_op(x.data(), actual.data());
        EXPECT_TRUE(sameBits(expected.data(), actual.data(), n)) << what;

        // Any range of outputs alone gives the same elements.
        Eigen::VectorXd pieces = Eigen::VectorXd::Constant(n, 7.0);
        // The end of a range is exclusive and the last range is cut to n: 130 frames are asked for
        // as 0 to 37, 37 to 74, 74 to 111 and 111 to 130.
        for (Index first = 0; first < n; first += 37)
          laplacian.productRows(x.data(), pieces.data(), first, std::min<Index>(n, first + 37));
        EXPECT_TRUE(sameBits(expected.data(), pieces.data(), n)) << what;
      }
    }
  }
}

// Checks the rule of selection first on bare lists of pair counts, then on a Laplacian built from
// distances.
TEST(AffinityLaplacian, KeepsTheSparsestColumnsWithinTheCap)
{
  struct Case
  {
    // Joined pairs in each column; the length of the list is N, the number of frames.
    std::vector<Index> columnPairs;
    // Bytes allowed per frame pair, so the whole budget is cap x N x N: with four columns 1.0
    // gives 16 bytes and 2.25 gives 36.
    double             cap;
    Index              kept;
  };
  // 12 bytes a kept pair; a column of c pairs out of N is kept only while 12 c < 8 N.
  const Case cases[] = {{{0, 1, 2, 3}, 100.0, 3}, // the column of 3 takes 36 bytes, its distances 32
                        {{3, 2, 1, 0}, 1.0, 1},   // 16 bytes: the columns of 0 and 1 pairs
                        {{3, 2, 1, 0}, 2.25, 3},  // 36 bytes: 0, 1, 2
                        {{2, 2, 2, 2}, 100.0, 8}, // 12 x 2 < 8 x 4
                        {{3, 3, 3, 3}, 100.0, 0}, // 12 x 3 = 8 x 4: read from the distances
                        {{5, 0, 9, 1, 2, 0}, 1.0, 3}, {{}, 2.0, 0}};
  // In the case of six columns the budget is 36 bytes and a column qualifies with fewer than 4
  // pairs. Those of 5 and 9 drop out, and those of 0, 0, 1 and 2 pairs take exactly 36 bytes, so a
  // budget used up to the last byte is still within the cap.
  for (const Case& c : cases) EXPECT_EQ(AffinityLaplacian::keptPairsFor(c.columnPairs, c.cap), c.kept);

  // The Laplacian keeps what keptPairsFor counts, and says what it holds.
  Eigen::ArrayXXd d = Eigen::ArrayXXd::Constant(70, 70, 0.5);
  d.matrix().diagonal().setZero();
  // Keeping one of these columns would take 12 x 49 = 588 bytes, more than the 8 x 70 = 560 of its
  // distances.
  d.block(0, 0, 50, 50) = 0.1; // 50 columns of 49 pairs: too many to keep
  // Two joined frames count once in each of their columns, so this line and the next add 4 to the
  // 50 x 49 pairs.
  d(53, 60) = d(60, 53) = 0.1;
  d(0, 69) = d(69, 0) = 0.2;
  // The distance of a frame to itself is no pair: moving it past 0.25 changes neither count below.
  d(9, 9) = 0.7;
  const AffinityLaplacian laplacian(d);
  EXPECT_TRUE(laplacian.symmetric());
  EXPECT_EQ(laplacian.joinedPairs(), 50 * 49 + 4);
  EXPECT_EQ(laplacian.keptPairs(), 3); // 53, 60 and 69 (column 0 has 50)
  EXPECT_EQ(laplacian.bytes(), AffinityLaplacian::bytesFor(70, 3));

  Eigen::ArrayXXd lopsided = d;
  lopsided(5, 66) = 0.1; // asymmetric: only the lower triangle counts
  EXPECT_FALSE(AffinityLaplacian(lopsided).symmetric());
  EXPECT_EQ(AffinityLaplacian(lopsided).joinedPairs(), 50 * 49 + 4);
  // With the mirrored entry set the matrix is symmetric again and the new pair counts in both
  // columns, hence 6 where there were 4.
  lopsided(66, 5) = 0.1;
  EXPECT_EQ(AffinityLaplacian(lopsided).joinedPairs(), 50 * 49 + 6);

  // Distances that are not square give a Laplacian of no rows, not one cut to the smaller side.
  const AffinityLaplacian notSquare(Eigen::ArrayXXd::Zero(3, 4));
  EXPECT_EQ(notSquare.rows(), 0);
}

// Trains one embedding on the materialised Laplacian and one on the Laplacian read from the
// distances. Failures are compared as well: both must report the expected message, and what the
// two embeddings hold afterwards must still agree.
TEST(AffinityLaplacian, EmbeddingMatchesTheMaterialisedLaplacianBitForBit)
{
  struct Case
  {
    Shape       shape;
    Index       k;
    std::string error; // empty: succeeds
  };
  const std::string nanError = "TridiagEigen: eigen decomposition failed";
  const Case        cases[] = {{{"tenth joined", 120, 0.1, true, 0, false}, 10, ""},
                               {{"stretches", 260, 0.15, true, 0, true}, 50, ""},
                               {{"stretches, not symmetric", 180, 0.15, false, 0, true}, 10, ""},
                               {{"nearly all joined", 150, 0.95, true, 0, false}, 5, ""},
                               {{"finite odd values", 140, 0.3, true, 1, false}, 4, ""},
                               {{"an infinite affinity", 140, 0.3, true, 2, false}, 4, nanError},
                               {{"too small", 22, 0.3, true, 0, false}, 10, kesmo::test::kNcvError},
                               {{"too small for nev", 40, 0.3, true, 0, false}, 50, kesmo::test::kNevError}};
  unsigned          seed = 40;
  for (const Case& c : cases)
  {
    const Eigen::ArrayXXd d = distances(c.shape, seed++);
    SpectralEmbedding     expected, actual;
    const auto before = kesmo::test::referenceEmbedding(kesmo::test::referenceAffinity(d), c.k, expected);
    // An odd k runs with nothing kept and an even one with every column that qualifies, so the
    // solver is fed both ways; k = 5 is the one odd case.
    const auto after = actual.train(AffinityLaplacian(d, nullptr, c.k % 2 ? 0.0 : 1e9), c.k);
    EXPECT_EQ(before.message(), c.error) << c.shape.what;
    EXPECT_EQ(after.message(), c.error) << c.shape.what;
    if (c.error.empty())
    {
      EXPECT_EQ(actual.mEigenvalues.size(), c.k + 1) << c.shape.what;
    }
    EXPECT_TRUE(sameBits(expected.mEigenvalues, actual.mEigenvalues)) << c.shape.what;
    EXPECT_TRUE(sameBits(expected.mEmbedding, actual.mEmbedding)) << c.shape.what;
    if (before.ok())
    {
      EXPECT_EQ(clusterCountFromGaps(expected.mEigenvalues, c.k), clusterCountFromGaps(actual.mEigenvalues, c.k));
    }
  }
}

namespace {

// Labels, failure text and eigenvalue-gap count of the clustering before and
// after, both from the same rand() state.
void expectSameClustering(const Eigen::ArrayXXd& d, Index nClusters, unsigned seed, const std::string& what,
                          const std::string& error)
{
  CoutCapture quiet;
  // k-means draws from rand(), so the state is set again before each run; otherwise the labels
  // could differ though the embeddings agree.
  std::srand(seed);
  SuvastaUtils before;
  const auto   expected = kesmo::test::referenceSpectralClustering(d, nClusters, before);
  // The number that follows the reference run marks where it left the generator. The second run
  // must leave it at the same place.
  const int    next = std::rand();
  std::srand(seed);
  SuvastaUtils after;
  const auto   actual = after.spectralClustering(d, nClusters);
  EXPECT_EQ(std::rand(), next) << what << ": k-means drew a different number of times";
  EXPECT_EQ(expected.labels.result.message(), error) << what;
  EXPECT_EQ(actual.result.message(), error) << what;
  EXPECT_EQ(actual.ok(), error.empty()) << what;
  EXPECT_EQ(labelsOf(expected.labels.labels), labelsOf(actual.labels)) << what;
  // Below 1 the number of clusters is chosen from the eigenvalue gaps. Labels alone would not show
  // that choice plainly, so the embedding is trained again, with 50 or the number of frames if
  // smaller, and its count compared.
  if (nClusters < 1 && expected.labels.ok())
  {
    SpectralEmbedding embedding;
    ASSERT_TRUE(embedding.train(AffinityLaplacian(d), std::min<Index>(d.rows(), 50)).ok());
    EXPECT_EQ(clusterCountFromGaps(embedding.mEigenvalues, 50), expected.clusters) << what;
  }
}

} // namespace

TEST(AffinityLaplacian, ClusteringMatchesTheStraightforwardOneBitForBit)
{
  struct Case
  {
    Shape       shape;
    Index       nClusters;
    std::string error; // empty: succeeds
  };
  using kesmo::test::kNcvError;
  using kesmo::test::kNevError;
  // The frame counts mark where training starts to fail: with an automatic count 103 frames
  // succeed, 102 end in kNcvError and 50 in kNevError.
  const Case cases[] = {
    {{"speech-like stretches", 400, 0.15, true, 0, true}, 0, ""},
    {{"speech-like stretches", 400, 0.15, true, 0, true}, 10, ""},
    {{"half joined", 150, 0.5, true, 0, false}, 3, ""},
    {{"nearly all joined", 130, 0.98, true, 0, false}, 0, ""},
    {{"not symmetric", 160, 0.2, false, 0, true}, 6, ""},
    {{"finite odd values", 140, 0.3, true, 1, false}, 0, ""},
    {{"103 frames, automatic", 103, 0.2, true, 0, false}, 0, ""},
    {{"102 frames, automatic", 102, 0.2, true, 0, false}, 0, kNcvError},
    {{"50 frames, automatic", 50, 0.2, true, 0, false}, 0, kNevError},
    {{"22 frames, ten clusters", 22, 0.2, true, 0, false}, 10, kNcvError},
    {{"one cluster", 12, 0.5, true, 0, false}, 1, ""},
    {{"one frame", 1, 1.0, true, 0, false}, 1, kNevError},
    {{"an infinite affinity", 140, 0.3, true, 2, false}, 0, "TridiagEigen: eigen decomposition failed"}};
  unsigned seed = 70;
  // The seed moves on in the inner loop, so the two rand() seeds of a case also get different
  // distances of the same shape.
  for (const Case& c : cases)
    for (unsigned draw : {1u, 2u})
      expectSameClustering(distances(c.shape, seed++), c.nClusters, draw, c.shape.what, c.error);
}

// Repeats the comparison on distances computed from recorded speech, where the joins follow the
// sound and not a random draw.
TEST(AffinityLaplacian, ClusteringOfTheRecordingMatchesBitForBit)
{
  const auto sound = kesmo::bench::readWavChannel0(kesmo::bench::kSpeech);
  ASSERT_FALSE(sound.samples.empty()) << kesmo::bench::kSpeech;
  const Eigen::MatrixXd d = kesmo::bench::speechDistances(sound.samples, sound.sampleRate);
  // Well above the 103 frames with which an automatic count succeeds in the test before, as the
  // runs below are all expected to end without an error.
  ASSERT_GT(d.rows(), 300);
  EXPECT_TRUE(AffinityLaplacian(d.array()).symmetric());
  for (Index nClusters : {0, 10, 2})
    for (unsigned seed : {3u, 4u}) expectSameClustering(d.array(), nClusters, seed, "recording", "");
}
