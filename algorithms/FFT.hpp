#pragma once

#include "algorithms/FFTKit.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorView.hpp"

#include <complex>
#include <vector>

namespace kesmo {
namespace algorithm {

/// State shared by the forward and the inverse transform: the sizes, the FFT
/// layer's setup and the split buffers in its packed layout.
///
/// Size N >= 1 is meant to be a power of two. For another N the transforms
/// work on the largest power of two below N (log2Size() is floor(log2 N))
/// while the buffers and bins() follow N; nothing is read or written outside
/// the buffers. N below 1 is taken as 0: one bin and no transform (all
/// results 0). One object is used by one thread at a time.
class FFTBuffers
{
public:
  FFTBuffers(const FFTBuffers&) = delete;
  FFTBuffers& operator=(const FFTBuffers&) = delete;

  index size() const { return mSize; }
  index maxSize() const { return mMaxSize; }
  index bins() const { return mBins; }
  /// floor(log2 N), the size the FFT layer works on; -1 when N is 0.
  index log2Size() const { return mLog2Size; }

  /// The FFT layer's view of this object: its setup (null when the size has
  /// no transform) and the split real and imaginary buffers of bins() values.
  FFTSetup* setup() const { return mSetup; }
  FFTSplit  split() const { return mSplit; }
  double*   realBuffer() { return mRealBuffer.data(); }
  double*   imagBuffer() { return mImagBuffer.data(); }

protected:
  explicit FFTBuffers(index size);
  FFTBuffers(FFTBuffers&& other) noexcept;
  FFTBuffers& operator=(FFTBuffers&& other) noexcept;
  ~FFTBuffers();

  index                             mSize;
  index                             mMaxSize;
  index                             mBins;
  index                             mLog2Size;
  FFTSetup*                         mSetup{nullptr};
  FFTSplit                          mSplit;
  std::vector<std::complex<double>> mComplexBuffer;
  std::vector<double>               mRealBuffer;
  std::vector<double>               mImagBuffer;
};

/// Forward real transform in the scale of the plain DFT:
/// X_k = sum_m x_m e^(-2 pi i k m / N), bins 0 .. N/2, DC and Nyquist real.
/// Allocates only when built.
class FFT : public FFTBuffers
{
public:
  explicit FFT(index size);
  FFT(FFT&&) noexcept = default;
  FFT& operator=(FFT&&) noexcept = default;

  /// Transforms the first `length` samples of `input`, zero-padded to the
  /// size (at most 2^log2Size() samples are read), and returns the bins()
  /// bins, held by this object until the next call.
  KesmoTensorView<const std::complex<double>, 1> process(const double* input, index length);

  KesmoTensorView<const std::complex<double>, 1> output() const;
};

/// Inverse real transform without the 1/N: N times the inverse DFT of the
/// Hermitian spectrum whose bins 0 .. N/2 are given (the imaginary parts of
/// bins 0 and N/2 are ignored). Callers apply 1/N in their own arithmetic.
/// Allocates only when built.
class IFFT : public FFTBuffers
{
public:
  explicit IFFT(index size);
  IFFT(IFFT&&) noexcept = default;
  IFFT& operator=(IFFT&&) noexcept = default;

  /// Takes bins 0 .. N/2 (missing bins count as 0, extra ones are ignored)
  /// and returns the size() output samples, held by this object until the
  /// next call.
  KesmoTensorView<const double, 1> process(KesmoTensorView<const std::complex<double>, 1> spectrum);

  KesmoTensorView<const double, 1> output() const;
  double*                          outputBuffer() { return mOutputBuffer.data(); }

private:
  std::vector<double> mOutputBuffer;
};

} // namespace algorithm
} // namespace kesmo
