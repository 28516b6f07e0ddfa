// The Laplacian built and multiplied on helper threads gives the same bits
// as the materialised one on a single thread, whatever the number of
// helpers; and so does the whole clustering.

#include "algorithms/AffinityLaplacian.hpp"
#include "algorithms/HelperThreads.hpp"
#include "algorithms/SpectralEmbedding.hpp"
#include "algorithms/SuvastaUtils.hpp"
#include "support/CoutCapture.hpp"
#include "support/ReferenceSpectralClustering.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using kesmo::algorithm::AffinityLaplacian;
using kesmo::algorithm::HelperThreads;
using kesmo::algorithm::SpectralEmbedding;
using kesmo::algorithm::SuvastaUtils;
using Index = kesmo::index;

namespace {

// Frames in stretches that join their neighbours, a few groups of frames
// alike to one another (dense columns), optionally not symmetric.
Eigen::ArrayXXd distances(int n, bool symmetric, unsigned seed)
{
  std::mt19937                           engine(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Eigen::ArrayXXd                        d(n, n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i <= j; ++i)
    {
      // Frames join within a band that reaches 5 to 9 frames from the diagonal, depending on the
      // larger index j. Two frames whose numbers are both multiples of 9 may join however far
      // apart they are: among 2100 frames that is a group of 234, whose columns are far denser
      // than those of the band.
      const bool near = std::abs(i - j) < 6 + (j % 5) || (i % 9 == 0 && j % 9 == 0);
      // A near pair is joined nine times in ten. For any other pair && stops before its draw, so
      // it uses one random number instead of two and lands in [0.25, 1.25).
      const auto draw = [&] { return near && unit(engine) < 0.9 ? 0.25 * unit(engine) : 0.25 + unit(engine); };
      d(i, j) = i == j ? 0.0 : draw();
      // The diagonal gets no second draw even in an asymmetric matrix, so it stays 0.
      d(j, i) = symmetric || i == j ? d(i, j) : draw();
    }
  return d;
}

bool sameBits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b)
{
  // Shapes and the empty case are settled before memcmp, which needs equal lengths and valid
  // pointers.
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         (a.size() == 0 ||
          std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(double)) == 0);
}

} // namespace

// One reference product, made without helpers, is the measure for 1, 2, 5 and 15 helpers at two
// caps. However the work is split, no floating-point sum may be taken in another order, since that
// could change its last bits.
TEST(AffinityLaplacianOnHelpers, ProductIsTheSameBitsForEveryHelperCount)
{
  for (const bool symmetric : {true, false})
  {
    const int                                n = symmetric ? 2100 : 900;
    const Eigen::ArrayXXd                    d = distances(n, symmetric, 3);
    const kesmo::test::ReferenceSparse       l = kesmo::test::referenceLaplacian(kesmo::test::referenceAffinity(d));
    const kesmo::test::CountingSparseProduct reference(l, nullptr);
    // The same x goes to the reference and to every run, so its random values need no seed.
    const Eigen::VectorXd                    x = Eigen::VectorXd::Random(n);
    Eigen::VectorXd                          expected(n);
    reference.perform_op(x.data(), expected.data());
    for (const Index count : {1, 2, 5, 15})
    {
      // Declared before the Laplacians that are given its address, so it outlives them.
      HelperThreads helpers(count);
      // The default cap, and none: every column from the distances.
      for (const double cap : {AffinityLaplacian::kKeptBytesPerFramePair, 0.0})
      {
        const AffinityLaplacian laplacian(d, &helpers, cap);
        EXPECT_EQ(laplacian.symmetric(), symmetric);
        // Repeated on the same Laplacian and helpers, as a dependence on timing may show in one
        // product and not in the next.
        for (int repeat = 0; repeat < 3; ++repeat)
        {
          Eigen::VectorXd actual = Eigen::VectorXd::Zero(n);
          laplacian.perform_op(x.data(), actual.data());
          EXPECT_TRUE(sameBits(expected, actual))
            << count << " helpers, cap " << cap << ", symmetric " << symmetric;
        }
      }
    }
  }
}

// Compares three clusterings started from the same rand() state: the reference, one that is given
// no helpers and one that is given a set of four.
TEST(AffinityLaplacianOnHelpers, ClusteringIsTheSameBitsAsTheStraightforwardOne)
{
  kesmo::test::CoutCapture quiet;
  const Eigen::ArrayXXd    d = distances(1100, true, 5); // enough frames for a set of helpers of its own
  for (const Index nClusters : {0, 10})
  {
    std::srand(9);
    SuvastaUtils before;
    const auto   expected = kesmo::test::referenceSpectralClustering(d, nClusters, before);
    ASSERT_TRUE(expected.labels.ok()) << expected.labels.result.message();

    std::srand(9);
    SuvastaUtils own;
    const auto   onItsHelpers = own.spectralClustering(d, nClusters);

    std::srand(9);
    SuvastaUtils  shared;
    HelperThreads helpers(4);
    const auto    onSharedHelpers = shared.spectralClustering(d, nClusters, &helpers);

    for (const auto* actual : {&onItsHelpers, &onSharedHelpers})
    {
      ASSERT_TRUE(actual->ok()) << actual->result.message();
      const std::vector<Index> labels(actual->labels.data(), actual->labels.data() + actual->labels.size());
      const std::vector<Index> wanted(expected.labels.labels.data(),
                                      expected.labels.labels.data() + expected.labels.labels.size());
      EXPECT_EQ(labels, wanted) << nClusters;
    }

    SpectralEmbedding embedding;
    // An automatic count trains with 50, so the embedding has the same size as the one the
    // reference kept.
    ASSERT_TRUE(embedding.train(AffinityLaplacian(d, &helpers), nClusters >= 1 ? nClusters : 50).ok());
    EXPECT_TRUE(sameBits(embedding.mEigenvalues, expected.embedding.mEigenvalues));
    EXPECT_TRUE(sameBits(embedding.mEmbedding, expected.embedding.mEmbedding));
  }
}
