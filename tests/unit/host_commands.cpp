// The host binding driven in-process through a fake server: registration,
// instance commands, replies and the query unit's binding rules.

// gtest first: the server's interface header defines macros such as Print.
#include <gtest/gtest.h>

#include "support/CoutCapture.hpp"
#include "support/FakeHost.hpp"
#include "support/ProbePlugin.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kesmo {
namespace test {
namespace {

std::vector<char> reply(const std::string& address, std::vector<std::int32_t> ints)
{
  std::vector<char> out(address.begin(), address.end());
  do out.push_back(0);
  while (out.size() % 4);
  std::string tags = "," + std::string(ints.size(), 'i');
  out.insert(out.end(), tags.begin(), tags.end());
  do out.push_back(0);
  while (out.size() % 4);
  for (auto v : ints)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  return out;
}

class HostCommands : public ::testing::Test
{
protected:
  void SetUp() override
  {
    host.load(loadProbe);
    host.server().allocBuffer(0, 4410, 1, 44100);
  }
  void TearDown() override
  {
    host.command("KesmoProbe/flush", OSCMessageBuilder());
    host.waitIdle();
  }

  void newInstance(int id, int source = -1, int delay = 0)
  {
    OSCMessageBuilder b;
    host.command("KesmoProbe/new", probeValues(b.i(id), source, delay));
  }

  FakeHost host;
};

TEST_F(HostCommands, RegistersEverythingInOrder)
{
  const std::vector<std::pair<std::string, std::string>> expected = {
    {"command", "KesmoProbe/new"},          {"command", "KesmoProbe/setParams"},
    {"command", "KesmoProbe/free"},         {"unit", "KesmoProbeQuery"},
    {"command", "KesmoProbe/analyze"},      {"command", "KesmoProbe/flush"},
    {"unit command", "KesmoProbe version"}, {"command", "/KesmoProbe/version"}};
  ASSERT_EQ(host.registrations().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
  {
    EXPECT_EQ(host.registrations()[i].kind, expected[i].first) << i;
    EXPECT_EQ(host.registrations()[i].name, expected[i].second) << i;
  }
}

TEST_F(HostCommands, RepliesAndLines)
{
  // Each step waits for the last: lines come from both threads.
  CoutCapture out;
  newInstance(5);
  host.waitIdle();
  newInstance(5);
  host.waitIdle();
  host.command("KesmoProbe/free", OSCMessageBuilder().i(5));
  host.waitIdle();
  host.command("KesmoProbe/free", OSCMessageBuilder().i(5));
  host.waitIdle();
  host.command("KesmoProbe/setParams", OSCMessageBuilder().i(7));
  host.waitIdle();
  OSCMessageBuilder b;
  host.command("KesmoProbe/new", probeValues(b.i(-3)), /*withReply=*/false);
  host.waitIdle();
  const auto replies = host.takeReplies();
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], reply("/KesmoProbe/new", {1, 5}));
  EXPECT_EQ(replies[1], reply("/KesmoProbe/new", {0, 5}));
  EXPECT_EQ(replies[2], reply("/KesmoProbe/free", {1, 5}));
  EXPECT_EQ(replies[3], reply("/KesmoProbe/free", {1, 5}));
  EXPECT_EQ(out.text(), "ERROR: KesmoProbe ID 5 already in use\n"
                        "ERROR: KesmoProbe no instance with ID 7\n");
  EXPECT_EQ(ProbeTable::mCache.count(-3), 1u); // created without a reply address
}

TEST_F(HostCommands, UpdateWithOnlyTheIdRestoresDefaults)
{
  newInstance(9, 0, 250);
  host.waitIdle();
  CoutCapture out;
  host.command("KesmoProbe/setParams", OSCMessageBuilder().i(9));
  host.waitIdle();
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "WARNING: KesmoProbe received fewer parameters than expected\n";
  EXPECT_EQ(out.text(), expected);
  auto entry = ProbeTable::lookup(9);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->mParams.get<1>(), 0);
  EXPECT_FALSE(entry->mParams.get<0>());
}

TEST_F(HostCommands, CompletionMessageOnlyAfterASuccessfulCreate)
{
  const std::vector<char> completion = {'/', 's', 'y', 'n', 'c', 0, 0, 0};
  OSCMessageBuilder       first;
  probeValues(first.i(11)).b(completion);
  host.command("KesmoProbe/new", first);
  OSCMessageBuilder second;
  probeValues(second.i(11)).b(completion);
  host.command("KesmoProbe/new", second);
  host.waitIdle();
  const auto performed = host.takeCompletions();
  ASSERT_EQ(performed.size(), 1u);
  EXPECT_EQ(performed[0], completion);
  EXPECT_EQ(host.server().rtOutstanding(), 0u); // records and completion copies returned to the pool
}

TEST_F(HostCommands, PoolExhaustionDropsTheCommand)
{
  host.server().failRTAlloc(true);
  newInstance(12);
  host.waitIdle();
  host.server().failRTAlloc(false);
  EXPECT_TRUE(host.takeReplies().empty());
  EXPECT_EQ(ProbeTable::mCache.count(12), 0u);
}

TEST_F(HostCommands, InstancesAndAnalysesHoldTheirShareOfTheMemoryBudget)
{
  using client::MemoryBudget;
  using client::MemoryReservation;
  const double before = MemoryBudget::heldBytes();
  const double streaming = 3.0 * 8.0 * 2.0 * 16384; // maxFFTSize 16384, one output
  newInstance(13, 0);
  host.waitIdle();
  EXPECT_EQ(MemoryBudget::heldBytes() - before, streaming);
  host.command("KesmoProbe/analyze", OSCMessageBuilder().i(13));
  host.waitIdle();
  // The source's copy (4410 frames of doubles) is held while it is analysed;
  // the resynthesis transforms built for the model's sizes wait with it.
  EXPECT_EQ(client::probe::ProbeWatch::heldDuringAnalysis - before, streaming + 4410 * 8.0);
  const double transforms = client::ResynthesisTransforms::bytesNeeded({1024, 512, 1024}, 1);
  EXPECT_EQ(MemoryBudget::heldBytes() - before, streaming + transforms);

  // A creation that does not fit beside what is held fails alone.
  MemoryReservation others = MemoryReservation::take(MemoryBudget::availableBytes() - streaming / 2);
  ASSERT_TRUE(others);
  host.takeReplies();
  CoutCapture out;
  newInstance(14);
  host.waitIdle();
  EXPECT_EQ(out.text(), "ERROR: KesmoProbe - Not enough memory to create instance ID 14\n");
  const auto replies = host.takeReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], reply("/KesmoProbe/new", {0, 14}));
  EXPECT_EQ(ProbeTable::mCache.count(14), 0u);
  others.reset();

  host.command("KesmoProbe/free", OSCMessageBuilder().i(13));
  host.waitIdle();
  EXPECT_EQ(MemoryBudget::heldBytes(), before);
}

TEST_F(HostCommands, AnalyzeRepliesUnlessItFails)
{
  CoutCapture out;
  host.command("KesmoProbe/analyze", OSCMessageBuilder().i(99));
  host.waitIdle();
  newInstance(20);
  host.waitIdle();
  host.command("KesmoProbe/analyze", OSCMessageBuilder().i(20));
  host.waitIdle();
  newInstance(21, 0);
  host.waitIdle();
  host.command("KesmoProbe/analyze", OSCMessageBuilder().i(21));
  host.waitIdle();
  const auto replies = host.takeReplies();
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], reply("/KesmoProbe/analyze", {99}));
  EXPECT_EQ(replies[1], reply("/KesmoProbe/new", {1, 20}));
  EXPECT_EQ(replies[2], reply("/KesmoProbe/new", {1, 21}));
  EXPECT_EQ(replies[3], reply("/KesmoProbe/analyze", {21}));
  EXPECT_EQ(out.text(), "ERROR: KesmoProbe no instance with ID 99\n"
                        "ERROR: KesmoProbe - Source Buffer Supplied But Invalid\n");
}

TEST_F(HostCommands, QueryUnitBindingRules)
{
  newInstance(3);
  newInstance(4);
  host.waitIdle();
  const std::vector<float> controls = {-1, 0, -1, 1024, -1, -1, 16384};
  auto                     inputs = [&](float id) {
    std::vector<float> in = {0, id};
    in.insert(in.end(), controls.begin(), controls.end());
    return in;
  };
  CoutCapture out;
  Unit*       unit = host.makeUnit("KesmoProbeQuery", inputs(3));
  host.runUnit(unit, 2);
  EXPECT_EQ(out.text(), "");
  // Rebinding follows input 1; an identifier without an instance is silent.
  host.setInput(unit, 1, 4);
  host.runUnit(unit, 1);
  host.setInput(unit, 1, 5);
  host.runUnit(unit, 1);
  EXPECT_EQ(out.text(), "");
  host.setInput(unit, 1, 4);
  host.runUnit(unit, 1);
  host.command("KesmoProbe/free", OSCMessageBuilder().i(4));
  host.waitIdle();
  host.runUnit(unit, 2);
  EXPECT_EQ(out.text(), "ERROR: KesmoProbe no instance with ID 4\nERROR: KesmoProbe no instance with ID 4\n");

  // Too few controls: one line at binding, then silence.
  std::vector<float> shortInputs = {0, 3, -1, 0, -1, 1024, -1, -1};
  CoutCapture        second;
  Unit*              shortUnit = host.makeUnit("KesmoProbeQuery", shortInputs);
  const std::string  text = second.text();
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "ERROR: KesmoProbe wrong number of arguments.Fewer parameters than exepected. Got 6expect at least7\n");
  host.destroyUnit(shortUnit);
  host.destroyUnit(unit);
}

TEST_F(HostCommands, QueryUnitNeverWaitsForTheTable)
{
  newInstance(6);
  host.waitIdle();
  std::vector<float> in = {0, 6, -1, 0, -1, 1024, -1, -1, 16384};
  ProbeTable::mSpinlock.lock(); // as if the other thread were in the table
  Unit* unit = host.makeUnit("KesmoProbeQuery", in);
  ProbeTable::mSpinlock.unlock();
  host.command("KesmoProbe/flush", OSCMessageBuilder());
  host.waitIdle();
  CoutCapture out;
  host.runUnit(unit, 1);
  EXPECT_EQ(out.text(), ""); // never bound, so it cannot miss the instance
  host.destroyUnit(unit);
}

} // namespace
} // namespace test
} // namespace kesmo

namespace kesmo {
namespace test {
namespace {

TEST_F(HostCommands, QueryUnitPlaysTheAnalysedModel)
{
  // A source of a ramp; the probe's frames fed back in order give it back,
  // delayed by half a window (minus the block the constructor computes).
  SndBuf& source = host.server().buffer(0);
  for (int i = 0; i < source.frames; ++i) source.data[i] = static_cast<float>((i % 1000) / 1000.0);
  newInstance(30, 0);
  host.command("KesmoProbe/analyze", OSCMessageBuilder().i(30));
  host.waitIdle();
  const std::vector<float> in = {0, 30, 0, 0, -1, 1024, -1, -1, 16384};
  Unit*                    unit = host.makeUnit("KesmoProbeQuery", in);
  std::vector<float>       played;
  for (int b = 0; b < 40; ++b)
  {
    host.runUnit(unit, 1);
    const auto block = host.output(unit);
    played.insert(played.end(), block.begin(), block.end());
  }
  const int lag = 512 - 64;
  double    worst = 0;
  for (std::size_t i = lag + 1024; i < played.size(); ++i)
    worst = std::max(worst, std::abs(static_cast<double>(played[i]) - source.data[i - lag]));
  EXPECT_LT(worst, 1e-5);
  host.destroyUnit(unit);
}

} // namespace
} // namespace test
} // namespace kesmo

namespace kesmo {
namespace test {
namespace {

// A synth of its own, apart from the fake server's: its graph record, two
// local buffers (a ramp of 4410 frames, one frame for the info value) and
// their samples, all freed with it, as the server frees a synth's graph.
struct SynthWithLocalBuffers
{
  SynthWithLocalBuffers() : locals(2), ramp(4410), info(1, 0.f)
  {
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>((i % 1000) / 1000.0);
    fill(locals[0], ramp);
    fill(locals[1], info);
    graph.mLocalSndBufs = locals.data();
    graph.localBufNum = 2;
    graph.localMaxBufNum = 2;
  }

  static void fill(SndBuf& record, std::vector<float>& samples)
  {
    record.samplerate = 44100;
    record.sampledur = 1.0 / 44100;
    record.data = samples.data();
    record.channels = 1;
    record.frames = static_cast<int>(samples.size());
    record.samples = record.frames;
  }

  Graph               graph{};
  std::vector<SndBuf> locals;
  std::vector<float>  ramp;
  std::vector<float>  info;
};

bool replied(const std::vector<std::vector<char>>& replies, const std::vector<char>& wanted)
{
  for (const auto& r : replies)
    if (r == wanted) return true;
  return false;
}

TEST_F(HostCommands, LocalBuffersGoWithTheirSynth)
{
  host.server().allocBuffer(1, 1, 1, 44100); // a global output buffer of one frame
  newInstance(40);
  host.waitIdle();
  const float firstLocal = static_cast<float>(host.world()->mNumSndBufs);
  auto        synth = std::make_unique<SynthWithLocalBuffers>();
  // The synth's first local buffer as the source, the global one as output.
  Unit* unit = host.makeUnit("KesmoProbeQuery", {0, 40, firstLocal, 0, 1, 1024, -1, -1, 16384}, 1, &synth->graph);
  host.runUnit(unit, 2);
  host.command("KesmoProbe/analyze", OSCMessageBuilder().i(40));
  host.waitIdle();
  EXPECT_TRUE(replied(host.takeReplies(), reply("/KesmoProbe/analyze", {40}))) << "analysed from the local buffer";
  const auto  entry = ProbeTable::lookup(40);
  const auto* output = entry->mParams.get<2>().get();
  ASSERT_NE(output, nullptr);

  // The synth goes: the local source goes from the instance's values, the
  // global output stays; an analysis then finds no source.
  host.destroyUnit(unit);
  synth.reset();
  EXPECT_EQ(entry->mParams.get<0>(), nullptr);
  EXPECT_EQ(entry->mParams.get<2>().get(), output);
  CoutCapture out;
  host.command("KesmoProbe/analyze", OSCMessageBuilder().i(40));
  host.waitIdle();
  EXPECT_EQ(host.takeReplies(), std::vector<std::vector<char>>());
  EXPECT_EQ(out.text(), "ERROR: KesmoProbe - Source Buffer Supplied But Invalid\n");
}

TEST_F(HostCommands, LocalBuffersGoWithTheirSynthWhileTheValuesAreCopied)
{
  // A ramp in the global source; another synth's unit plays it, with no
  // output buffer, beside the unit of the synth that goes.
  SndBuf& source = host.server().buffer(0);
  for (int i = 0; i < source.frames; ++i) source.data[i] = static_cast<float>((i % 1000) / 1000.0);
  newInstance(41, 0);
  host.command("KesmoProbe/analyze", OSCMessageBuilder().i(41));
  host.waitIdle();
  host.takeReplies();
  Unit*       other = host.makeUnit("KesmoProbeQuery", {0, 41, 0, 0, -1, 1024, -1, -1, 16384});
  const float firstLocal = static_cast<float>(host.world()->mNumSndBufs);
  auto        synth = std::make_unique<SynthWithLocalBuffers>();
  Unit*       unit =
    host.makeUnit("KesmoProbeQuery", {0, 41, firstLocal, 0, firstLocal + 1, 1024, -1, -1, 16384}, 1, &synth->graph);
  host.runUnit(unit, 20);
  EXPECT_NE(synth->info[0], 0.f) << "the info value reaches the local output buffer";

  // While an analysis copies the values, the synth goes; the other unit
  // cannot write its controls then, and plays with the values left behind.
  const auto entry = ProbeTable::lookup(41);
  entry->mParams.update([&] {
    host.destroyUnit(unit);
    synth.reset();
    host.runUnit(other, 20);
  });
  // What was left refers to nothing: an analysis finds no source.
  CoutCapture out;
  host.command("KesmoProbe/analyze", OSCMessageBuilder().i(41));
  host.waitIdle();
  EXPECT_EQ(host.takeReplies(), std::vector<std::vector<char>>());
  EXPECT_EQ(out.text(), "ERROR: KesmoProbe - Source Buffer Supplied But Invalid\n");
  // The other unit's controls reach the values again at its next block.
  host.runUnit(other, 1);
  host.command("KesmoProbe/analyze", OSCMessageBuilder().i(41));
  host.waitIdle();
  EXPECT_TRUE(replied(host.takeReplies(), reply("/KesmoProbe/analyze", {41})));
  host.destroyUnit(other);
}

} // namespace
} // namespace test
} // namespace kesmo
