/*
 * Plays the server's two threads in-process. Two workers each run a queue of tasks in order, and
 * one in-flight count spans both, which tells waitIdle when the posted work is done. The
 * constructor points entries of the interface table at static functions, and the define and
 * asynchronous ones find their instance through a file-level pointer. A plug-in's load function
 * fills the command and unit maps; command then posts a handler, whose asynchronous stages hop
 * between the workers and end with a clean-up on the real-time one. Unit construction, input
 * changes, runUnit and destruction share the real-time queue and so happen in call order.
 */
#include "support/FakeHost.hpp"

#include "host/ReplyAddress.hpp"
#include "host/UnitFields.hpp"

#include <SC_PlugIn.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace kesmo {
namespace test {

namespace {
FakeHost* sCurrentHost = nullptr;
} // namespace

/// One thread running tasks in order.
struct FakeHost::Worker
{
  // Members are initialised in declaration order and mThread is declared last, so the queue, the
  // mutex and mStop exist before run starts using them.
  explicit Worker(FakeHost& host) : mHost(host), mThread([this] { run(); }) {}

  // Stopping does not discard work: run leaves its loop only when mStop is set and the queue is
  // empty, so join returns after the tasks still queued have run.
  ~Worker()
  {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStop = true;
    }
    mWake.notify_all();
    mThread.join();
  }

  void post(std::function<void()> task)
  {
    {
      // Counted before the task is queued. A task that posts a follow-up is itself still counted
      // at that moment, so across a hop the count goes 1, 2, 1 instead of touching 0, and waitIdle
      // cannot return between two stages of a command.
      std::lock_guard<std::mutex> lock(mHost.mIdleMutex);
      ++mHost.mInFlight;
    }
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mTasks.push_back(std::move(task));
    }
    mWake.notify_all();
  }

  void run()
  {
    for (;;)
    {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mMutex);
        mWake.wait(lock, [this] { return mStop || !mTasks.empty(); });
        if (mTasks.empty()) return;
        task = std::move(mTasks.front());
        mTasks.pop_front();
      }
      // Runs with no lock held, so a task can post to either worker, its own included, without
      // deadlock.
      task();
      {
        std::lock_guard<std::mutex> lock(mHost.mIdleMutex);
        --mHost.mInFlight;
      }
      mHost.mIdle.notify_all();
    }
  }

  FakeHost&                         mHost;
  std::mutex                        mMutex;
  std::condition_variable           mWake;
  std::deque<std::function<void()>> mTasks;
  bool                              mStop{false};
  std::thread                       mThread;
};

/// The memory of one unit and of the wires and buffers it reads and writes.
/// The record sits 4 bytes past an 8-byte boundary, where the server puts
/// every unit of a synth with an odd number of controls, so its header is
/// written and read only through copies.
struct FakeHost::UnitRecord
{
  static constexpr std::size_t kMisalignment = 4;

  std::vector<char>               memory;
  std::vector<Wire>               inputWires;
  std::vector<Wire>               outputWires;
  std::vector<Wire*>              inputs;
  std::vector<Wire*>              outputs;
  std::vector<std::vector<float>> inputSamples;
  std::vector<std::vector<float>> outputSamples;
  std::vector<float*>             inBuf;
  std::vector<float*>             outBuf;
  UnitDtorFunc                    dtor{nullptr};

  Unit* unit() { return reinterpret_cast<Unit*>(memory.data() + kMisalignment); }
};

/// One asynchronous command on its way through the stages.
struct FakeHost::Async
{
  World*            world;
  void*             data;
  AsyncStageFn      stages[3];
  AsyncFreeFn       cleanup;
  std::vector<char> completion;
};

FakeHost::FakeHost(const FakeServer::Options& options) : mServer(options)
{
  mPrevious = sCurrentHost;
  sCurrentHost = this;
  InterfaceTable* ft = mServer.table();
  ft->fDefinePlugInCmd = &FakeHost::definePlugInCmd;
  ft->fDefineUnit = &FakeHost::defineUnit;
  ft->fDefineUnitCmd = &FakeHost::defineUnitCmd;
  ft->fDoAsynchronousCommand = &FakeHost::doAsynchronousCommand;
  ft->fClearUnitOutputs = &FakeHost::clearUnitOutputs;
  mReplyAddress = std::make_unique<ReplyAddress>();
  mReplyAddress->mProtocol = 0;
  mReplyAddress->mPort = 57120;
  mReplyAddress->mSocket = 0;
  mReplyAddress->mReplyFunc = &FakeHost::reply;
  // The reply function is static; this pointer is how it gets back to its host.
  mReplyAddress->mReplyData = this;
  mRealTime = std::make_unique<Worker>(*this);
  mNonRealTime = std::make_unique<Worker>(*this);
}

// Units go first, while the real-time worker that runs their destructors still exists. destroyUnit
// empties a slot without erasing it, so this loop over mUnits stays valid. The non-real-time
// worker is joined before the real-time one because the tasks of each command end on the latter.
FakeHost::~FakeHost()
{
  waitIdle();
  for (auto& record : mUnits)
    if (record) destroyUnit(record->unit());
  mNonRealTime.reset();
  mRealTime.reset();
  sCurrentHost = mPrevious;
}

FakeHost* FakeHost::current()
{
  if (!sCurrentHost) throw std::logic_error("no FakeHost");
  return sCurrentHost;
}

void FakeHost::load(void (*loadFunction)(InterfaceTable*)) { loadFunction(mServer.table()); }

// Registering a name again replaces the handler but still adds an entry to the registrations, so
// the list shows duplicates that the map hides.
bool FakeHost::definePlugInCmd(const char* name, PlugInCmdFunc func, void* userData)
{
  FakeHost* host = current();
  host->mRegistrations.push_back({"command", name});
  host->mCommands[name] = {func, userData};
  return true;
}

bool FakeHost::defineUnit(const char* name, std::size_t size, UnitCtorFunc ctor, UnitDtorFunc dtor, uint32)
{
  FakeHost* host = current();
  host->mRegistrations.push_back({"unit", name});
  host->mUnitDefs[name] = {size, ctor, dtor};
  return true;
}

// Only the registration is recorded; the function is not kept, so a unit command cannot be run
// from here.
bool FakeHost::defineUnitCmd(const char* className, const char* name, UnitCmdFunc)
{
  current()->mRegistrations.push_back({"unit command", std::string(className) + " " + name});
  return true;
}

void FakeHost::command(const std::string& name, const OSCMessageBuilder& args, bool withReply)
{
  auto found = mCommands.find(name);
  if (found == mCommands.end()) throw std::logic_error("no command " + name);
  // The handler reads the packet on another thread after this call has returned, so the task
  // shares ownership of a copy of the bytes.
  auto  packet = std::make_shared<std::vector<char>>(args.bytes());
  void* reply = withReply ? mReplyAddress.get() : nullptr;
  auto  handler = found->second;
  onRealTime([this, handler, packet, reply] {
    sc_msg_iter iter(static_cast<int>(packet->size()), packet->data());
    handler.first(world(), handler.second, &iter, reply);
  });
}

// Called by a handler while it runs on the real-time thread. It only queues stage 2 and returns 0.
// The Async record is owned by the chain of tasks from here on, and the last of them deletes it.
int FakeHost::doAsynchronousCommand(World* world, void*, const char*, void* cmdData, AsyncStageFn stage2,
                                    AsyncStageFn stage3, AsyncStageFn stage4, AsyncFreeFn cleanup,
                                    int completionSize, void* completionData)
{
  FakeHost* host = current();
  auto*     async = new Async{world, cmdData, {stage2, stage3, stage4}, cleanup, {}};
  if (completionSize > 0 && completionData)
  {
    // Copied because the bytes are needed after stage 3, long after the caller's pointer has
    // served its purpose.
    const char* bytes = static_cast<const char*>(completionData);
    async->completion.assign(bytes, bytes + completionSize);
  }
  host->mNonRealTime->post([host, async] { host->runStage(async, 2); });
  return 0;
}

// Runs one stage and posts what follows. A full command goes 2 (non-real-time), 3 (real-time), 4
// (non-real-time), clean-up (real-time). If stage 2 returns false, the clean-up comes directly
// after it, and neither stage 3 nor the completion message happens.
void FakeHost::runStage(Async* async, int stage)
{
  AsyncStageFn fn = async->stages[stage - 2];
  // A null stage counts as one that succeeded, so the chain passes through it.
  const bool   carryOn = fn ? fn(async->world, async->data) : true;
  if (carryOn && stage == 3 && !async->completion.empty())
  {
    std::lock_guard<std::mutex> lock(mReplyMutex);
    mCompletions.push_back(async->completion);
  }
  if (!carryOn || stage == 4)
  {
    // Success and failure both end here, once per command, so cmdData is cleaned up and the record
    // deleted exactly once.
    mRealTime->post([async] {
      if (async->cleanup) async->cleanup(async->world, async->data);
      delete async;
    });
    return;
  }
  Worker* next = stage == 2 ? mRealTime.get() : mNonRealTime.get();
  next->post([this, async, stage] { runStage(async, stage + 1); });
}

void FakeHost::reply(ReplyAddress* address, char* data, int size)
{
  auto*                       host = static_cast<FakeHost*>(address->mReplyData);
  std::lock_guard<std::mutex> lock(host->mReplyMutex);
  host->mReplies.emplace_back(data, data + size);
}

void FakeHost::onRealTime(std::function<void()> task) { mRealTime->post(std::move(task)); }
void FakeHost::onNonRealTime(std::function<void()> task) { mNonRealTime->post(std::move(task)); }

// Must not be called from a task on either worker: that task is itself in flight, so the count
// could never reach 0. The same holds for makeUnit, runUnit, output and destroyUnit, which wait
// here.
void FakeHost::waitIdle()
{
  std::unique_lock<std::mutex> lock(mIdleMutex);
  mIdle.wait(lock, [this] { return mInFlight == 0; });
}

// Does not wait for work in progress; call waitIdle first to get the replies of commands already
// posted.
std::vector<std::vector<char>> FakeHost::takeReplies()
{
  std::lock_guard<std::mutex> lock(mReplyMutex);
  return std::exchange(mReplies, {});
}

std::vector<std::vector<char>> FakeHost::takeCompletions()
{
  std::lock_guard<std::mutex> lock(mReplyMutex);
  return std::exchange(mCompletions, {});
}

Unit* FakeHost::makeUnit(const std::string& unitName, const std::vector<float>& inputs, int outputs, Graph* parent)
{
  auto found = mUnitDefs.find(unitName);
  if (found == mUnitDefs.end()) throw std::logic_error("no unit " + unitName);
  auto       record = std::make_unique<UnitRecord>();
  const int  block = world()->mBufLength;
  const auto numInputs = inputs.size();
  // The extra bytes make room for the shifted start. Everything is zeroed, so the unit's own
  // fields after the header begin at 0. The registered size must cover at least a Unit, since a
  // whole header is stored below.
  record->memory.assign(found->second.size + UnitRecord::kMisalignment, 0);
  // Both wire vectors get their final size here because the later loops keep pointers to their
  // elements, which a reallocation would invalidate.
  record->inputWires.assign(numInputs, Wire{});
  record->outputWires.assign(outputs, Wire{});
  for (std::size_t i = 0; i < numInputs; ++i)
  {
    record->inputSamples.emplace_back(1, inputs[i]);
    record->inputWires[i].mCalcRate = calc_BufRate;
  }
  for (int i = 0; i < outputs; ++i)
  {
    record->outputSamples.emplace_back(block, 0.f);
    record->outputWires[i].mCalcRate = calc_FullRate;
  }
  for (std::size_t i = 0; i < numInputs; ++i)
  {
    record->inputWires[i].mBuffer = record->inputSamples[i].data();
    record->inputs.push_back(&record->inputWires[i]);
    record->inBuf.push_back(record->inputSamples[i].data());
  }
  for (int i = 0; i < outputs; ++i)
  {
    record->outputWires[i].mBuffer = record->outputSamples[i].data();
    record->outputs.push_back(&record->outputWires[i]);
    record->outBuf.push_back(record->outputSamples[i].data());
  }
  // Filled in as an aligned local and then copied into place, since the record itself is
  // misaligned for direct member writes. mCalcFunc is left null; the unit's constructor has to set
  // it before runBlocks can call it.
  Unit header{};
  header.mWorld = world();
  header.mParent = parent ? parent : mServer.graph();
  header.mNumInputs = static_cast<uint32>(numInputs);
  header.mNumOutputs = static_cast<uint32>(outputs);
  header.mCalcRate = calc_FullRate;
  header.mSpecialIndex = 0;
  header.mInput = record->inputs.data();
  header.mOutput = record->outputs.data();
  header.mRate = &world()->mFullRate;
  header.mInBuf = record->inBuf.data();
  header.mOutBuf = record->outBuf.data();
  header.mBufLength = block;
  Unit* unit = record->unit();
  client::impl::storeUnaligned(unit, header);
  record->dtor = found->second.dtor;
  UnitCtorFunc ctor = found->second.ctor;
  onRealTime([ctor, unit] { ctor(unit); });
  // Also keeps the record alive during construction, as it is still owned by this function. Moving
  // it into mUnits afterwards moves only the pointer, so the unit's address stays the same.
  waitIdle();
  mUnits.push_back(std::move(record));
  return unit;
}

// Written by a task so that it cannot change a value in the middle of a runUnit block. It does not
// wait, but a later runUnit is queued behind it and sees the new value. The input index is not
// checked.
void FakeHost::setInput(Unit* unit, int input, float value)
{
  float* in = client::impl::UnitFields(unit).input(static_cast<std::size_t>(input));
  onRealTime([in, value] { in[0] = value; });
}

void FakeHost::runBlocks(Unit* unit, int blocks)
{
  // Read by copy because of the misaligned header, and read once: a calculation function that a
  // block installs takes effect from the next call.
  const auto calculate =
    client::impl::loadUnaligned<UnitCalcFunc>(reinterpret_cast<const char*>(unit) + offsetof(Unit, mCalcFunc));
  const int length = client::impl::UnitFields(unit).bufLength();
  for (int b = 0; b < blocks; ++b) calculate(unit, length);
}

void FakeHost::runUnit(Unit* unit, int blocks)
{
  onRealTime([unit, blocks] { runBlocks(unit, blocks); });
  waitIdle();
}

std::vector<float> FakeHost::output(Unit* unit, int channel)
{
  waitIdle();
  const client::impl::UnitFields fields(unit);
  const float*                   out = fields.output(static_cast<std::size_t>(channel));
  return std::vector<float>(out, out + fields.bufLength());
}

// Does nothing for a unit that is unknown or already destroyed.
void FakeHost::destroyUnit(Unit* unit)
{
  for (auto& record : mUnits)
  {
    if (record && record->unit() == unit)
    {
      UnitDtorFunc dtor = record->dtor;
      if (dtor) onRealTime([dtor, unit] { dtor(unit); });
      // The memory may go only after the destructor and the tasks queued earlier for this unit
      // have finished.
      waitIdle();
      record.reset();
      return;
    }
  }
}

// The count is per output and must not exceed the block length, which is the size of each output
// buffer.
void FakeHost::clearUnitOutputs(Unit* unit, int samples)
{
  const client::impl::UnitFields fields(unit);
  for (uint32 i = 0; i < fields.numOutputs(); ++i) std::memset(fields.output(i), 0, sizeof(float) * samples);
}

} // namespace test
} // namespace kesmo
