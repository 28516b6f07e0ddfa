/*
 * Tests how a parameter list is filled from OSC message arguments and from a unit's float
 * controls. readOSC and readControls each run one read over a ReaderSet, capture the printed text
 * and return it, so a test can compare the lines and the stored values together. Values are taken
 * by position in list order, so the place of an argument decides which parameter it reaches.
 * Buffers have to be allocated on the FakeServer before the read, because buffer numbers are
 * resolved against it while reading.
 */
#include "framework/ParameterSet.hpp"
#include "host/FloatControlsIter.hpp"
#include "host/OSCArgReader.hpp"
#include "host/ParameterReaders.hpp"
#include "host/SCBufferAdaptor.hpp"
#include "players/talmera/TalmeraParameters.hpp"
#include "support/CoutCapture.hpp"
#include "support/FakeServer.hpp"
#include "support/OSCMessageBuilder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace kesmo::client;
using impl::BufferControls;
using impl::ControlSetter;
using impl::OSCArgReader;
using impl::ParamsFromOSC;
using kesmo::test::CoutCapture;
using kesmo::test::FakeServer;
using kesmo::test::OSCMessageBuilder;

namespace {

// The KesmoTalmera list: 11 parameters, 13 values.
constexpr const auto& ReaderParams = talmera::TalmeraParameters;
using ReaderSet = ParameterSet<std::decay_t<decltype(ReaderParams)>>;
// The FFT settings take three values (window, hop, FFT size) and the other ten parameters one
// each, which gives 13. The messages and control vectors below are laid out by hand on these
// counts.
static_assert(ReaderSet::size() == 11 && ReaderSet::totalValues() == 13);

// Printed once per missing parameter, not once per missing value, so an entirely empty read gives
// 11 lines and not 13.
const std::string kMissing = "WARNING: KesmoTalmera received fewer parameters than expected\n";

// Joins n copies of s to build the expected output; n of 0 gives an empty string.
std::string repeat(const std::string& s, int n)
{
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Reads msg into set from OSC, returning what was printed.
std::string readOSC(ReaderSet& set, const std::vector<char>& msg, World* world, Result* results = nullptr)
{
  // Declared ahead of the read so that everything printed by it is captured.
  CoutCapture  capture;
  OSCArgReader args(msg.data(), msg.size());
  set.setParameterValuesRTImpl<ParamsFromOSC>(results, "KesmoTalmera", world, args);
  return capture.text();
}

// Passing kept lets a test use one BufferControls over several reads and question it afterwards.
// Without it a fresh one ends with this call, while the handles stored in set are still used by
// the tests.
std::string readControls(ReaderSet& set, FakeServer& server, const std::vector<float>& values,
                         BufferControls* kept = nullptr)
{
  CoutCapture       capture;
  float**           inputs = server.setUnitInputs(values);
  FloatControlsIter controls(inputs, static_cast<kesmo::index>(values.size()));
  BufferControls    fresh;
  BufferControls&   buffers = kept ? *kept : fresh;
  // Every read starts with a rewind, so a kept object can serve a second pass over the same
  // parameters.
  buffers.rewind();
  set.setParameterValuesRTImpl<ControlSetter>(nullptr, "KesmoTalmera", server.unit(), controls, buffers);
  return capture.text();
}

// Checks that the parameters from index from up to the last hold their defaults. With from = 3,
// indices 1 and 2 are skipped and 3 to 10 are compared. The last one is compared whatever from is,
// and index 0, the source buffer, is left to the caller.
void expectDefaults(const ReaderSet& set, std::size_t from)
{
  if (from <= 1)
  {
    EXPECT_EQ(set.get<1>(), 64);
  }
  if (from <= 2)
  {
    EXPECT_DOUBLE_EQ(set.get<2>(), 0.3);
  }
  if (from <= 3)
  {
    EXPECT_EQ(set.get<3>(), 10);
  }
  if (from <= 4)
  {
    EXPECT_EQ(set.get<4>(), 100);
  }
  if (from <= 5)
  {
    EXPECT_DOUBLE_EQ(set.get<5>(), 0.1);
  }
  if (from <= 6)
  {
    EXPECT_EQ(set.get<6>(), 1);
  }
  if (from <= 7)
  {
    EXPECT_DOUBLE_EQ(set.get<7>(), 0.0);
  }
  if (from <= 8)
  {
    EXPECT_EQ(set.get<8>(), nullptr);
  }
  if (from <= 9)
  {
    EXPECT_EQ(set.get<9>().window(), 2048);
    EXPECT_EQ(set.get<9>().hop(), 512);
    // The stored -1 is compared as it is; it is not replaced by an effective size when read.
    EXPECT_EQ(set.get<9>().fft(), -1);
  }
  EXPECT_EQ(set.get<10>(), 16384);
}

} // namespace

TEST(ParamsFromOSC, NoValuesGiveDefaultsWithOneLineEach)
{
  FakeServer server;
  ReaderSet  set(ReaderParams);
  // A value other than the default 64 shows that a missing argument resets the parameter instead
  // of leaving it alone.
  set.get<1>() = 3;
  Result results[ReaderSet::size()];
  // Filled with errors beforehand, so the checks below prove that each result was overwritten. A
  // missing argument prints a line but still counts as ok with an empty message.
  for (Result& r : results) r = Result(Result::Status::kError, "stale");
  EXPECT_EQ(readOSC(set, OSCMessageBuilder().bytes(), server.world(), results), repeat(kMissing, 11));
  expectDefaults(set, 0);
  for (const Result& r : results)
  {
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.message(), "");
  }
}

TEST(ParamsFromOSC, ShortListResetsTheRestToDefaults)
{
  FakeServer server;
  server.allocBuffer(1, 10, 1, 44100);
  ReaderSet set(ReaderParams);
  // These three parameters get values other than their defaults and are then missing from the
  // message, so finding defaults afterwards means they were written.
  set.get<4>() = 5;
  set.get<9>().set(256, 64, 256);
  set.get<10>() = 1024;
  // Three arguments cover parameters 0 to 2, which leaves 11 - 3 = 8 parameters to report.
  auto msg = OSCMessageBuilder().i(1).i(40).f(0.5f).bytes();
  EXPECT_EQ(readOSC(set, msg, server.world()), repeat(kMissing, 8));
  // An ASSERT, because the next line dereferences the handle.
  ASSERT_NE(set.get<0>(), nullptr);
  EXPECT_EQ(set.get<0>()->numFrames(), 10);
  EXPECT_EQ(set.get<1>(), 40);
  EXPECT_DOUBLE_EQ(set.get<2>(), 0.5);
  expectDefaults(set, 3);
}

TEST(ParamsFromOSC, ValuesAreConvertedAsTheServerReadsThemAndStoredUnconstrained)
{
  FakeServer server;
  ReaderSet  set(ReaderParams);
  auto       msg = OSCMessageBuilder()
               .s("buf")     // source: a string is buffer -1, empty
               .f(-7.9f)     // numBands: truncated toward zero
               .f(1.5f)      // threshold: kept above its maximum
               .b({1, 2, 3}) // nClusters: a blob reads 0
               .s("x")       // forgetfulness: a string reads 0
               .i(2)         // randomness: an integer converts
               .i(9)         // phase: out of range, stored as read
               .d(0.25)      // start: a double narrows
               .i(-1)        // outputBuffer: negative, empty without text
               .i(1000)
               .i(0)
               .i(-1)
               .i(5000)
               .bytes();
  // All 13 values are present, so no line about missing parameters appears, and neither the
  // conversions nor the out-of-range values print anything.
  EXPECT_EQ(readOSC(set, msg, server.world()), "");
  EXPECT_EQ(set.get<0>(), nullptr);
  EXPECT_EQ(set.get<1>(), -7);
  EXPECT_DOUBLE_EQ(set.get<2>(), 1.5);
  EXPECT_EQ(set.get<3>(), 0);
  EXPECT_EQ(set.get<4>(), 0);
  EXPECT_DOUBLE_EQ(set.get<5>(), 2.0);
  EXPECT_EQ(set.get<6>(), 9);
  EXPECT_DOUBLE_EQ(set.get<7>(), 0.25);
  EXPECT_EQ(set.get<8>(), nullptr);
  EXPECT_EQ(set.get<9>().window(), 1000);
  EXPECT_EQ(set.get<9>().hop(), 0);
  EXPECT_EQ(set.get<9>().fft(), -1);
  EXPECT_EQ(set.get<9>().windowTracker().previous(), 2048); // a reader leaves the trackers
  EXPECT_EQ(set.get<10>(), 5000);
}

TEST(ParamsFromOSC, FFTSettingsGivenAsOneArgumentReadZeros)
{
  FakeServer        server;
  ReaderSet         set(ReaderParams);
  OSCMessageBuilder b;
  // Nine arguments fill parameters 0 to 8, so 1024 lands on the window and the message ends inside
  // the FFT settings. The absent hop and FFT size become 0, not their defaults 512 and -1.
  for (int k = 0; k < 9; ++k) b.i(0);
  b.i(1024);
  EXPECT_EQ(readOSC(set, b.bytes(), server.world()), kMissing); // only maxFFTSize is reported
  EXPECT_EQ(set.get<9>().window(), 1024);
  EXPECT_EQ(set.get<9>().hop(), 0);
  EXPECT_EQ(set.get<9>().fft(), 0);
  EXPECT_EQ(set.get<10>(), 16384);
}

TEST(ParamsFromOSC, BufferNumbers)
{
  FakeServer server; // 4 global buffers
  server.allocBuffer(2, 50, 2, 44100);
  struct Case
  {
    std::int32_t number;
    // Whether the read should leave a non-null handle.
    bool         handle;
    // The text expected for one buffer parameter; empty when the number is accepted or negative.
    std::string  printed;
  };
  // With 4 global buffers the valid numbers are 0 to 3, so 4 is the first to be refused. The OSC
  // reader does not look for local buffers there, unlike the control reader tested further down.
  const Case cases[] = {
    {2, true, ""},
    {5, false, "ERROR: bufnum 5 is invalid for global buffers\n"},
    {4, false, "ERROR: bufnum 4 is invalid for global buffers\n"},
    {-1, false, ""},
    {-100, false, ""},
  };
  for (const Case& c : cases)
  {
    ReaderSet         set(ReaderParams);
    OSCMessageBuilder b;
    b.i(c.number);
    // Fills parameters 1 to 7, so that the same number is read again as the output buffer at index
    // 8.
    for (int k = 1; k < 8; ++k) b.i(1);
    b.i(c.number).i(1024).i(-1).i(-1).i(1024);
    // Source and output both read the number, so the error line is expected twice.
    EXPECT_EQ(readOSC(set, b.bytes(), server.world()), c.printed + c.printed) << c.number;
    EXPECT_EQ(set.get<0>() != nullptr, c.handle) << c.number;
    EXPECT_EQ(set.get<8>() != nullptr, c.handle) << c.number;
    if (c.handle)
    {
      EXPECT_EQ(set.get<8>()->asString(), "2");
      EXPECT_EQ(set.get<8>()->numChans(), 2);
    }
  }
}

TEST(ControlSetter, ControlValuesAreTruncatedTowardZero)
{
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case
  {
    float        control;
    std::int64_t stored;
  };
  // Truncation turns -4.9 into -4, not -5. NaN gives 0, and values beyond the integer range stop
  // at its limits; a plain cast would be undefined for these. 16777216 is 2^24, up to which a
  // float holds every integer exactly.
  const Case cases[] = {
    {4.9f, 4},
    {-4.9f, -4},
    {0.99f, 0},
    {nan, 0},
    {1e30f, std::numeric_limits<std::int64_t>::max()},
    {-1e30f, std::numeric_limits<std::int64_t>::min()},
    {inf, std::numeric_limits<std::int64_t>::max()},
    {-inf, std::numeric_limits<std::int64_t>::min()},
    {16777216.f, 16777216},
  };
  FakeServer server;
  for (const Case& c : cases)
  {
    ReaderSet          set(ReaderParams);
    // The tested control sits at index 1 (an integer parameter) and at 9 to 11 (the three FFT
    // values), so both kinds take the same conversion. The -1 at 0 and 8 leaves the buffers empty,
    // and the NaN at 5 goes to a float parameter.
    std::vector<float> controls{-1,   c.control, 0.25f,     3,         4,         nan, 0,
                                0.5f, -1,        c.control, c.control, c.control, 2048};
    EXPECT_EQ(readControls(set, server, controls), "") << c.control;
    EXPECT_EQ(set.get<1>(), c.stored) << c.control;
    EXPECT_EQ(set.get<9>().window(), c.stored) << c.control;
    EXPECT_EQ(set.get<9>().fft(), c.stored) << c.control;
    EXPECT_DOUBLE_EQ(set.get<2>(), 0.25);
    EXPECT_TRUE(std::isnan(set.get<5>())); // floats are widened as they are
    EXPECT_EQ(set.get<10>(), 2048);
  }
}

TEST(ControlSetter, MissingControlsAndPartialFFTSettings)
{
  FakeServer server;
  ReaderSet  set(ReaderParams);
  // Ten controls: the window is given, hop and FFT size read 0 silently,
  // and maxFFTSize is missing.
  std::vector<float> controls{-1, 32, 0.5f, 3, 4, 0.2f, 0, 0.5f, -1, 512};
  EXPECT_EQ(readControls(set, server, controls), kMissing);
  EXPECT_EQ(set.get<1>(), 32);
  EXPECT_EQ(set.get<9>().window(), 512);
  EXPECT_EQ(set.get<9>().hop(), 0);
  EXPECT_EQ(set.get<9>().fft(), 0);
  EXPECT_EQ(set.get<10>(), 16384);

  // The set still holds the values of the first read, so this also shows that an empty control
  // list replaces them with defaults.
  EXPECT_EQ(readControls(set, server, {}), repeat(kMissing, 11));
  expectDefaults(set, 0);
}

TEST(ControlSetter, BufferNumbersAtOrAboveTheGlobalCountNameLocalBuffers)
{
  struct Case
  {
    float       control;
    int         localBuffers;
    const char* expected; // "" for an empty handle
  };
  // A control is truncated first; a result n of 4 or more then names local buffer n - 4. So 4.7
  // gives local buffer 0, and 5 needs two local buffers to exist. -0.5 truncates to 0 and finds
  // global buffer 0, whereas -1 is empty.
  const Case cases[] = {
    {4, 1, "local"}, {4.7f, 2, "local"}, {5, 2, "local"}, {4, 0, ""},     {5, 1, ""},
    {2, 0, "2"},     {-1, 1, ""},        {-0.5f, 0, "0"}, {1e30f, 1, ""},
  };
  for (const Case& c : cases)
  {
    // A new server for each case, so local buffers added for one do not count in the next.
    FakeServer server; // 4 global buffers
    server.allocBuffer(0, 8, 1, 44100);
    server.allocBuffer(2, 8, 1, 44100);
    // Each local buffer gets its own length, 16, 17 and so on, so the frame count tells which one
    // was picked.
    for (int k = 0; k < c.localBuffers; ++k) server.addLocalBuffer(16 + k, 1, 48000);
    ReaderSet          set(ReaderParams);
    std::vector<float> controls(13, 0.f);
    controls[0] = c.control;
    controls[8] = c.control;
    EXPECT_EQ(readControls(set, server, controls), "") << c.control; // never a line
    const auto& source = set.get<0>();
    const auto& output = set.get<8>();
    // *c.expected is the first character, which is 0 only for the empty string.
    ASSERT_EQ(source != nullptr, *c.expected != 0) << c.control;
    ASSERT_EQ(output != nullptr, *c.expected != 0) << c.control;
    if (source)
    {
      EXPECT_EQ(source->asString(), c.expected);
      if (std::string(c.expected) == "local")
      {
        // Repeats the reader's arithmetic: 4.7 becomes 4, less the 4 global buffers is index 0,
        // hence 16 frames.
        const kesmo::index localIndex = static_cast<kesmo::index>(c.control) - 4;
        EXPECT_EQ(output->numFrames(), 16 + localIndex);
        EXPECT_DOUBLE_EQ(output->sampleRate(), 48000);
      }
    }
  }
}

TEST(ControlSetter, LocalBuffersGiveNoAccessOnceTheSynthIsFreed)
{
  FakeServer server; // 4 global buffers
  server.allocBuffer(2, 8, 1, 44100);
  server.addLocalBuffer(16, 1, 48000);
  server.addLocalBuffer(17, 1, 48000);
  ReaderSet          set(ReaderParams);
  BufferControls     buffers;
  std::vector<float> controls(13, 0.f);
  controls[0] = 4; // the first local buffer as the source, a global output
  controls[8] = 2;
  readControls(set, server, controls, &buffers);
  // Copies the shared handle, so it outlives its replacement in the set by the next read.
  const auto replaced = set.get<0>(); // kept, as an analysis's copy keeps it
  controls[0] = 5;
  readControls(set, server, controls, &buffers);
  const auto local = set.get<0>();
  const auto global = set.get<8>();
  EXPECT_TRUE(buffers.isLocalHandle(local.get()));
  // Only handles given out by the latest read count as local; the earlier one is dropped although
  // it is still alive here.
  EXPECT_FALSE(buffers.isLocalHandle(replaced.get())); // no longer handed out
  EXPECT_FALSE(buffers.isLocalHandle(global.get()));
  EXPECT_FALSE(buffers.isLocalHandle(nullptr));
  // Both handles work before the synth is freed, so the failures below can only come from
  // synthFreed.
  ASSERT_TRUE(replaced->valid() && local->valid());

  // Has to reach the replaced handle too, since a copy held elsewhere would otherwise still lead
  // to the local buffer's samples.
  buffers.synthFreed();
  for (const auto& handle : {replaced, local})
  {
    // Opening access on a cut-off handle must fail quietly and test false.
    BufferAdaptor::ReadAccess access(handle.get());
    EXPECT_FALSE(access);
    EXPECT_FALSE(handle->valid());
    EXPECT_EQ(handle->numFrames(), 0);
    EXPECT_EQ(handle->numChans(), 0);
    EXPECT_EQ(handle->samps(0).size(), 0);
    EXPECT_EQ(handle->allFrames().size(), 0);
  }
  // A global buffer belongs to the server and not to the synth, so its handle keeps working.
  EXPECT_TRUE(global->valid());
  EXPECT_EQ(global->numFrames(), 8);
}
