// Whole blocks of each player's query unit, with an analysed model playing
// and an output buffer taking its info values, allocate nothing once the
// unit has settled; a control that names another buffer costs one adaptor.

// gtest first: the server's interface header defines macros such as Print.
#include <gtest/gtest.h>

#include "support/AllocationCounter.hpp"
#include "support/FakeHost.hpp"

#include "host/KesmoSCWrapper.hpp"
#include "framework/ClientWrapper.hpp"
#include "players/pellorin/PellorinClient.hpp"
#include "players/suvasta/SuvastaClient.hpp"
#include "players/talmera/TalmeraClient.hpp"

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace kesmo {
namespace test {
namespace {

template <typename Client>
using Binding = client::KesmoSCWrapper<client::ClientWrapper<Client>>;

constexpr int kSource = 0;
constexpr int kOutput = 1;
constexpr int kOtherOutput = 2;
constexpr int kID = 7;

struct Player
{
  const char* name;
  void (*load)(InterfaceTable*);
  int                numInfo;
  std::size_t        outputControl; // index of "outputBuffer" among the controls
  std::vector<float> controls;      // one per value, in list order
};

const Player kPlayers[] = {
  {"KesmoTalmera",
   [](InterfaceTable* ft) { Binding<client::talmera::TalmeraClient>::setup(ft, "KesmoTalmera"); },
   2,
   8,
   {kSource, 24, 0.3f, 4, 100, 0.1f, 1, 0, kOutput, 512, 128, -1, 16384}},
  {"KesmoSuvasta",
   [](InterfaceTable* ft) { Binding<client::suvasta::SuvastaClient>::setup(ft, "KesmoSuvasta"); },
   2,
   7,
   {kSource, 24, 0.3f, 10, 10, 1, 0, kOutput, 512, 128, -1, 16384}},
  {"KesmoPellorin",
   [](InterfaceTable* ft) { Binding<client::pellorin::PellorinClient>::setup(ft, "KesmoPellorin"); },
   4,
   6,
   {kSource, 24, 0.3f, 0, 0, 1, kOutput, 512, 128, -1, 16384}},
};

void PrintTo(const Player& player, std::ostream* out) { *out << player.name; }

// Counts what a task on the real-time thread allocates; the test thread
// only waits meanwhile and the non-real-time thread is idle.
long allocationsOfBlocks(FakeHost& host, Unit* unit, int blocks)
{
  long counted = -1;
  host.onRealTime([&] {
    AllocationCounter allocations;
    FakeHost::runBlocks(unit, blocks);
    counted = allocations.count();
  });
  host.waitIdle();
  return counted;
}

class QueryUnitAllocations : public ::testing::TestWithParam<Player>
{};

TEST_P(QueryUnitAllocations, SteadyBlocksAllocateNothing)
{
  const Player& player = GetParam();
  FakeHost      host;
  host.load(player.load);
  // One second of a gliding tone with a beat, so that frames differ.
  SndBuf& source = host.server().allocBuffer(kSource, 48000, 1, 48000);
  for (int i = 0; i < source.frames; ++i)
  {
    const double t = i / 48000.0;
    source.data[i] =
      static_cast<float>(0.5 * std::sin(2 * M_PI * (200 + 300 * t) * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
  }
  host.server().allocBuffer(kOutput, player.numInfo, 1, 48000);
  host.server().allocBuffer(kOtherOutput, player.numInfo, 1, 48000);

  const std::string name = player.name;
  OSCMessageBuilder creation;
  creation.i(kID);
  for (float v : player.controls) creation.f(v);
  host.command(name + "/new", creation);
  host.command(name + "/analyze", OSCMessageBuilder().i(kID));
  host.waitIdle();
  bool analysed = false;
  for (const auto& packet : host.takeReplies())
    analysed = analysed || std::string(packet.data()) == "/" + name + "/analyze";
  ASSERT_TRUE(analysed);

  std::vector<float> inputs = {0, kID};
  inputs.insert(inputs.end(), player.controls.begin(), player.controls.end());
  Unit* unit = host.makeUnit(name + "Query", inputs);
  host.runUnit(unit, 20); // takes the model in and builds the streaming buffers

  EXPECT_EQ(allocationsOfBlocks(host, unit, 400), 0) << name;
  const SndBuf& info = host.server().realTimeBuffer(kOutput);
  bool          written = false;
  for (int i = 0; i < player.numInfo; ++i) written = written || info.data[i] != 0;
  EXPECT_TRUE(written) << name << ": the info values reach the output buffer";

  // Another output buffer: one new adaptor, then nothing again.
  const int outputInput = static_cast<int>(2 + player.outputControl);
  host.setInput(unit, outputInput, kOtherOutput);
  EXPECT_EQ(allocationsOfBlocks(host, unit, 1), 1) << name;
  EXPECT_EQ(allocationsOfBlocks(host, unit, 200), 0) << name;
  const SndBuf& other = host.server().realTimeBuffer(kOtherOutput);
  written = false;
  for (int i = 0; i < player.numInfo; ++i) written = written || other.data[i] != 0;
  EXPECT_TRUE(written) << name << ": the info values follow the control";

  // An update replaces the instance's buffer handles; the unit's next
  // blocks hand their own back without allocating.
  OSCMessageBuilder update;
  update.i(kID);
  for (float v : player.controls) update.f(v);
  host.command(name + "/setParams", update);
  host.waitIdle();
  EXPECT_EQ(allocationsOfBlocks(host, unit, 50), 0) << name;

  host.destroyUnit(unit);
  host.command(name + "/flush", OSCMessageBuilder());
  host.waitIdle();
}

INSTANTIATE_TEST_SUITE_P(Players, QueryUnitAllocations, ::testing::ValuesIn(kPlayers),
                         [](const ::testing::TestParamInfo<Player>& info) { return std::string(info.param.name); });

} // namespace
} // namespace test
} // namespace kesmo
