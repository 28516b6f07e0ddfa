#pragma once

#include "host/FloatControlsIter.hpp"
#include "host/ParameterReaders.hpp"
#include "framework/KesmoContext.hpp"
#include "framework/Result.hpp"
#include "framework/TruncateToInteger.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorView.hpp"

#include <SC_PlugIn.h>
#include <SC_PlugIn.hpp>

#include <array>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace kesmo {
namespace client {
namespace impl {

/// Bridge between a unit and a client: checks the unit's control count and
/// maps the unit's inputs and outputs onto the client's views each block.
template <typename Client, typename Wrapper>
class RealTimeBase
{
  using ParamSetType = typename Client::ParamSetType;
  using ResultArray = std::array<Result, ParamSetType::size()>;

public:
  /// Binding: returns false (after printing why) when the unit has fewer
  /// controls than the client's parameters take; the lists stay empty then.
  bool init(Unit* unit, Client& client, FloatControlsIter& controls)
  {
    client.sampleRate(unit->mWorld->mSampleRate);
    const index total = ParamSetType::totalValues();
    mInputConnections.clear();
    mOutputConnections.clear();
    mInputs.clear();
    mOutputs.clear();
    if (controls.size() < total)
    {
      Result r(Result::Status::kError, "Fewer parameters than exepected. Got ", controls.size(), "expect at least",
               total);
      std::cout << "ERROR: " << Wrapper::getName() << " wrong number of arguments." << r.message() << std::endl;
      return false;
    }
    // The lists are rebuilt only here, at binding (allocates on the real-time thread).
    for (index i = 0; i < client.audioChannelsIn(); ++i)
    {
      mInputConnections.push_back(i < static_cast<index>(unit->mNumInputs) &&
                                  unit->mInput[i]->mCalcRate == calc_FullRate);
      mInputs.emplace_back();
    }
    for (index i = 0; i < client.audioChannelsOut(); ++i)
    {
      mOutputConnections.push_back(true);
      mOutputs.emplace_back();
    }
    for (index i = 0; i < client.controlChannelsOut(); ++i) mOutputs.emplace_back();
    return true;
  }

  /// One block: controls into the parameters, the silent constraint pass,
  /// views over the unit's buffers, then the client's processing.
  void next(Unit* unit, Client& client, ParamSetType& params, FloatControlsIter& controls, bool bound)
  {
    Result* results = nullptr;
    if (unit->mWorld->mVerbosity > 0)
    {
      if (!mResults) mResults.reset(new (std::nothrow) ResultArray()); // only with verbosity above 0
      if (mResults) results = mResults->data();
    }
    // An analysis copying the values holds their lock for a moment; the
    // controls then reach them at the next block.
    const bool written = params.tryUpdate([&] {
      params.template setParameterValuesRTImpl<ControlSetter>(results, Wrapper::getName(), unit, controls);
      params.constrainParameterValuesRTImpl(nullptr);
    });
    if (written && results)
      for (auto& r : *mResults)
        if (!r.ok()) Wrapper::printResult(unit->mWorld, r);
    if (!bound) return;

    // Assigning a view copies values, so the views are rebuilt over this
    // block's buffers (within the capacity reserved at binding).
    const index       blockSize = unit->mBufLength;
    const std::size_t numInputs = mInputs.size();
    const std::size_t numOutputs = mOutputs.size();
    mInputs.clear();
    for (std::size_t i = 0; i < numInputs; ++i)
      mInputs.push_back(mInputConnections[i] ? KesmoTensorView<float, 1>(unit->mInBuf[i], 0, blockSize)
                                             : KesmoTensorView<float, 1>());
    mOutputs.clear();
    for (std::size_t j = 0; j < numOutputs; ++j)
    {
      const bool exists = j < unit->mNumOutputs;
      const bool audio = j < mOutputConnections.size();
      if (exists && (!audio || mOutputConnections[j]))
        mOutputs.push_back(KesmoTensorView<float, 1>(unit->mOutBuf[j], 0, audio ? blockSize : 1));
      else
        mOutputs.push_back(KesmoTensorView<float, 1>());
    }
    client.process(mInputs, mOutputs, mContext);
  }

private:
  std::vector<bool>                      mInputConnections;
  std::vector<bool>                      mOutputConnections;
  std::vector<KesmoTensorView<float, 1>> mInputs;
  std::vector<KesmoTensorView<float, 1>> mOutputs;
  KesmoContext                           mContext;
  std::unique_ptr<ResultArray>           mResults;
};

/// The plug-in's unit: bound to one instance by identifier (input 1), it
/// feeds its controls (from input 2 + the special index on) into the
/// instance's parameters every block and lets the client write the block.
/// It never waits: the instance table is only tried, at binding.
template <typename NRT>
class NRTModelQueryUnit : public SCUnit
{
  using Client = typename NRT::ClientType;
  using Wrapper = typename NRT::WrapperType;
  using WeakEntry = typename NRT::WeakCacheEntryPointer;

public:
  static const char* name()
  {
    static const std::string text = std::string(Wrapper::getName()) + "Query";
    return text.c_str();
  }

  static void setup(InterfaceTable* ft)
  {
    ft->fDefineUnit(name(), sizeof(NRTModelQueryUnit), construct, destroy, 0);
  }

  NRTModelQueryUnit()
    : mControls(controlInputs(), static_cast<index>(mNumInputs) - mSpecialIndex - 2), mID(readID())
  {
    init(mID);
    mCalcFunc = make_calc_function<NRTModelQueryUnit, &NRTModelQueryUnit::next>();
    next(1);
    Wrapper::getInterfaceTable()->fClearUnitOutputs(this, 1);
  }

  /// Binds to the instance with this identifier, if the table can be had.
  void init(index id)
  {
    if (!NRT::mSpinlock.tryLock()) return; // busy: try again at a later block
    mID = id;
    mReady = false;
    mBound = false;
    auto found = NRT::mCache.find(id);
    mInstance = found == NRT::mCache.end() ? WeakEntry() : WeakEntry(found->second);
    if (auto entry = mInstance.lock())
    {
      mBound = mDelegate.init(this, entry->mClient, mControls);
      mReady = true;
    }
    NRT::mSpinlock.unlock();
  }

  void next(int)
  {
    const index id = readID();
    if (id != mID) init(id);
    // Whatever the client does not write this block is silence, not the
    // previous contents of the output buffers.
    clearOutputs();
    if (!mReady) return;
    auto entry = mInstance.lock();
    if (!entry)
    {
      NRT::printNotFound(id);
      return;
    }
    mControls.reset(controlInputs());
    mDelegate.next(this, entry->mClient, entry->mParams, mControls, mBound);
  } // a last reference dropped here destroys the instance on this thread

private:
  static void construct(Unit* unit) { new (static_cast<NRTModelQueryUnit*>(unit)) NRTModelQueryUnit(); }
  static void destroy(Unit* unit) { static_cast<NRTModelQueryUnit*>(unit)->~NRTModelQueryUnit(); }

  float** controlInputs() const
  {
    const index first = static_cast<index>(mSpecialIndex) + 2;
    return first < static_cast<index>(mNumInputs) ? mInBuf + first : nullptr;
  }

  index readID() const { return mNumInputs > 1 ? truncateToInt64(mInBuf[1][0]) : 0; }

  void clearOutputs()
  {
    for (uint32 i = 0; i < mNumOutputs; ++i)
      for (int s = 0; s < mBufLength; ++s) mOutBuf[i][s] = 0.f;
  }

  RealTimeBase<Client, Wrapper> mDelegate;
  FloatControlsIter             mControls;
  index                         mID;
  WeakEntry                     mInstance;
  bool                          mReady{false};
  bool                          mBound{false};
};

} // namespace impl
} // namespace client
} // namespace kesmo
