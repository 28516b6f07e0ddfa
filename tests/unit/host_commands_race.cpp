// The host binding's two threads racing each other, in-process, for the
// ThreadSanitizer build: flush and free during an analysis, and a playing
// unit binding and running while instances come and go, and a unit writing
// an output buffer that the other thread reallocates.

#include <gtest/gtest.h>

#include "support/CoutCapture.hpp"
#include "support/FakeHost.hpp"
#include "support/ProbePlugin.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kesmo {
namespace test {
namespace {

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
