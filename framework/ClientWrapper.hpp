#pragma once

#include "framework/KesmoContext.hpp"
#include "framework/ParameterSet.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorView.hpp"

#include <cstddef>
#include <tuple>
#include <utility>
#include <vector>

namespace kesmo {
namespace client {

/// Binds a client type to the framework. A client provides:
///   using ParamDescType = ...;                      // its parameter list type
///   static constexpr const ParamDescType& getParameterDescriptors();
///   static constexpr auto getMessageDescriptors();  // defineMessages(makeMessage("analyze", &C::analyze))
///   explicit C(ParameterSetView<ParamDescType>& params);   // keeps a reference
///   void setParams(ParameterSetView<ParamDescType>& params);
///   index audioChannelsIn() const, audioChannelsOut() const, controlChannelsOut() const;
///   void sampleRate(double);
///   void process(std::vector<KesmoTensorView<float, 1>>& inputs,
///                std::vector<KesmoTensorView<float, 1>>& outputs, KesmoContext& context);
/// The wrapper keeps a pointer to the instance's parameters beside the client
/// it builds in place from them.
template <typename C>
class ClientWrapper
{
public:
  using Client = C;
  using ParamDescType = typename C::ParamDescType;
  using ParamSetType = ParameterSet<ParamDescType>;
  using ParamSetViewType = ParameterSetView<ParamDescType>;

  static constexpr const ParamDescType& descript = C::getParameterDescriptors();
  static constexpr auto                 messages = C::getMessageDescriptors();
  static constexpr std::size_t          numMessages = std::tuple_size<decltype(messages)>::value;

  explicit ClientWrapper(ParamSetType& params) : mParams(&params), mClient(params) {}

  ClientWrapper(const ClientWrapper&) = delete;
  ClientWrapper& operator=(const ClientWrapper&) = delete;

  /// Points both the wrapper and the client at the given parameters.
  void setParams(ParamSetType& params)
  {
    mParams = &params;
    mClient.setParams(params);
  }

  ParamSetType& params() { return *mParams; }
  Client&       client() { return mClient; }

  template <std::size_t I>
  static constexpr const char* messageName()
  {
    return std::get<I>(messages).name;
  }

  template <std::size_t I>
  auto invokeMessage()
  {
    return (mClient.*(std::get<I>(messages).method))();
  }

  index audioChannelsIn() const { return mClient.audioChannelsIn(); }
  index audioChannelsOut() const { return mClient.audioChannelsOut(); }
  index controlChannelsOut() const { return mClient.controlChannelsOut(); }
  void  sampleRate(double rate) { mClient.sampleRate(rate); }

  void process(std::vector<KesmoTensorView<float, 1>>& inputs, std::vector<KesmoTensorView<float, 1>>& outputs,
               KesmoContext& context)
  {
    mClient.process(inputs, outputs, context);
  }

private:
  ParamSetType* mParams;
  Client        mClient;
};

} // namespace client
} // namespace kesmo
