#pragma once

#include "host/Console.hpp"
#include "host/NonRealTime.hpp"
#include "host/ParameterReaders.hpp"
#include "framework/Result.hpp"

#include <SC_PlugIn.h>
#include <iostream>
#include <string>

namespace kesmo {
namespace client {

/// Binds one wrapped client (ClientWrapper of the client type) to the
/// server: keeps the plug-in's name and the server's interface table for the
/// life of the process and registers the plug-in's commands and unit when
/// the server loads it.
template <typename WrappedClient>
class KesmoSCWrapper
{
public:
  using NRT = NonRealTime<WrappedClient, KesmoSCWrapper>;
  using ControlSetter = impl::ControlSetter;

  /// A non-null name replaces the stored one; every call returns it.
  static const char* getName(const char* name = nullptr)
  {
    static const char* stored = nullptr;
    if (name) stored = name;
    return stored;
  }

  /// A non-null table replaces the stored one; every call returns it.
  static InterfaceTable* getInterfaceTable(InterfaceTable* table = nullptr)
  {
    static InterfaceTable* stored = nullptr;
    if (table) stored = table;
    return stored;
  }

  static void setup(InterfaceTable* ft, const char* name)
  {
    getName(name);
    getInterfaceTable(ft);
    NRT::setup(ft, name);
    // The unit command is registered on the class named after the plug-in
    // itself, as the version report has always been reachable that way.
    ft->fDefineUnitCmd(name, "version", doVersionUnit);
    static const std::string versionCommand = std::string("/") + name + "/version";
    ft->fDefinePlugInCmd(versionCommand.c_str(), doVersion, nullptr);
  }

  static void printResult(World* world, const Result& result)
  {
    impl::printResultTo(std::cout, getName(), world, result);
  }

private:
  static void doVersion(World*, void*, sc_msg_iter*, void*) { impl::printVersionTo(std::cout); }
  static void doVersionUnit(Unit*, sc_msg_iter*) { impl::printVersionTo(std::cout); }
};

} // namespace client
} // namespace kesmo
