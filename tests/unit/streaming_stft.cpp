#include "algorithms/FFT.hpp"
#include "algorithms/STFT.hpp"
#include "algorithms/WindowFuncs.hpp"
#include "core/KesmoTensor.hpp"
#include "framework/FFTParams.hpp"
#include "framework/KesmoContext.hpp"
#include "framework/STFTBufferedProcess.hpp"
#include "framework/STFTParams.hpp"
#include "bench/BenchSupport.hpp"
#include "support/AllocationCounter.hpp"

#include <cmath>
#include <complex>
#include <cstdint>
#include <gtest/gtest.h>
#include <new>
#include <vector>

using Index = kesmo::index;
using kesmo::KesmoTensor;
using kesmo::KesmoTensorView;
using kesmo::client::FFTParams;
using kesmo::client::KesmoContext;
using kesmo::client::STFTParams;
using kesmo::client::STFTParamsSet;
using Complex = std::complex<double>;
using Process = kesmo::client::STFTBufferedProcess<STFTParamsSet>;
using Frame = KesmoTensorView<Complex, 2>;
using kesmo::client::ResynthesisTransforms;

namespace {

/// Builds the transforms of these sizes, as an analysis does off the audio
/// thread, and has the process adopt them; the ones it held go here.
void adoptSizes(Process& process, Index window, Index hop, Index fft)
{
  auto transforms = ResynthesisTransforms::build(Process::sizesOf(window, hop, fft), process.outputs());
  process.adopt(transforms);
}

constexpr double kPi = 3.14159265358979323846;

/// One process with its settings, rendering blocks into one running output.
class Stream
{
public:
  explicit Stream(Index capacity = 16384) : mProcess(capacity) {}

  /// New sizes, with their transforms built beforehand.
  void sizes(Index window, Index hop, Index fft)
  {
    mSettings.set<0>(FFTParams(window, hop, fft));
    adoptSizes(mProcess, window, hop, fft);
  }

  /// New sizes whose transforms nobody built.
  void sizesOnly(Index window, Index hop, Index fft) { mSettings.set<0>(FFTParams(window, hop, fft)); }

  /// Renders one block of n samples and returns how often the step ran.
  template <typename Step>
  Index block(Index n, Step&& step)
  {
    mBlock.assign(static_cast<std::size_t>(n), -100.0f);
    std::vector<KesmoTensorView<float, 1>> outputs{KesmoTensorView<float, 1>(mBlock.data(), 0, n)};
    Index                                  calls = 0;
    mProcess.processOutput(mSettings, outputs, mContext, [&](Frame frame) {
      ++calls;
      step(frame);
    });
    mOutput.insert(mOutput.end(), mBlock.begin(), mBlock.end());
    return calls;
  }

  /// Blocks of n samples until the output holds at least `total` samples.
  template <typename Step>
  void renderTo(Index total, Index n, Step&& step)
  {
    while (static_cast<Index>(mOutput.size()) < total) block(n, step);
  }

  const std::vector<float>& output() const { return mOutput; }
  Process&                  process() { return mProcess; }

private:
  STFTParamsSet      mSettings{STFTParams};
  Process            mProcess;
  KesmoContext       mContext;
  std::vector<float> mBlock;
  std::vector<float> mOutput;
};

std::vector<double> hann(Index n)
{
  std::vector<double> w(static_cast<std::size_t>(n), 0.0);
  (*kesmo::algorithm::WindowFuncs::find(kesmo::algorithm::WindowTypes::kHann))(n, w.data());
  return w;
}

/// Bins of the plain DFT of a Hann-windowed constant 1.0 of W samples,
/// zero-padded to F.
std::vector<Complex> constantFrame(Index window, Index fft)
{
  const std::vector<double> w = hann(window);
  kesmo::algorithm::FFT     transform(fft);
  const auto                bins = transform.process(w.data(), window);
  return std::vector<Complex>(bins.begin(), bins.end());
}

/// Bins of a unit impulse at sample d of an F-point frame.
std::vector<Complex> impulseFrame(Index d, Index fft)
{
  std::vector<Complex> bins(static_cast<std::size_t>(fft / 2 + 1));
  for (Index k = 0; k < static_cast<Index>(bins.size()); ++k)
    bins[static_cast<std::size_t>(k)] = std::polar(1.0, -2.0 * kPi * static_cast<double>(k * d) / fft);
  return bins;
}

/// A step that writes the same bins into row 0 every hop.
auto fixedStep(const std::vector<Complex>& bins)
{
  return [&bins](Frame frame) {
    for (Index k = 0; k < frame.cols() && k < static_cast<Index>(bins.size()); ++k)
      frame(0, k) = bins[static_cast<std::size_t>(k)];
  };
}

} // namespace

TEST(StreamingSTFT, HopsFallEveryHopAcrossBlocks)
{
  struct Case
  {
    Index window, hop, fft, block, spacing;
  };
  // hop -1 means half the window; a hop of 0 from a window of 1 is taken as
  // 1 so that the clock still moves.
  for (const Case& c : {Case{1024, -1, -1, 64, 512}, Case{1024, 300, -1, 64, 300}, Case{256, 100, -1, 256, 100},
                        Case{1024, 512, 2048, 100, 512}, Case{1, -1, -1, 64, 1}})
  {
    SCOPED_TRACE(::testing::Message() << "window " << c.window << " hop " << c.hop << " block " << c.block);
    const Index fft = c.fft >= 0 ? c.fft : kesmo::client::impl::nextPowerOfTwo(c.window);
    Stream      stream;
    stream.sizes(c.window, c.hop, c.fft);
    // An impulse where the Hann window is 1 marks each hop in the output.
    const std::vector<Complex> bins = impulseFrame(c.window / 2, fft);
    Index                      expectedTotal = 0;
    for (Index b = 0; b < 40; ++b)
    {
      Index expected = 0;
      for (Index s = b * c.block; s < (b + 1) * c.block; ++s) expected += s % c.spacing == 0;
      expectedTotal += expected;
      const Index calls = stream.block(c.block, [&](Frame frame) {
        EXPECT_EQ(frame.rows(), 2);
        EXPECT_EQ(frame.cols(), fft / 2 + 1);
        fixedStep(bins)(frame);
      });
      ASSERT_EQ(calls, expected) << "block " << b;
    }
    EXPECT_GT(expectedTotal, 0);
    if (c.window < 4) continue;
    // The marks sit at hop positions + W/2, and nowhere else.
    const std::vector<float>& out = stream.output();
    for (Index i = 0; i < static_cast<Index>(out.size()); ++i)
    {
      const bool mark = i >= c.window / 2 && (i - c.window / 2) % c.spacing == 0;
      if (mark)
        EXPECT_GT(out[static_cast<std::size_t>(i)], 0.3f) << i;
      else
        EXPECT_LT(std::abs(out[static_cast<std::size_t>(i)]), 1e-6f) << i;
    }
  }
}

TEST(StreamingSTFT, HannWindowedConstantFramesSettleAtOne)
{
  struct Case
  {
    Index window, fft, block;
  };
  // Hop W/2; blocks that divide the hop, that do not, and one longer than a frame.
  for (const Case& c : {Case{1024, -1, 64}, Case{1000, 1024, 100}, Case{256, 512, 1000}})
  {
    SCOPED_TRACE(::testing::Message() << "window " << c.window << " block " << c.block);
    const Index fft = c.fft >= 0 ? c.fft : c.window;
    Stream      stream;
    stream.sizes(c.window, c.window / 2, c.fft);
    const std::vector<Complex> bins = constantFrame(c.window, fft);
    // Three times round the ring (16384 + block), so reads cross its end.
    stream.renderTo(3 * (16384 + c.block), c.block, fixedStep(bins));
    const std::vector<float>& out = stream.output();
    // Sample 0 is reached only by the first frame's window, which is 0 there.
    EXPECT_EQ(out[0], 0.0f);
    for (std::size_t i = 1; i < out.size(); ++i) ASSERT_NEAR(out[i], 1.0f, 1e-6f) << i;
  }
}

TEST(StreamingSTFT, SamplesWithoutWindowKeepTheirRawSum)
{
  // Window 256 every 512 samples: the gaps between frames have no window sum
  // and stay exactly 0 (not 0 / 0), the frames' insides settle at 1.
  Stream stream;
  stream.sizes(256, 512, 256);
  const std::vector<Complex> bins = constantFrame(256, 256);
  stream.renderTo(4096, 64, fixedStep(bins));
  const std::vector<float>& out = stream.output();
  for (std::size_t i = 0; i < out.size(); ++i)
  {
    const std::size_t offset = i % 512;
    if (offset == 0 || offset >= 256)
      ASSERT_EQ(out[i], 0.0f) << i;
    else
      ASSERT_NEAR(out[i], 1.0f, 1e-6f) << i;
  }
}

TEST(StreamingSTFT, WindowLongerThanTheCapacityIsCutToIt)
{
  // Capacity 512, window 1024 every 1024 samples: each frame adds only its
  // first 512 samples, so the second half of each period stays silent.
  Stream stream(512);
  stream.sizes(1024, 1024, 1024);
  const std::vector<Complex> bins = constantFrame(1024, 1024);
  stream.renderTo(4096, 64, fixedStep(bins));
  const std::vector<float>& out = stream.output();
  for (std::size_t i = 0; i < out.size(); ++i)
  {
    const std::size_t offset = i % 1024;
    if (offset == 0 || offset >= 512)
      ASSERT_EQ(out[i], 0.0f) << i;
    else
      ASSERT_NEAR(out[i], 1.0f, 1e-6f) << i;
  }
}

TEST(StreamingSTFT, WindowLongerThanTheTransformEndsAtTheTransform)
{
  // Window 1024 over an FFT of 512: the frame has no time samples past 512,
  // which come out as 0 instead of being read from beyond the transform.
  Stream stream;
  stream.sizes(1024, 1024, 512);
  std::vector<Complex> bins(257);
  bins[0] = 512.0; // a constant 1.0 over the 512 transform samples
  stream.renderTo(2048, 64, fixedStep(bins));
  const std::vector<float>& out = stream.output();
  for (std::size_t i = 1; i < 512; ++i) ASSERT_TRUE(std::isfinite(out[i]) && out[i] > 0.0f) << i;
  for (std::size_t i = 512; i < 1024; ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

TEST(StreamingSTFT, EdgeSizesStayWithinTheirBuffers)
{
  struct Case
  {
    Index window, hop, fft;
  };
  // An FFT size that is not a power of two, an explicit FFT size of 0, and
  // windows of 0 and 1 (automatic hop 0, taken as 1).
  for (const Case& c : {Case{1000, 250, 1000}, Case{4, 2, 0}, Case{0, -1, -1}, Case{1, -1, -1}, Case{3, 1, 4}})
  {
    SCOPED_TRACE(::testing::Message() << "window " << c.window << " hop " << c.hop << " fft " << c.fft);
    Stream stream(1024);
    stream.sizes(c.window, c.hop, c.fft);
    const Index bins = FFTParams(c.window, c.hop, c.fft).numBins();
    stream.renderTo(4096, 64, [&](Frame frame) {
      ASSERT_EQ(frame.cols(), bins);
      for (Index k = 0; k < frame.cols(); ++k) frame(0, k) = Complex(1.0, 0.5);
    });
    for (float v : stream.output()) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(StreamingSTFT, AnAttachedTaskSeesProgressAndCanCancel)
{
  STFTParamsSet settings(STFTParams);
  settings.set<0>(FFTParams(64, 16, 64));
  Process process(1024);
  adoptSizes(process, 64, 16, 64);
  kesmo::client::KesmoTask task;
  task.passCount = 2.0;
  task.passIndex = 1.0;
  KesmoContext                           context(task);
  std::vector<float>                     block(64);
  std::vector<KesmoTensorView<float, 1>> outputs{KesmoTensorView<float, 1>(block.data(), 0, 64)};
  Index                                  hops = 0;
  process.processOutput(settings, outputs, context, [&](Frame) { ++hops; });
  EXPECT_EQ(hops, 4);
  EXPECT_DOUBLE_EQ(task.progress, 1.0); // 64 / (64 x 2) + 1 / 2

  task.cancel = true;
  process.processOutput(settings, outputs, context, [&](Frame) { ++hops; });
  EXPECT_EQ(hops, 5); // the first hop of the block, then the cancel
  EXPECT_DOUBLE_EQ(task.progress, 16.0 / 128.0 + 0.5);
}

TEST(StreamingSTFT, BlockSizeChangeClearsTheTails)
{
  const std::vector<Complex> bins = constantFrame(1024, 1024);
  for (const bool change : {false, true})
  {
    SCOPED_TRACE(change ? "block size changed" : "block size kept");
    Stream stream;
    stream.sizes(1024, 512, 1024);
    for (int b = 0; b < 10; ++b) stream.block(64, fixedStep(bins)); // 640 samples: frames at 0 and 512
    stream.renderTo(2048, change ? 32 : 64, fixedStep(bins));
    const std::vector<float>& out = stream.output();
    // The frames at 0 and 512 would reach sample 1535; after the change only
    // the frames from 1024 on (the clock keeps its place) are heard.
    for (std::size_t i = 640; i < 1024; ++i)
    {
      const float expected = change ? 0.0f : 1.0f;
      ASSERT_NEAR(out[i], expected, change ? 0.0f : 1e-6f) << i;
    }
    if (change)
    {
      EXPECT_EQ(out[1024], 0.0f);
    }
    for (std::size_t i = 1025; i < 2048; ++i) ASSERT_NEAR(out[i], 1.0f, 1e-6f) << i;
  }
}

TEST(StreamingSTFT, TheServersBlockSizeFindsTheRingReady)
{
  // The first block of a process of a large capacity neither takes a new
  // ring nor frees the old one on the audio thread.
  kesmo::client::BufferedProcess scheduler(Index(1) << 20, 2);
  for (const Index n : {Index(64), Index(1024), Index(256)})
  {
    kesmo::test::AllocationCounter allocations;
    scheduler.setBlockSize(n);
    EXPECT_EQ(allocations.count(), 0) << n;
    EXPECT_EQ(scheduler.sink().length(), n + (Index(1) << 20));
  }
  // Beyond the room made for it, a block size still gets its ring.
  scheduler.setBlockSize(4096);
  EXPECT_EQ(scheduler.sink().length(), 4096 + (Index(1) << 20));
}

TEST(StreamingSTFT, NewSizesTakeTheirOwnTransformsAndKeepTheRing)
{
  const std::vector<Complex> large = constantFrame(1024, 1024);
  const std::vector<Complex> small = constantFrame(512, 512);
  Stream                     stream;
  stream.sizes(1024, 512, -1);
  for (int b = 0; b < 10; ++b) stream.block(64, fixedStep(large));
  // The next hop falls at 1024 with the new sizes; the tails of the frames at
  // 0 and 512 are still read out, normalised by their own windows.
  stream.sizes(512, 256, -1);
  Index bins = 0;
  stream.renderTo(4096, 64, [&](Frame frame) {
    bins = frame.cols();
    fixedStep(small)(frame);
  });
  EXPECT_EQ(bins, 257);
  EXPECT_EQ(stream.process().hopSize(), 256);
  const std::vector<float>& out = stream.output();
  for (std::size_t i = 1; i < out.size(); ++i) ASSERT_NEAR(out[i], 1.0f, 1e-6f) << i;
}

TEST(StreamingSTFT, SizesBeyondMemoryAreSilentAndRecover)
{
  // The constructor refuses a capacity whose buffers cannot fit.
  EXPECT_THROW(Process(Index(1) << 40), std::bad_alloc);

  // Sizes whose transforms would not fit are not built: no step, silence,
  // and the next usable sizes play again.
  Stream stream(1024);
  stream.sizes(1024, 512, Index(1) << 36);
  for (int b = 0; b < 20; ++b) EXPECT_EQ(stream.block(64, [](Frame) {}), 0);
  EXPECT_FALSE(stream.process().ready());
  for (float v : stream.output()) ASSERT_EQ(v, 0.0f);

  const std::vector<Complex> bins = constantFrame(1024, 1024);
  stream.sizes(1024, 512, 1024);
  const std::size_t start = stream.output().size();
  stream.renderTo(static_cast<Index>(start) + 2048, 64, fixedStep(bins));
  EXPECT_TRUE(stream.process().ready());
  const std::vector<float>& out = stream.output();
  for (std::size_t i = start + 1; i < out.size(); ++i) ASSERT_NEAR(out[i], 1.0f, 1e-6f) << i;
}

TEST(StreamingSTFT, HoldsItsShareOfTheMemoryBudget)
{
  using kesmo::client::MemoryBudget;
  using kesmo::client::MemoryReservation;
  const double before = MemoryBudget::heldBytes();
  {
    Stream stream(16384);
    // Frame buffer, ring and read-out buffer: two rows of the capacity each.
    EXPECT_EQ(MemoryBudget::heldBytes() - before, 3.0 * 8.0 * 2.0 * 16384.0);
    const std::vector<Complex> bins = constantFrame(1024, 1024);
    stream.sizes(1024, 512, -1);
    stream.block(64, fixedStep(bins));
    // The ring grew by a block, and the transforms hold their own share.
    EXPECT_GT(MemoryBudget::heldBytes() - before, 8.0 * 2.0 * (3.0 * 16384.0 + 64.0));
    EXPECT_EQ(MemoryBudget::heldBytes() - before, stream.process().reservedBytes());

    // Transforms replaced by others keep their share for as long as they
    // live, wherever they go to be freed.
    const double inUse = stream.process().reservedBytes();
    auto         transforms = ResynthesisTransforms::build(Process::sizesOf(4096, 1024, 4096), 1);
    ASSERT_TRUE(transforms && transforms->built());
    const double built = transforms->reservedBytes();
    EXPECT_GE(built, ResynthesisTransforms::bytesNeeded(Process::sizesOf(4096, 1024, 4096), 1));
    stream.process().adopt(transforms);
    ASSERT_TRUE(transforms);
    EXPECT_EQ(MemoryBudget::heldBytes() - before, stream.process().reservedBytes() + transforms->reservedBytes());
    EXPECT_EQ(stream.process().reservedBytes() + transforms->reservedBytes(), inUse + built);
    transforms.reset();
    EXPECT_EQ(MemoryBudget::heldBytes() - before, stream.process().reservedBytes());
  }
  EXPECT_EQ(MemoryBudget::heldBytes(), before);

  // What others hold counts: a capacity that would fit alone fails beside it.
  MemoryReservation others = MemoryReservation::take(MemoryBudget::availableBytes() - 1.0e6);
  ASSERT_TRUE(others);
  EXPECT_THROW(Process(65536), std::bad_alloc);
  others.reset();
  EXPECT_NO_THROW(Process(65536));
  EXPECT_EQ(MemoryBudget::heldBytes(), before);
}

TEST(StreamingSTFT, BlocksAllocateNothingUnlessTheBlockSizeChanges)
{
  STFTParamsSet settings(STFTParams);
  settings.set<0>(FFTParams(2048, 512, 2048));
  Process                                process(16384);
  KesmoContext                           context;
  std::vector<float>                     block(128);
  std::vector<KesmoTensorView<float, 1>> outputs{KesmoTensorView<float, 1>(block.data(), 0, 64)};
  const std::vector<Complex>             bins = constantFrame(2048, 2048);
  auto                                   step = fixedStep(bins);
  Index                                  hops = 0;
  auto                                   counted = [&](Frame frame) {
    ++hops;
    step(frame);
  };
  auto blocks = [&](const char* what, int count) {
    kesmo::test::AllocationCounter allocations;
    const Index                    before = hops;
    for (int b = 0; b < count; ++b) process.processOutput(settings, outputs, context, counted);
    EXPECT_GT(hops - before, 0) << what;
    EXPECT_EQ(allocations.count(), 0) << what;
  };

  adoptSizes(process, 2048, 512, 2048);
  blocks("first sizes", 400);

  // New sizes, their transforms built beforehand: even the block that sees
  // them first allocates and frees nothing, and adopting them neither.
  auto transforms = ResynthesisTransforms::build(Process::sizesOf(1024, 256, 1024), 1);
  ASSERT_TRUE(transforms && transforms->built());
  {
    kesmo::test::AllocationCounter allocations;
    process.adopt(transforms);
    settings.set<0>(FFTParams(1024, 256, 1024));
    EXPECT_EQ(allocations.count(), 0);
  }
  ASSERT_TRUE(transforms); // the ones replaced come back to be freed elsewhere
  EXPECT_EQ(transforms->sizes().windowSize, 2048);
  blocks("new sizes", 400);
  transforms.reset();

  // A view assignment copies values; a new block length needs a new view.
  // The block that sees it may reuse the ring's capacity.
  outputs.clear();
  outputs.emplace_back(block.data(), 0, 128);
  process.processOutput(settings, outputs, context, counted);
  blocks("new block size", 400);
}

TEST(StreamingSTFT, SizesWithoutTheirTransformsAreSilent)
{
  // The block never builds: sizes other than those of the transforms held
  // give silence and no step, and the next block that finds its transforms
  // plays again, from the hop clock's place.
  const std::vector<Complex> bins = constantFrame(1024, 1024);
  Stream                     stream;
  stream.sizes(1024, 512, 1024);
  stream.renderTo(2048, 64, fixedStep(bins));
  EXPECT_TRUE(stream.process().ready());
  stream.sizesOnly(512, 256, 512);
  for (int b = 0; b < 40; ++b) EXPECT_EQ(stream.block(64, [](Frame) {}), 0);
  EXPECT_FALSE(stream.process().ready());
  stream.sizesOnly(1024, 512, 1024);
  const std::size_t start = stream.output().size();
  EXPECT_GT(stream.block(512, fixedStep(bins)), 0);
  EXPECT_TRUE(stream.process().ready());
  EXPECT_EQ(stream.output().size(), start + 512);
}

TEST(StreamingSTFT, TheSpectrumFrameCarriesOverAsIfRebuiltInPlace)
{
  // Values the step leaves in the frame stay for transforms of the same
  // shape (a new hop), as they did when the transforms were rebuilt in the
  // block; transforms of another shape start from zeros.
  Stream stream;
  stream.sizes(1024, 512, 1024);
  stream.block(64, [](Frame frame) { frame(0, 3) = Complex(2.0, 1.0); });
  Complex seen;
  stream.sizes(1024, 256, 1024);
  stream.renderTo(2048, 64, [&](Frame frame) { seen = frame(0, 3); });
  EXPECT_EQ(seen, Complex(2.0, 1.0));
  stream.sizes(512, 256, 512);
  seen = Complex(-1.0, -1.0);
  stream.renderTo(4096, 64, [&](Frame frame) { seen = frame(0, 3); });
  EXPECT_EQ(seen, Complex(0.0, 0.0));
}

TEST(StreamingSTFT, ResynthesisOfARecordingReproducesIt)
{
  const std::vector<double> sound = kesmo::bench::readWavChannel0(kesmo::bench::kSpeech).samples;
  ASSERT_GT(sound.size(), 100000u);
  const Index n = static_cast<Index>(sound.size());
  const Index window = 1024;

  struct Case
  {
    Index hop, block;
  };
  for (const Case& c : {Case{512, 64}, Case{256, 100}})
  {
    const Index hop = c.hop;
    SCOPED_TRACE(::testing::Message() << "hop " << hop << " block " << c.block);
    // The recording followed by a window of silence, so that every frame
    // that overlaps the recording's last samples exists and the replay
    // needs no made-up frames while the recording plays.
    std::vector<double> padded(sound);
    padded.resize(sound.size() + static_cast<std::size_t>(window), 0.0);
    const Index             length = static_cast<Index>(padded.size());
    kesmo::algorithm::STFT  stft(window, 1024, hop, 0);
    const Index             frames = kesmo::algorithm::STFT::numFrames(length, hop);
    KesmoTensor<Complex, 2> spectrum(frames, 513);
    stft.process(KesmoTensorView<const double, 1>(padded.data(), 0, length), spectrum);

    Stream stream;
    stream.sizes(window, hop, 1024);
    Index next = 0;
    auto  replay = [&](Frame frame) {
      if (next < frames)
        for (Index k = 0; k < 513; ++k) frame(0, k) = spectrum(next, k);
      else
        for (Index k = 0; k < 513; ++k) frame(0, k) = 0.0;
      ++next;
    };
    // Frame f is centred on sound sample f hop and plays from output sample
    // f hop, so output sample t carries sound sample t - W/2.
    stream.renderTo(n + window, c.block, replay);
    const std::vector<float>& out = stream.output();
    double                    worst = 0.0;
    for (Index i = 0; i < n; ++i)
      worst = std::max(worst, std::abs(static_cast<double>(out[static_cast<std::size_t>(i + window / 2)]) -
                                       sound[static_cast<std::size_t>(i)]));
    EXPECT_LT(worst, 1e-6);
    RecordProperty(hop == 512 ? "worstErrorHop512" : "worstErrorHop256",
                   (::testing::Message() << worst).GetString());
    // Before the sound, the first half frame carries the STFT's zero padding.
    for (Index i = 0; i < window / 2; ++i) ASSERT_LT(std::abs(out[static_cast<std::size_t>(i)]), 1e-6f) << i;
  }
}
