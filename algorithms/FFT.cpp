#include "algorithms/FFT.hpp"

#include <algorithm>
#include <utility>

namespace kesmo {
namespace algorithm {

namespace {

index floorLog2(index n)
{
  // Integer arithmetic: a floating-point log2 can round up just below a
  // power of two, which would make the transform longer than the buffers.
  index log2 = -1;
  for (index v = n; v > 0; v >>= 1) ++log2;
  return log2;
}

} // namespace

FFTBuffers::FFTBuffers(index size)
  : mSize(std::max<index>(size, 0)), mMaxSize(mSize), mBins(mSize / 2 + 1), mLog2Size(floorLog2(mSize)),
    mComplexBuffer(static_cast<std::size_t>(mBins)), mRealBuffer(static_cast<std::size_t>(mBins)),
    mImagBuffer(static_cast<std::size_t>(mBins))
{
  // A size beyond what the layer serves, or no memory, leaves no setup and
  // the transforms give zeros.
  if (mLog2Size >= 0) mSetup = fftCreateSetup(mLog2Size);
  mSplit = FFTSplit{mRealBuffer.data(), mImagBuffer.data()};
}

FFTBuffers::FFTBuffers(FFTBuffers&& other) noexcept
  : mSize(other.mSize), mMaxSize(other.mMaxSize), mBins(other.mBins), mLog2Size(other.mLog2Size),
    mSetup(std::exchange(other.mSetup, nullptr)), mComplexBuffer(std::move(other.mComplexBuffer)),
    mRealBuffer(std::move(other.mRealBuffer)), mImagBuffer(std::move(other.mImagBuffer))
{
  mSplit = FFTSplit{mRealBuffer.data(), mImagBuffer.data()};
  other.mSplit = FFTSplit{};
}

FFTBuffers& FFTBuffers::operator=(FFTBuffers&& other) noexcept
{
  if (this != &other)
  {
    fftDestroySetup(mSetup);
    mSize = other.mSize;
    mMaxSize = other.mMaxSize;
    mBins = other.mBins;
    mLog2Size = other.mLog2Size;
    mSetup = std::exchange(other.mSetup, nullptr);
    mComplexBuffer = std::move(other.mComplexBuffer);
    mRealBuffer = std::move(other.mRealBuffer);
    mImagBuffer = std::move(other.mImagBuffer);
    mSplit = FFTSplit{mRealBuffer.data(), mImagBuffer.data()};
    other.mSplit = FFTSplit{};
  }
  return *this;
}

FFTBuffers::~FFTBuffers() { fftDestroySetup(mSetup); }

FFT::FFT(index size) : FFTBuffers(size) {}

KesmoTensorView<const std::complex<double>, 1> FFT::process(const double* input, index length)
{
  fftRealForward(mSetup, input, mSplit, length, mLog2Size);
  // Unpack: the Nyquist bin's real part sits in imag[0]; DC and Nyquist are
  // real. The layer's factor 2 is undone exactly.
  const index h = mSize / 2;
  mRealBuffer[static_cast<std::size_t>(h)] = mImagBuffer[0];
  mImagBuffer[static_cast<std::size_t>(h)] = 0.0;
  mImagBuffer[0] = 0.0;
  for (index k = 0; k < mBins; ++k)
  {
    const std::size_t i = static_cast<std::size_t>(k);
    mComplexBuffer[i] = std::complex<double>(0.5 * mRealBuffer[i], 0.5 * mImagBuffer[i]);
  }
  return output();
}

KesmoTensorView<const std::complex<double>, 1> FFT::output() const
{
  return KesmoTensorView<const std::complex<double>, 1>(mComplexBuffer.data(), 0, mBins);
}

IFFT::IFFT(index size) : FFTBuffers(size), mOutputBuffer(static_cast<std::size_t>(mSize)) {}

KesmoTensorView<const double, 1> IFFT::process(KesmoTensorView<const std::complex<double>, 1> spectrum)
{
  const index given = std::min(spectrum.extent(0), mBins);
  for (index k = 0; k < mBins; ++k)
  {
    const std::complex<double> bin = k < given ? spectrum(k) : std::complex<double>();
    mRealBuffer[static_cast<std::size_t>(k)] = bin.real();
    mImagBuffer[static_cast<std::size_t>(k)] = bin.imag();
  }
  mImagBuffer[0] = mRealBuffer[static_cast<std::size_t>(mSize / 2)];
  fftRealInverse(mSetup, mSplit, mOutputBuffer.data(), mLog2Size);
  return output();
}

KesmoTensorView<const double, 1> IFFT::output() const
{
  return KesmoTensorView<const double, 1>(mOutputBuffer.data(), 0, mSize);
}

} // namespace algorithm
} // namespace kesmo
