#pragma once

// How the server reaches a plug-in (KesmoTalmera as the example).
//
// A command's route, e.g. "/cmd KesmoTalmera/analyze 3":
//   real-time thread, the handler: NonRealTime::doNew, doSetParams, doFree,
//     doFlush or KesmoSCMessaging::doMessage reads the arguments
//     (OSCArgReader, ParamsFromOSC) into a record and starts an asynchronous
//     command with the completion message (CompletionMessage);
//   non-real-time thread, stage 2: creates the instance (NonRealTime::add)
//     and replies, frees it and replies, or runs the client's analysis;
//   real-time thread, stage 3: true, and the server performs the completion
//     message;
//   non-real-time thread, stage 4: the analysis's reply;
//   real-time thread, the clean-up: the record goes back.
//   setParams does its work in the handler; flush clears the table in the
//   handler and has a release command's stage 2 destroy what it held.
//
// A block's route, a synth with a KesmoTalmeraQuery unit, on the real-time
// thread:
//   NRTModelQueryUnit::next: binds when input 1 changed (only tries the table
//     lock), takes a strong reference to the instance for the block;
//   RealTimeBase::next: the controls into the parameters (ControlSetter), the
//     silent constraint pass, views over the unit's buffers;
//   the client's process (PlayerClient): takes a newly analysed model in
//     (ModelHandover) and hands the one put aside off the audio thread
//     (DeferredRelease, NonRealTimeRelease);
//   STFTBufferedProcess: per hop the player's step fills a spectrum frame,
//     which is inverse-transformed, windowed and overlap-added; the block is
//     read out, normalised and written to the unit's output, the info values
//     to the output buffer;
//   the block's reference goes: when it was the last, the instance is handed
//     to the non-real-time thread to be destroyed (NonRealTime::release).

#include "host/Export.hpp"
#include "host/KesmoSCWrapper.hpp"
#include "framework/ClientWrapper.hpp"

#include <SC_InterfaceTable.h>

/// Defines the three C entry points the server looks for in a plug-in.
#define KESMO_DEFINE_PLUGIN(NAME, CLIENT)                                                                          \
  extern "C" KESMO_EXPORT int  api_version() { return sc_api_version; }                                            \
  extern "C" KESMO_EXPORT int  server_type() { return sc_server_scsynth; }                                         \
  extern "C" KESMO_EXPORT void load(InterfaceTable* table)                                                         \
  {                                                                                                                \
    ::kesmo::client::KesmoSCWrapper<::kesmo::client::ClientWrapper<CLIENT>>::setup(table, #NAME);                  \
  }
