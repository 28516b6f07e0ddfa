// Runs the STFT or the Jensen-Shannon distance matrix on data from a file
// and writes the result to another, for comparison with numpy and scipy.
//
//   oracle_spectral stft IN OUT W N H     IN: float32 samples; OUT: complex128
//                                         frames x bins, row-major
//   oracle_spectral jsd IN OUT ROWS COLS  IN: float64 rows x cols, row-major;
//                                         OUT: float64 rows x rows

#include "algorithms/DistanceMatrix.hpp"
#include "algorithms/STFT.hpp"
#include "core/KesmoTensor.hpp"

#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using Index = kesmo::index;

namespace {

template <typename T>
std::vector<T> readAll(const char* path)
{
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamsize bytes = in.tellg();
  in.seekg(0);
  std::vector<T> values(static_cast<std::size_t>(bytes) / sizeof(T));
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
  return values;
}

template <typename T>
bool writeAll(const char* path, const T* data, std::size_t count)
{
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * sizeof(T)));
  return static_cast<bool>(out);
}

int stft(const char* in, const char* out, Index w, Index n, Index h)
{
  const std::vector<float>                    samples = readAll<float>(in);
  const std::vector<double>                   audio(samples.begin(), samples.end());
  kesmo::algorithm::STFT                      transform(w, n, h, 0);
  kesmo::KesmoTensor<std::complex<double>, 2> spectrum(
    kesmo::algorithm::STFT::numFrames(static_cast<Index>(audio.size()), h), n / 2 + 1);
  transform.process(kesmo::KesmoTensorView<const double, 1>(audio.data(), 0, static_cast<Index>(audio.size())),
                    spectrum);
  return writeAll(out, spectrum.data(), static_cast<std::size_t>(spectrum.size())) ? 0 : 1;
}

int jsd(const char* in, const char* out, Index rows, Index cols)
{
  const std::vector<double> values = readAll<double>(in);
  if (static_cast<Index>(values.size()) != rows * cols) return 1;
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Map<const RowMajor> x(values.data(), rows, cols);
  const auto                       d = kesmo::algorithm::DistanceMatrix(x, 7);
  if (!d) return 1;
  const RowMajor result = *d;
  return writeAll(out, result.data(), static_cast<std::size_t>(result.size())) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "stft" && argc == 7)
    return stft(argv[2], argv[3], std::atoll(argv[4]), std::atoll(argv[5]), std::atoll(argv[6]));
  if (mode == "jsd" && argc == 6) return jsd(argv[2], argv[3], std::atoll(argv[4]), std::atoll(argv[5]));
  std::cerr << "usage: oracle_spectral stft IN OUT W N H | jsd IN OUT ROWS COLS\n";
  return 2;
}
