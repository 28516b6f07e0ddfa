// The host binding's two threads racing each other, in-process, for the
// ThreadSanitizer build: flush and free during an analysis, and a playing
// unit binding and running while instances come and go, and a unit writing
// an output buffer that the other thread reallocates.

#include <gtest/gtest.h>

#include "support/CoutCapture.hpp"
#include "support/FakeHost.hpp"
#include "support/ProbePlugin.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kesmo {
namespace test {
namespace {

using client::probe::ProbeWatch;

std::string address(const std::vector<char>& packet) { return std::string(packet.data()); }

std::int32_t lastInt(const std::vector<char>& packet)
{
  const auto* p = reinterpret_cast<const unsigned char*>(packet.data() + packet.size() - 4);
  return static_cast<std::int32_t>((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                   (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]));
}

class HostRaces : public ::testing::Test
{
protected:
  void SetUp() override
  {
    host.load(loadProbe);
    host.server().allocBuffer(0, 44100, 1, 44100);
    host.server().allocBuffer(1, 44100, 1, 44100);
  }
  void TearDown() override
  {
    host.command("KesmoProbe/flush", OSCMessageBuilder());
    host.waitIdle();
  }
  void newInstance(int id, int source, int delay)
  {
    OSCMessageBuilder b;
    host.command("KesmoProbe/new", probeValues(b.i(id), source, delay));
  }

  /// An analysed instance and a unit playing it.
  Unit* playing(int id)
  {
    newInstance(id, 0, 0);
    host.command("KesmoProbe/analyze", OSCMessageBuilder().i(id));
    host.waitIdle();
    Unit* unit = host.makeUnit("KesmoProbeQuery", {0, static_cast<float>(id), 0, 0, -1, 1024, -1, -1, 16384});
    host.runUnit(unit, 16); // takes the model in and makes its first hops
    return unit;
  }

  std::thread::id audioThread()
  {
    std::thread::id id;
    host.onRealTime([&id] { id = std::this_thread::get_id(); });
    host.waitIdle();
    return id;
  }

  static bool none(const std::vector<std::thread::id>& threads, std::thread::id audio)
  {
    return std::find(threads.begin(), threads.end(), audio) == threads.end();
  }

  CoutCapture out; // the threads print; keep it off the test log
  FakeHost    host;
};

TEST_F(HostRaces, FlushDuringAnAnalysis)
{
  newInstance(1, 0, 200);
  host.waitIdle();
  host.takeReplies();
  host.command("KesmoProbe/analyze", OSCMessageBuilder().i(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  host.command("KesmoProbe/flush", OSCMessageBuilder()); // real-time, while stage 2 runs
  host.waitIdle();
  const auto replies = host.takeReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(address(replies[0]), "/KesmoProbe/analyze");
  EXPECT_EQ(lastInt(replies[0]), 1);
  EXPECT_FALSE(ProbeTable::lookup(1)); // destroyed at the end of the analysis
}

TEST_F(HostRaces, FreeRightAfterAnAnalysis)
{
  newInstance(2, 0, 100);
  host.waitIdle();
  host.takeReplies();
  host.command("KesmoProbe/analyze", OSCMessageBuilder().i(2));
  host.command("KesmoProbe/free", OSCMessageBuilder().i(2));
  host.waitIdle();
  const auto replies = host.takeReplies();
  // The free's stage 2 runs after the analysis: the analysis ran on a live
  // instance, and the free replies before the analysis's stage 4 does.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(address(replies[0]), "/KesmoProbe/free");
  EXPECT_EQ(address(replies[1]), "/KesmoProbe/analyze");
  EXPECT_EQ(out.text().find("no instance"), std::string::npos);
}

TEST_F(HostRaces, UnitPlaysWhileInstancesComeAndGo)
{
  newInstance(10, 0, 0);
  host.waitIdle();
  std::vector<float> inputs = {0, 10, 0, 0, -1, 1024, -1, -1, 16384};
  Unit*              unit = host.makeUnit("KesmoProbeQuery", inputs);
  for (int round = 0; round < 200; ++round)
  {
    const int id = 100 + round % 7;
    newInstance(id, 1, 0);
    host.command("KesmoProbe/analyze", OSCMessageBuilder().i(id));
    host.onRealTime([unit] { FakeHost::runBlocks(unit, 1); });
    if (round % 3 == 0) host.command("KesmoProbe/free", OSCMessageBuilder().i(id));
    if (round % 5 == 4)
    {
      // The playing instance itself analysed while the unit writes its values.
      host.command("KesmoProbe/analyze", OSCMessageBuilder().i(10));
    }
    if (round % 50 == 49)
    {
      host.setInput(unit, 1, static_cast<float>(id)); // rebinding against the other thread's table access
      host.onRealTime([unit] { FakeHost::runBlocks(unit, 1); });
      host.setInput(unit, 1, 10);
    }
    host.onRealTime([unit] { FakeHost::runBlocks(unit, 1); });
  }
  host.waitIdle();
  host.command("KesmoProbe/flush", OSCMessageBuilder());
  host.onRealTime([unit] { FakeHost::runBlocks(unit, 1); });
  host.waitIdle();
  EXPECT_TRUE(ProbeTable::mCache.empty());
  host.destroyUnit(unit);
}

TEST_F(HostRaces, AFreeThatLandsDuringABlockLeavesTheInstanceToTheOtherThread)
{
  Unit*                 unit = playing(40);
  const std::thread::id audio = audioThread();
  host.takeReplies();
  ProbeWatch::take(ProbeWatch::clientsDestroyed);
  ProbeWatch::take(ProbeWatch::modelsDestroyed);

  // The free's stage 2 is held back until a block of the unit is inside its
  // step (holding the instance), and that block waits until the stage has
  // dropped the table's reference: the block's is then the last.
  std::promise<void> inBlock;
  std::promise<void> freed;
  host.onNonRealTime([&] { inBlock.get_future().wait(); });
  host.command("KesmoProbe/free", OSCMessageBuilder().i(40));
  ProbeWatch::onHop = [&] {
    host.onNonRealTime([&] { freed.set_value(); }); // queued after the free's stage 2
    inBlock.set_value();
    freed.get_future().wait();
  };
  host.onRealTime([unit] { FakeHost::runBlocks(unit, 8); }); // a hop every 8 blocks
  host.waitIdle();
  EXPECT_FALSE(ProbeWatch::onHop); // the hook ran

  const auto clients = ProbeWatch::take(ProbeWatch::clientsDestroyed);
  const auto models = ProbeWatch::take(ProbeWatch::modelsDestroyed);
  EXPECT_EQ(clients.size(), 1u);
  EXPECT_EQ(models.size(), 1u);
  EXPECT_TRUE(none(clients, audio)) << "the instance was destroyed on the audio thread";
  EXPECT_TRUE(none(models, audio)) << "its model was destroyed on the audio thread";
  const auto replies = host.takeReplies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(address(replies[0]), "/KesmoProbe/free");

  CoutCapture after;
  host.runUnit(unit, 2);
  EXPECT_EQ(after.text(), "ERROR: KesmoProbe no instance with ID 40\nERROR: KesmoProbe no instance with ID 40\n");
  host.destroyUnit(unit);
}

TEST_F(HostRaces, AFlushWhileUnitsPlayDestroysNothingOnTheAudioThread)
{
  Unit*                 first = playing(41);
  Unit*                 second = playing(42);
  const std::thread::id audio = audioThread();
  ProbeWatch::take(ProbeWatch::clientsDestroyed);
  ProbeWatch::take(ProbeWatch::modelsDestroyed);
  const std::size_t poolBefore = host.server().rtOutstanding();

  // The flush and the units' next blocks run back to back on the audio
  // thread: the blocks already find nothing.
  CoutCapture lines;
  host.command("KesmoProbe/flush", OSCMessageBuilder());
  host.onRealTime([first, second] {
    FakeHost::runBlocks(first, 1);
    FakeHost::runBlocks(second, 1);
  });
  host.waitIdle();
  EXPECT_EQ(lines.text(), "ERROR: KesmoProbe no instance with ID 41\nERROR: KesmoProbe no instance with ID 42\n");
  EXPECT_TRUE(ProbeTable::mCache.empty());
  const auto clients = ProbeWatch::take(ProbeWatch::clientsDestroyed);
  const auto models = ProbeWatch::take(ProbeWatch::modelsDestroyed);
  EXPECT_EQ(clients.size(), 2u);
  EXPECT_EQ(models.size(), 2u);
  EXPECT_TRUE(none(clients, audio));
  EXPECT_TRUE(none(models, audio));
  EXPECT_EQ(host.server().rtOutstanding(), poolBefore); // the flush's record went back to the pool
  host.destroyUnit(first);
  host.destroyUnit(second);
}

TEST_F(HostRaces, TheModelPutAsideIsReleasedOnceTheUnitHasTheNewOne)
{
  Unit*                 unit = playing(43);
  const std::thread::id audio = audioThread();
  ProbeWatch::take(ProbeWatch::modelsDestroyed);
  host.command("KesmoProbe/analyze", OSCMessageBuilder().i(43));
  host.waitIdle();
  EXPECT_TRUE(ProbeWatch::take(ProbeWatch::modelsDestroyed).empty()); // the first still plays
  host.runUnit(unit, 1); // takes the new model in and puts the first aside
  host.waitIdle();
  const auto models = ProbeWatch::take(ProbeWatch::modelsDestroyed);
  EXPECT_EQ(models.size(), 1u) << "the model put aside stays resident";
  EXPECT_TRUE(none(models, audio));
  host.destroyUnit(unit);
}

TEST_F(HostRaces, WithoutRoomInThePoolNothingIsDestroyedOnTheAudioThreadEither)
{
  Unit*                 unit = playing(44);
  const std::thread::id audio = audioThread();
  ProbeWatch::take(ProbeWatch::clientsDestroyed);
  ProbeWatch::take(ProbeWatch::modelsDestroyed);
  host.server().failRTAlloc(true);
  // The model put aside cannot be handed over: it stays put aside until the
  // next analysis releases it, on that analysis's thread.
  host.command("KesmoProbe/analyze", OSCMessageBuilder().i(44));
  host.waitIdle();
  host.runUnit(unit, 1);
  EXPECT_TRUE(ProbeWatch::take(ProbeWatch::modelsDestroyed).empty());
  host.command("KesmoProbe/analyze", OSCMessageBuilder().i(44));
  host.waitIdle();
  auto models = ProbeWatch::take(ProbeWatch::modelsDestroyed);
  EXPECT_EQ(models.size(), 1u);
  EXPECT_TRUE(none(models, audio));
  // A flush without room for its record hands its instances over one by one.
  host.command("KesmoProbe/flush", OSCMessageBuilder());
  host.waitIdle();
  host.server().failRTAlloc(false);
  const auto clients = ProbeWatch::take(ProbeWatch::clientsDestroyed);
  models = ProbeWatch::take(ProbeWatch::modelsDestroyed);
  EXPECT_EQ(clients.size(), 1u);
  EXPECT_EQ(models.size(), 2u); // the one playing and the one waiting
  EXPECT_TRUE(none(clients, audio));
  EXPECT_TRUE(none(models, audio));
  host.destroyUnit(unit);
}

TEST_F(HostRaces, OutputBufferReallocatedWhileAUnitWritesIt)
{
  // /b_alloc and /b_free of the unit's output buffer, as the server runs
  // them: the mirror's record changes on the non-real-time thread while the
  // unit writes, the real-time table only between blocks.
  host.server().allocBuffer(2, 1, 1, 44100);
  OSCMessageBuilder b;
  host.command("KesmoProbe/new", probeValues(b.i(20), 0, 0, 2));
  host.command("KesmoProbe/analyze", OSCMessageBuilder().i(20));
  host.waitIdle();
  std::vector<float> inputs = {0, 20, 0, 0, 2, 1024, -1, -1, 16384};
  Unit*              unit = host.makeUnit("KesmoProbeQuery", inputs);
  FakeServer&        server = host.server();
  for (int round = 0; round < 300; ++round)
  {
    const int frames = round % 3 == 2 ? 0 : 1 + round % 2;
    host.onNonRealTime([&server, frames] { server.allocMirror(2, frames, 1, 44100); });
    host.onRealTime([unit] { FakeHost::runBlocks(unit, 4); });
    // As in the server, the real-time table takes the new record only after
    // the non-real-time stage has written it.
    host.waitIdle();
    host.onRealTime([&server] { server.copyMirrorToRealTime(2); });
    host.onRealTime([unit] { FakeHost::runBlocks(unit, 4); });
    host.waitIdle(); // and the next stage writes the mirror only after the copy
  }
  host.onNonRealTime([&server] { server.allocMirror(2, 1, 1, 44100); });
  host.waitIdle();
  host.onRealTime([&server] { server.copyMirrorToRealTime(2); });
  host.runUnit(unit, 40);
  // The values still arrive: the probe's frame counter has moved on.
  EXPECT_GT(server.realTimeBuffer(2).data[0], 0.f);
  host.destroyUnit(unit);
}

} // namespace
} // namespace test
} // namespace kesmo
