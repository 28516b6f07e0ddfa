/*
 * Checks which matrix sizes and dimension counts SpectralEmbedding::train accepts, and whether its
 * eigenvalues and eigenvectors belong to the normalised Laplacian of the affinity matrix. The
 * tests build small dense graphs, pass them on as sparse matrices and compare the result with
 * Eigen's dense solver run on a Laplacian computed here.
 */
#include "algorithms/SpectralEmbedding.hpp"

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <string>

using kesmo::algorithm::SpectralEmbedding;
using SparseMatrix = SpectralEmbedding::SparseMatrix;

namespace {

const std::string kNevError = "nev must satisfy 1 <= nev <= n - 1, n is the size of matrix";
const std::string kNcvError = "ncv must satisfy nev < ncv <= n, n is the size of matrix";

// Block-diagonal affinity: each block a clique of ones (self-loops included).
Eigen::MatrixXd cliques(std::initializer_list<int> sizes)
{
  // Sizes 6, 9 and 12 give a 27 x 27 matrix whose blocks start at 0, 6 and 15; everything between
  // the blocks stays 0.
  int n = 0;
  for (int s : sizes) n += s;
  Eigen::MatrixXd w = Eigen::MatrixXd::Zero(n, n);
  int             at = 0;
  for (int s : sizes)
  {
    w.block(at, at, s, s).setOnes();
    at += s;
  }
  return w;
}

// Computes I - D^-1/2 W D^-1/2, where D holds the row sums. Each row sum must be positive, or the
// inverse root is not finite; the ones on the diagonals of the test graphs ensure that.
Eigen::MatrixXd laplacian(const Eigen::MatrixXd& w)
{
  const Eigen::VectorXd d = w.rowwise().sum().cwiseSqrt().cwiseInverse();
  return Eigen::MatrixXd::Identity(w.rows(), w.cols()) - d.asDiagonal() * w * d.asDiagonal();
}

} // namespace

TEST(SpectralEmbedding, SolverSizeLimitsBecomeErrors)
{
  // For n = 10, k = 3 gives nev 4 and ncv 9, which fits, while k = 4 gives nev 5 and ncv 11, which
  // does not. With k = 9 both limits are broken and the nev message is the one expected.
  struct Case
  {
    int         n;
    long        k;
    std::string error; // empty: accepted
  };
  // nev = k + 1 in 1 ... n - 1; ncv = max(2 nev + 1, round(sqrt(n))) in nev + 1 ... n.
  const Case cases[] = {{10, 3, ""},         {10, 4, kNcvError},   {10, 9, kNevError}, {10, 1000, kNevError},
                        {10, -1, kNevError}, {10, -50, kNevError}, {1, 0, kNevError},  {0, 0, kNevError},
                        {23, 10, ""},        {22, 10, kNcvError},  {103, 50, ""},      {102, 50, kNcvError}};
  for (const auto& c : cases)
  {
    // The small constant joins all nodes. All eigenvalues but one are equal in such a matrix, and
    // the column check below sets only an upper bound.
    const Eigen::MatrixXd w = Eigen::MatrixXd::Identity(c.n, c.n) + Eigen::MatrixXd::Constant(c.n, c.n, 0.01);
    SpectralEmbedding     embedding;
    embedding.mEigenvalues = Eigen::VectorXd::Ones(3); // stale values must go
    const auto result = embedding.train(w.sparseView(), c.k);
    if (c.error.empty())
    {
      EXPECT_TRUE(result.ok()) << c.n << " " << c.k << ": " << result.message();
      EXPECT_EQ(embedding.mEmbedding.rows(), c.n);
      EXPECT_LE(embedding.mEmbedding.cols(), c.k + 1);
    }
    else
    {
      EXPECT_FALSE(result.ok()) << c.n << " " << c.k;
      EXPECT_EQ(result.message(), c.error) << c.n << " " << c.k;
      EXPECT_EQ(embedding.mEmbedding.size(), 0);
      EXPECT_EQ(embedding.mEigenvalues.size(), 0);
    }
  }
}

TEST(SpectralEmbedding, WeaklyJoinedCliquesGiveSmallEigenvaluesThenAGap)
{
  // Three cliques of ones joined by weak edges: three eigenvalues near 0
  // (one exactly 0), the rest near 1.
  Eigen::MatrixXd w = cliques({6, 9, 12});
  // Weights are set on both sides to keep the matrix symmetric. The two edges chain the three
  // cliques into one connected graph, which is why only one eigenvalue is exactly 0.
  w(0, 6) = w(6, 0) = 0.02;
  w(7, 15) = w(15, 7) = 0.03;
  SpectralEmbedding embedding;
  ASSERT_TRUE(embedding.train(w.sparseView(), 4).ok());
  ASSERT_EQ(embedding.mEigenvalues.size(), 5);
  ASSERT_EQ(embedding.mEmbedding.rows(), 27);
  ASSERT_EQ(embedding.mEmbedding.cols(), 5);

  const Eigen::MatrixXd                          l = laplacian(w);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> dense(l);
  EXPECT_NEAR(embedding.mEigenvalues(0), 0.0, 1e-8);
  for (int i = 0; i < 5; ++i)
  {
    EXPECT_NEAR(embedding.mEigenvalues(i), dense.eigenvalues()(i), 1e-6) << i;
    const Eigen::VectorXd v = embedding.mEmbedding.col(i);
    // The zero vector would pass the residual check that follows, so the length is checked first.
    EXPECT_NEAR(v.norm(), 1.0, 1e-8);
    // An eigenvector is fixed only up to its sign, so the equation is tested instead of comparing
    // with the dense solver's vectors.
    EXPECT_LT((l * v - embedding.mEigenvalues(i) * v).norm(), 1e-4) << i;
  }
  EXPECT_LT(embedding.mEigenvalues(2), 0.01);
  EXPECT_GT(embedding.mEigenvalues(3), 0.9);
}

TEST(SpectralEmbedding, AscendingMagnitudeOnAWeightedGraph)
{
  // A ring with weak long edges: distinct eigenvalues.
  const int       n = 30;
  Eigen::MatrixXd w = Eigen::MatrixXd::Identity(n, n);
  for (int i = 0; i < n; ++i)
  {
    w(i, (i + 1) % n) = w((i + 1) % n, i) = 0.9;
    // The weights grow from 0.10 to 0.39 around the ring. Equal weights would make it symmetric
    // under rotation and its eigenvalues would come in equal pairs.
    w(i, (i + 7) % n) = w((i + 7) % n, i) = 0.1 + 0.01 * i;
  }
  SpectralEmbedding embedding;
  ASSERT_TRUE(embedding.train(w.sparseView(), 5).ok());
  ASSERT_EQ(embedding.mEigenvalues.size(), 6);

  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> dense(laplacian(w));
  Eigen::VectorXd                                expected = dense.eigenvalues(); // ascending; all >= 0 here
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(embedding.mEigenvalues(i), expected(i), 1e-6) << i;
  for (int i = 1; i < 6; ++i)
    EXPECT_LE(std::abs(embedding.mEigenvalues(i - 1)), std::abs(embedding.mEigenvalues(i)));
}
