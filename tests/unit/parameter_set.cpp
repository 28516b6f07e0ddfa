/*
 * Tests the parameter list and the sets built from it, then the FFT settings and the change
 * tracker they contain. A descriptor list fixes names, types and defaults at compile time; a
 * ParameterSet holds values for it, and a ParameterSetView refers to the values of a set.
 * Constraining is separate from storing: it happens on request, or on each store when the set was
 * created for that. FFT settings carry trackers beside their three values, and several tests check
 * which operations move them.
 */
#include "framework/BufferAdaptor.hpp"
#include "framework/FFTParams.hpp"
#include "framework/ParameterSet.hpp"
#include "framework/STFTParams.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

using kesmo::KesmoTensorView;
using Index = kesmo::index;
using namespace kesmo::client;

namespace {

// A small list with buffers, integers, floats, an enum, FFT settings and a fixed parameter. It is
// constexpr so that the static_asserts below can question it. The tests address parameters by
// index, so inserting or moving an entry shifts all of them.
constexpr auto TestParams = defineParameters(
  InputBufferParam("source", "Source Buffer"), LongParam("numBands", "Number of Mel bands", 64),
  FloatParam("threshold", "Threshold", 0.3, Min(0), Max(1.0)),
  LongParam("nClusters", "Number of clusters", 10, Min(0), Max(50)),
  EnumParam("phase", "Phase generation", 1, "Original", "RTPGHI"), BufferParam("outputBuffer", "Output buffer"),
  FFTParam<7>("fftSettings", "FFT Settings", 2048, 512, -1),
  LongParam<Fixed<true>>("maxFFTSize", "Maxiumm FFT Size", 16384, Min(4), PowerOfTwo{}));

using TestDescriptors = std::decay_t<decltype(TestParams)>;

// Stands in for a server buffer where only identity matters.
class NullAdaptor : public BufferAdaptor
{
public:
  // Access succeeds although there is no sample data: the sizes are 0 and the views empty.
  bool                            acquire() const override { return true; }
  void                            release() const override {}
  bool                            valid() const override { return true; }
  bool                            exists() const override { return true; }
  Result                          resize(Index, Index, double) override { return Result(); }
  std::string                     asString() const override { return "null"; }
  KesmoTensorView<float, 1>       samps(Index) override { return {}; }
  KesmoTensorView<float, 1>       samps(Index, Index, Index) override { return {}; }
  KesmoTensorView<const float, 1> samps(Index) const override { return {}; }
  KesmoTensorView<const float, 1> samps(Index, Index, Index) const override { return {}; }
  KesmoTensorView<float, 2>       allFrames() override { return {}; }
  KesmoTensorView<const float, 2> allFrames() const override { return {}; }
  Index                           numFrames() const override { return 0; }
  Index                           numChans() const override { return 0; }
  double                          sampleRate() const override { return 0; }
};

} // namespace

TEST(ParameterDescriptorSet, CountsNamesAndDefaultsAreKnownAtCompileTime)
{
  static_assert(TestDescriptors::size() == 8);
  // Seven parameters with one value each and the FFT settings with three make 10.
  static_assert(TestDescriptors::totalValues() == 10);
  static_assert(TestParams.numValues<6>() == 3);
  static_assert(TestParams.isFixed<7>() && !TestParams.isFixed<6>());
  // An input buffer is held through a pointer to const, so its samples can only be read; the
  // output buffer below stays writable.
  static_assert(std::is_same<TestDescriptors::ValueType<0>, std::shared_ptr<const BufferAdaptor>>::value);
  static_assert(std::is_same<TestDescriptors::ValueType<5>, std::shared_ptr<BufferAdaptor>>::value);
  static_assert(std::is_same<TestDescriptors::ValueType<6>, FFTParams>::value);
  static_assert(TestParams.kind<6>().defaultValue().window() == 2048);

  EXPECT_STREQ(TestParams.name<2>(), "threshold");
  EXPECT_STREQ(TestParams.displayName<7>(), "Maxiumm FFT Size");
  EXPECT_EQ(TestParams.numOptions<4>(), 2);
  EXPECT_STREQ(TestParams.option<4>(0), "Original");
  EXPECT_STREQ(TestParams.option<4>(1), "RTPGHI");
  // An index past the last option gives an empty string, both just beyond the end and far from it.
  EXPECT_STREQ(TestParams.option<4>(2), "");
  EXPECT_STREQ(TestParams.option<4>(16), "");

  // The shared resynthesis list.
  static_assert(STFTParamsDescriptors::size() == 2 && STFTParamsDescriptors::totalValues() == 4);
  STFTParamsSet stft(STFTParams);
  EXPECT_EQ(stft.get<0>().window(), 1024);
  EXPECT_EQ(stft.get<0>().hop(), -1);
  EXPECT_EQ(stft.get<0>().fft(), -1);
  EXPECT_EQ(stft.get<1>(), 16384);
  // A set stores values unconstrained unless its constructor is told otherwise.
  EXPECT_FALSE(stft.constrainOnStore());
}

TEST(ParameterSet, NewSetHoldsDefaultsAndDefaultFFTCountsAsUnchanged)
{
  ParameterSet<TestDescriptors> params(TestParams);
  EXPECT_EQ(params.get<0>(), nullptr);
  EXPECT_EQ(params.get<1>(), 64);
  EXPECT_DOUBLE_EQ(params.get<2>(), 0.3);
  EXPECT_EQ(params.get<4>(), 1);
  EXPECT_EQ(params.get<5>(), nullptr);
  EXPECT_EQ(params.get<7>(), 16384);
  const FFTParams& fft = params.get<6>();
  // Direction 0 means that nothing has been tracked yet. The previous values start at the
  // defaults, so a first comparison with unchanged settings finds no change.
  EXPECT_EQ(fft.windowTracker().direction(), 0);
  EXPECT_EQ(fft.windowTracker().previous(), 2048);
  EXPECT_EQ(fft.hopTracker().previous(), 512);
  EXPECT_EQ(fft.fftTracker().previous(), -1);

  // The defaults already satisfy all constraints, so constraining them yields no message, and the
  // automatic FFT size stays -1 instead of being replaced by 2048.
  auto results = params.constrainParameterValuesImpl();
  for (const Result& r : results)
  {
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.message(), "");
  }
  EXPECT_EQ(params.get<6>().window(), 2048);
  EXPECT_EQ(params.get<6>().fft(), -1);
}

TEST(ParameterSet, CopyOwnsItsValuesAndSharesBufferHandles)
{
  ParameterSet<TestDescriptors> a(TestParams);
  auto                          adaptor = std::make_shared<NullAdaptor>();
  a.set<0>(InputBufferT::type(adaptor));
  a.set<1>(32);
  // Changes the three values but not the trackers, which is why the copy below still reports 2048
  // as the previous window.
  a.get<6>().set(1000, 100, -1);

  ParameterSet<TestDescriptors> b(a);
  ParameterSet<TestDescriptors> c(TestParams);
  c = a;
  b.set<1>(7);
  c.set<1>(9);
  EXPECT_EQ(a.get<1>(), 32);
  EXPECT_EQ(b.get<1>(), 7);
  EXPECT_EQ(c.get<1>(), 9);
  EXPECT_EQ(b.get<0>().get(), adaptor.get());
  EXPECT_EQ(c.get<0>().get(), adaptor.get());
  // The owners are the local variable and the sets a, b and c. Copying a set copies the pointer
  // and not the buffer.
  EXPECT_EQ(adaptor.use_count(), 4);
  EXPECT_EQ(c.get<6>().window(), 1000);
  EXPECT_EQ(c.get<6>().windowTracker().previous(), 2048);

  // The set c is not used after this move.
  ParameterSet<TestDescriptors> moved(std::move(c));
  moved.set<1>(11);
  EXPECT_EQ(moved.get<1>(), 11);
  EXPECT_EQ(moved.get<0>().get(), adaptor.get());

  // A view refers to the set's values; assigning a view re-points it.
  ParameterSetView<TestDescriptors> view(a);
  view.set<1>(5);
  EXPECT_EQ(a.get<1>(), 5);
  view = b;
  view.set<1>(6);
  EXPECT_EQ(b.get<1>(), 6);
  EXPECT_EQ(a.get<1>(), 5);
}

TEST(ParameterSet, SettersResetTheResultAndConstrainOnlyWhenAsked)
{
  ParameterSet<TestDescriptors> loose(TestParams);
  // Starts as an error, to show that a store clears an old result even when it has nothing to
  // report.
  Result                        r(Result::Status::kError, "old");
  loose.set<2>(1.5, &r);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.message(), "");
  EXPECT_DOUBLE_EQ(loose.get<2>(), 1.5);

  // The second argument makes this set constrain on every store.
  ParameterSet<TestDescriptors> strict(TestParams, true);
  strict.set<2>(1.5, &r);
  EXPECT_DOUBLE_EQ(strict.get<2>(), 1.0);
  EXPECT_EQ(r.status(), Result::Status::kWarning);
  EXPECT_EQ(r.message(), "threshold value (1.5) above absolute maximum (1)");
  // An enum value past the end is clipped to the last option, 9 to 1, and the result stays ok,
  // unlike the float above.
  strict.set<4>(std::int64_t{9}, &r);
  EXPECT_EQ(strict.get<4>(), 1);
  EXPECT_TRUE(r.ok());

  // FFT settings: only the three values come from the argument; the stored
  // trackers stay and, on a constraining set, move with the constraint.
  FFTParams given(4096, 256, 1024);
  loose.set<6>(given, &r);
  EXPECT_EQ(loose.get<6>().window(), 4096);
  EXPECT_EQ(loose.get<6>().fft(), 1024);
  EXPECT_EQ(loose.get<6>().windowTracker().previous(), 2048);
  // The maximum is stored first because constraining the FFT settings reads it from the set: the
  // window of 4096 is then cut to 2048.
  strict.set<7>(std::int64_t{2048});
  strict.set<6>(FFTParams(4096, 512, -1), &r);
  EXPECT_EQ(strict.get<6>().window(), 2048);
  EXPECT_EQ(strict.get<6>().fft(), -1);
  EXPECT_EQ(strict.get<6>().windowTracker().previous(), 2048);
  EXPECT_EQ(r.status(), Result::Status::kWarning);
  // The text of the window constraint and that of the maximum follow each other in one message,
  // with nothing between them.
  EXPECT_EQ(r.message(), "Window size constrained to 2048FFT and / or window clipped to maximum (2048)");
}

TEST(FFTParams, EffectiveSizes)
{
  struct Case
  {
    // The first three are the stored settings, the last three the sizes expected from them.
    std::int64_t window, hop, fft, hopSize, fftSize, bins;
  };
  // A hop of 0 or less means half the window, rounded down: 7 gives 3 and 1 gives 0. A negative
  // FFT size means the next power of two from the window, so 1000 gives 1024, while an FFT size of
  // 0 is kept. Bins are the FFT size halved plus one: 4096 gives 2049, and 0 gives 1.
  const Case cases[] = {
    {1000, -1, -1, 500, 1024, 513}, {1024, 0, -1, 512, 1024, 513}, {1, -1, -1, 0, 1, 1},
    {0, -1, -1, 0, 0, 1},           {7, 0, -1, 3, 8, 5},           {1024, 100, 4096, 100, 4096, 2049},
    {1024, -1, 0, 512, 0, 1},
  };
  for (const Case& c : cases)
  {
    FFTParams p(c.window, c.hop, c.fft);
    EXPECT_EQ(p.hopSize(), c.hopSize) << c.window;
    EXPECT_EQ(p.fftSize(), c.fftSize) << c.window;
    EXPECT_EQ(p.numBins(), c.bins) << c.window;
  }
}

TEST(ParameterTrackChanges, DirectionAndChange)
{
  ParameterTrackChanges<std::int64_t> t(10);
  EXPECT_EQ(t.direction(), 0);
  // The same value is no change, yet the direction goes from 0 to 1, because only a smaller value
  // counts as downward.
  EXPECT_FALSE(t.changedImpl(10));
  EXPECT_EQ(t.direction(), 1);
  // Each call also stores its argument as the new previous value, so the 5 below is compared with
  // 4, not with 10, and counts as upward.
  EXPECT_TRUE(t.changedImpl(4));
  EXPECT_EQ(t.direction(), -1);
  EXPECT_EQ(t.previous(), 4);
  EXPECT_TRUE(t.changedImpl(5));
  EXPECT_EQ(t.direction(), 1);
}
