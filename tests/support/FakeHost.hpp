#pragma once

#include "support/FakeServer.hpp"
#include "support/OSCMessageBuilder.hpp"

#include <SC_InterfaceTable.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Graph;
struct InterfaceTable;
struct ReplyAddress;
struct Unit;

namespace kesmo {
namespace test {

/// A FakeServer that also behaves like the server's two threads for the
/// plug-in's commands and units, for in-process tests of the host binding:
///
/// - `load` records every registration (plug-in commands, units, unit
///   commands) in order;
/// - `command` runs a registered plug-in command's handler on the
///   "real-time" thread; its asynchronous stages then run as the server runs
///   them: stage 2 and 4 on the "non-real-time" thread, stage 3 and the
///   clean-up on the real-time thread, a false stage ending the command;
/// - replies sent through the reply address a command carried are kept;
/// - units of a registered unit definition are built, run block by block
///   and destroyed on the real-time thread.
///
/// One FakeHost may exist at a time (the server's define functions carry no
/// context).
class FakeHost
{
public:
  struct Registration
  {
    std::string kind; // "command", "unit" or "unit command"
    std::string name; // for a unit command: class name + " " + command name
  };

  explicit FakeHost(const FakeServer::Options& options = FakeServer::Options());
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  FakeServer&     server() { return mServer; }
  World*          world() { return mServer.world(); }
  InterfaceTable* table() { return mServer.table(); }

  void                             load(void (*loadFunction)(InterfaceTable*));
  const std::vector<Registration>& registrations() const { return mRegistrations; }

  /// Runs a plug-in command on the real-time thread, with a reply address
  /// unless withReply is false. Returns at once; see waitIdle.
  void command(const std::string& name, const OSCMessageBuilder& args, bool withReply = true);

  /// Runs code on one of the two threads and returns at once.
  void onRealTime(std::function<void()> task);
  void onNonRealTime(std::function<void()> task);

  /// Waits until both threads are idle and no asynchronous command is in
  /// flight.
  void waitIdle();

  /// Every reply packet received so far, oldest first, removed.
  std::vector<std::vector<char>> takeReplies();
  /// Completion messages the server would have performed (after stage 3).
  std::vector<std::vector<char>> takeCompletions();

  /// A unit of a registered definition with the given inputs (control
  /// rate, one sample each) and audio outputs, built on the real-time
  /// thread. Returns after construction. The record is placed as the
  /// server places the units of a synth with an odd number of controls: 4
  /// bytes past an 8-byte boundary. The unit's synth is the server's graph
  /// unless another is given (a test that frees a synth's memory itself).
  Unit* makeUnit(const std::string& unitName, const std::vector<float>& inputs, int outputs = 1,
                 Graph* parent = nullptr);
  /// Sets an input's value for the next blocks (real-time thread).
  void setInput(Unit* unit, int input, float value);
  /// Runs blocks of the unit on the real-time thread and waits for them.
  void runUnit(Unit* unit, int blocks);
  /// Runs blocks of the unit on the calling thread (a task given to
  /// onRealTime, for example, to look at the blocks alone).
  static void runBlocks(Unit* unit, int blocks);
  /// Output samples of the unit's last block.
  std::vector<float> output(Unit* unit, int channel = 0);
  void               destroyUnit(Unit* unit);

private:
  struct Worker;
  struct UnitRecord;
  struct Async;

  static FakeHost* current();
  static bool      definePlugInCmd(const char* name, PlugInCmdFunc func, void* userData);
  static bool defineUnit(const char* name, std::size_t size, UnitCtorFunc ctor, UnitDtorFunc dtor, uint32 flags);
  static bool defineUnitCmd(const char* className, const char* name, UnitCmdFunc func);
  static int  doAsynchronousCommand(World* world, void* replyAddress, const char* cmdName, void* cmdData,
                                    AsyncStageFn stage2, AsyncStageFn stage3, AsyncStageFn stage4,
                                    AsyncFreeFn cleanup, int completionSize, void* completionData);
  static void clearUnitOutputs(Unit* unit, int samples);
  static void reply(::ReplyAddress* address, char* data, int size);

  void runStage(Async* async, int stage);

  FakeServer                                             mServer;
  std::vector<Registration>                              mRegistrations;
  std::map<std::string, std::pair<PlugInCmdFunc, void*>> mCommands;
  struct UnitDef
  {
    std::size_t  size;
    UnitCtorFunc ctor;
    UnitDtorFunc dtor;
  };
  std::map<std::string, UnitDef>           mUnitDefs;
  std::vector<std::unique_ptr<UnitRecord>> mUnits;
  std::unique_ptr<::ReplyAddress>          mReplyAddress;
  std::mutex                               mReplyMutex;
  std::vector<std::vector<char>>           mReplies;
  std::vector<std::vector<char>>           mCompletions;
  std::mutex                               mIdleMutex;
  std::condition_variable                  mIdle;
  int                                      mInFlight{0};
  std::unique_ptr<Worker>                  mRealTime;
  std::unique_ptr<Worker>                  mNonRealTime;
  FakeHost*                                mPrevious{nullptr};
};

} // namespace test
} // namespace kesmo
