#pragma once

#include "host/AudioThread.hpp"
#include "host/FloatControlsIter.hpp"
#include "host/ParameterReaders.hpp"
#include "host/SCBufferAdaptor.hpp"
#include "host/UnitFields.hpp"
#include "framework/KesmoContext.hpp"
#include "framework/ParameterTypes.hpp"
#include "framework/Result.hpp"
#include "framework/TruncateToInteger.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorView.hpp"

#include <SC_PlugIn.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kesmo {
namespace client {
namespace impl {

/// How many of a parameter list's entries are buffers.
template <typename ParamSet, std::size_t... N>
constexpr std::size_t countBufferParameters(std::index_sequence<N...>)
{
  return (std::size_t{0} + ... +
          std::size_t(std::is_same<typename ParamSet::template KindType<N>, BufferT>::value ||
                      std::is_same<typename ParamSet::template KindType<N>, InputBufferT>::value));
}

/// Bridge between a unit and a client: checks the unit's control count and
/// maps the unit's inputs and outputs onto the client's views each block.
/// WrappedClient is the client as the framework wraps it (ClientWrapper),
/// ServerBinding the plug-in's binding to the server (KesmoSCWrapper), which
/// gives the name and prints results.
template <typename WrappedClient, typename ServerBinding>
class RealTimeBase
{
  using ParamSetType = typename WrappedClient::ParamSetType;
  using ResultArray = std::array<Result, ParamSetType::size()>;

  static_assert(countBufferParameters<ParamSetType>(std::make_index_sequence<ParamSetType::size()>()) <=
                  BufferControls::kCapacity,
                "every buffer control of a unit keeps its adaptor");

public:
  /// Binding: returns false (after printing why) when the unit has fewer
  /// controls than the client's parameters take; the lists stay empty then.
  bool init(Unit* unit, WrappedClient& client, FloatControlsIter& controls)
  {
    const UnitFields fields(unit);
    client.sampleRate(fields.world()->mSampleRate);
    const index total = ParamSetType::totalValues();
    mInputConnections.clear();
    mOutputConnections.clear();
    mInputs.clear();
    mOutputs.clear();
    if (controls.size() < total)
    {
      Result r(Result::Status::kError, "Fewer parameters than exepected. Got ", controls.size(), "expect at least",
               total);
      std::cout << "ERROR: " << ServerBinding::getName() << " wrong number of arguments." << r.message()
                << std::endl;
      return false;
    }
    // The lists are rebuilt only here, at binding (allocates on the real-time thread).
    for (index i = 0; i < client.audioChannelsIn(); ++i)
    {
      mInputConnections.push_back(i < static_cast<index>(fields.numInputs()) &&
                                  fields.inputRate(static_cast<std::size_t>(i)) == calc_FullRate);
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
  void next(Unit* unit, WrappedClient& client, ParamSetType& params, FloatControlsIter& controls, bool bound)
  {
    const UnitFields fields(unit);
    Result*          results = nullptr;
    if (fields.world()->mVerbosity > 0)
    {
      if (!mResults) mResults.reset(new (std::nothrow) ResultArray()); // only with verbosity above 0
      if (mResults) results = mResults->data();
    }
    // An analysis copying the values holds their lock for a moment; the
    // controls then reach them at the next block.
    mBuffers.rewind();
    const bool written = params.tryUpdate([&] {
      params.template setParameterValuesRTImpl<ControlSetter>(results, ServerBinding::getName(), unit, controls,
                                                              mBuffers);
      params.constrainParameterValuesRTImpl(nullptr);
    });
    if (written && results)
      for (auto& r : *mResults)
        if (!r.ok()) ServerBinding::printResult(fields.world(), r);
    if (!bound) return;

    // Assigning a view copies values, so the views are rebuilt over this
    // block's buffers (within the capacity reserved at binding).
    const index       blockSize = fields.bufLength();
    const std::size_t numInputs = mInputs.size();
    const std::size_t numOutputs = mOutputs.size();
    mInputs.clear();
    for (std::size_t i = 0; i < numInputs; ++i)
      mInputs.push_back(mInputConnections[i] ? KesmoTensorView<float, 1>(fields.input(i), 0, blockSize)
                                             : KesmoTensorView<float, 1>());
    mOutputs.clear();
    for (std::size_t j = 0; j < numOutputs; ++j)
    {
      const bool exists = j < fields.numOutputs();
      const bool audio = j < mOutputConnections.size();
      if (exists && (!audio || mOutputConnections[j]))
        mOutputs.push_back(KesmoTensorView<float, 1>(fields.output(j), 0, audio ? blockSize : 1));
      else
        mOutputs.push_back(KesmoTensorView<float, 1>());
    }
    client.process(mInputs, mOutputs, mContext);
  }

  /// The unit is destroyed (audio thread), in the block in which the server
  /// frees its synth and the synth's local buffers. Every handle to them
  /// that the unit made gives no access from now on, and those it left in
  /// the instance's values are taken back ("no buffer", as a control of -1
  /// gives); handles to global buffers stay. The values' lock is only
  /// tried: while an analysis copies them, they and the copy keep the
  /// handles, which give no access any more.
  void synthFreed(ParamSetType* params)
  {
    mBuffers.synthFreed();
    if (params)
      params->tryUpdate([&] { dropLocalHandles(*params, std::make_index_sequence<ParamSetType::size()>()); });
  }

private:
  template <std::size_t... N>
  void dropLocalHandles(ParamSetType& params, std::index_sequence<N...>)
  {
    (dropLocalHandle<N>(params), ...);
  }

  template <std::size_t N>
  void dropLocalHandle(ParamSetType& params)
  {
    using Kind = typename ParamSetType::template KindType<N>;
    if constexpr (std::is_same<Kind, BufferT>::value || std::is_same<Kind, InputBufferT>::value)
    {
      auto& handle = params.template get<N>();
      // The unit's own handle still holds the adaptor: nothing is freed here.
      if (mBuffers.isLocalHandle(handle.get())) handle.reset();
    }
  }

  std::vector<bool>                      mInputConnections;
  std::vector<bool>                      mOutputConnections;
  std::vector<KesmoTensorView<float, 1>> mInputs;
  std::vector<KesmoTensorView<float, 1>> mOutputs;
  KesmoContext                           mContext;
  std::unique_ptr<ResultArray>           mResults;
  BufferControls                         mBuffers;
};

/// The plug-in's unit: bound to one instance by identifier (input 1), it
/// feeds its controls (from input 2 + the special index on) into the
/// instance's parameters every block and lets the client write the block.
/// It never waits: the instance table is only tried, at binding.
///
/// The server may place a unit record at an address aligned to 4 bytes only
/// (see UnitFields), so the record the server allocates is the server's
/// unit header followed by room for this object, which is built at the
/// first suitably aligned address behind the header; the header is read
/// through UnitFields only.
///
/// InstanceTable is the plug-in's table of instances (NonRealTime).
template <typename InstanceTable>
class NRTModelQueryUnit
{
  using WrappedClient = typename InstanceTable::ClientType;
  using ServerBinding = typename InstanceTable::WrapperType;
  using WeakEntry = typename InstanceTable::WeakCacheEntryPointer;

public:
  static const char* name()
  {
    static const std::string text = std::string(ServerBinding::getName()) + "Query";
    return text.c_str();
  }

  static void setup(InterfaceTable* ft)
  {
    ft->fDefineUnit(name(), static_cast<std::uint32_t>(recordSize()), construct, destroy, 0);
  }

  /// This unit's object inside the record the server allocated.
  static NRTModelQueryUnit* of(Unit* unit)
  {
    std::uintptr_t address = reinterpret_cast<std::uintptr_t>(unit) + sizeof(Unit);
    address = (address + alignof(NRTModelQueryUnit) - 1) & ~std::uintptr_t(alignof(NRTModelQueryUnit) - 1);
    return reinterpret_cast<NRTModelQueryUnit*>(address);
  }

  explicit NRTModelQueryUnit(Unit* unit)
    : mUnit(unit), mControls(controlInputs(), static_cast<index>(UnitFields(unit).numInputs()) -
                                                UnitFields(unit).specialIndex() - 2),
      mID(readID())
  {
    init(mID);
    UnitFields::setCalcFunction(unit, calculate);
    next();
    ServerBinding::getInterfaceTable()->fClearUnitOutputs(unit, 1);
  }

  ~NRTModelQueryUnit()
  {
    AudioThread::entered(UnitFields(mUnit).world());
    auto entry = mInstance.lock();
    mDelegate.synthFreed(entry ? &entry->mParams : nullptr);
  } // a last reference dropped here hands the instance to the non-real-time thread (NonRealTime::release)

  NRTModelQueryUnit(const NRTModelQueryUnit&) = delete;
  NRTModelQueryUnit& operator=(const NRTModelQueryUnit&) = delete;

  /// Binds to the instance with this identifier, if the table can be had
  /// at once; when it is busy nothing changes and a later block tries again.
  void init(index id)
  {
    WeakEntry found;
    if (!InstanceTable::tryGet(id, found)) return;
    mID = id;
    mReady = false;
    mBound = false;
    mInstance.swap(found);
    if (auto entry = mInstance.lock())
    {
      mBound = mDelegate.init(mUnit, entry->mClient, mControls);
      mReady = true;
    }
  } // the previous handle goes here, outside the table's lock

  void next()
  {
    // Buffers resolved during the block are the real-time table's records,
    // and what the block would free goes to the other thread.
    AudioThread::entered(UnitFields(mUnit).world());
    AudioBlockScope block;
    const index     id = readID();
    if (id != mID) init(id);
    // Whatever the client does not write this block is silence, not the
    // previous contents of the output buffers.
    clearOutputs();
    if (!mReady) return;
    auto entry = mInstance.lock();
    if (!entry)
    {
      InstanceTable::printNotFound(id);
      return;
    }
    mControls.reset(controlInputs());
    mDelegate.next(mUnit, entry->mClient, entry->mParams, mControls, mBound);
  } // a last reference dropped here hands the instance to the non-real-time thread (NonRealTime::release)

private:
  // The server's header, the largest padding `of` can need, this object;
  // rounded so that whatever the server places behind it keeps the
  // alignment it would have had.
  static constexpr std::size_t recordSize()
  {
    const std::size_t     size = sizeof(Unit) + alignof(NRTModelQueryUnit) + sizeof(NRTModelQueryUnit);
    constexpr std::size_t to = alignof(std::max_align_t);
    return (size + to - 1) / to * to;
  }

  static void construct(Unit* unit) { new (of(unit)) NRTModelQueryUnit(unit); }
  static void destroy(Unit* unit) { of(unit)->~NRTModelQueryUnit(); }
  static void calculate(Unit* unit, int) { of(unit)->next(); }

  float** controlInputs() const
  {
    const UnitFields fields(mUnit);
    const index      first = static_cast<index>(fields.specialIndex()) + 2;
    if (first >= static_cast<index>(fields.numInputs())) return nullptr;
    // The address of element `first` of a possibly misaligned array.
    return reinterpret_cast<float**>(reinterpret_cast<char*>(fields.inBuf()) +
                                     static_cast<std::size_t>(first) * sizeof(float*));
  }

  index readID() const
  {
    const UnitFields fields(mUnit);
    return fields.numInputs() > 1 ? truncateToInt64(fields.input(1)[0]) : 0;
  }

  void clearOutputs()
  {
    const UnitFields fields(mUnit);
    const int        length = fields.bufLength();
    for (std::uint32_t i = 0; i < fields.numOutputs(); ++i)
    {
      float* out = fields.output(i);
      for (int s = 0; s < length; ++s) out[s] = 0.f;
    }
  }

  Unit*                                      mUnit;
  RealTimeBase<WrappedClient, ServerBinding> mDelegate;
  FloatControlsIter                          mControls;
  index                                      mID;
  WeakEntry                                  mInstance;
  bool                                       mReady{false};
  bool                                       mBound{false};
};

} // namespace impl
} // namespace client
} // namespace kesmo
