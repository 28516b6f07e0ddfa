// Runs SpectralEmbedding::train on a dense affinity read from stdin and
// prints what it found, for comparison with a dense eigen-decomposition.
//
// stdin:  n k, then the n x n affinity row by row (zeros are not stored).
// stdout: "ok m" and then m eigenvalues, one per line, followed by the n x m
//         embedding row by row; or "error <text>".

#include "algorithms/SpectralEmbedding.hpp"

#include <cstdio>
#include <iostream>

int main()
{
  long n = 0, k = 0;
  if (!(std::cin >> n >> k) || n < 0)
  {
    std::cerr << "expected: n k, then n x n values\n";
    return 2;
  }
  Eigen::MatrixXd affinity(n, n);
  for (long i = 0; i < n; ++i)
    for (long j = 0; j < n; ++j)
      if (!(std::cin >> affinity(i, j)))
      {
        std::cerr << "short affinity\n";
        return 2;
      }

  kesmo::algorithm::SpectralEmbedding embedding;
  const auto                          result = embedding.train(affinity.sparseView(), k);
  if (!result.ok())
  {
    std::cout << "error " << result.message() << "\n";
    return 0;
  }
  const long m = embedding.mEigenvalues.size();
  std::cout << "ok " << m << "\n";
  for (long i = 0; i < m; ++i) std::printf("%.17g\n", embedding.mEigenvalues(i));
  for (long r = 0; r < n; ++r)
  {
    for (long c = 0; c < embedding.mEmbedding.cols(); ++c)
      std::printf("%s%.17g", c ? " " : "", embedding.mEmbedding(r, c));
    std::printf("\n");
  }
  return 0;
}
