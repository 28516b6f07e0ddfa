#pragma once

// What the benchmarks share: the test recording (first channel of a 16-bit
// PCM WAV file as doubles in [-1, 1), repeated to any length), the process's
// peak memory, an analysis timed with what it adds to the resident memory,
// per-hop steps timed one by one and a summary of their times, and the
// longest source a memory estimate admits.

#include "core/KesmoIndex.hpp"
#include "tests/support/ResidentMemory.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/resource.h>
#include <vector>

namespace kesmo {
namespace bench {

/// Samples of channel 0 and the sample rate; empty on any failure.
struct WavChannel
{
  std::vector<double> samples;
  double              sampleRate = 0;
};

inline WavChannel readWavChannel0(const char* path)
{
  std::ifstream     file(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto              u16 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8;
  };
  auto       u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  WavChannel out;
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) || std::memcmp(bytes.data() + 8, "WAVE", 4))
    return out;
  std::uint32_t channels = 0, bits = 0, rate = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();)
  {
    const std::uint32_t size = u32(at + 4);
    const std::size_t   body = at + 8;
    if (body + size > bytes.size()) break;
    if (!std::memcmp(bytes.data() + at, "fmt ", 4) && size >= 16)
    {
      channels = u16(body + 2);
      rate = u32(body + 4);
      bits = u16(body + 14);
    }
    else if (!std::memcmp(bytes.data() + at, "data", 4) && channels > 0 && bits == 16)
    {
      for (std::size_t i = body; i + 2 * channels <= body + size; i += 2 * channels)
        out.samples.push_back(static_cast<std::int16_t>(u16(i)) / 32768.0);
      out.sampleRate = rate;
      return out;
    }
    at = body + size + (size & 1);
  }
  return out;
}

/// The recording that ships with the server.
inline const char* kSpeech = "/usr/share/SuperCollider/sounds/a11wlk01.wav";

/// `seconds` of a recording repeated end to end; empty when it cannot be read.
inline std::vector<double> repeated(const WavChannel& sound, double seconds)
{
  std::vector<double> out;
  if (sound.samples.empty()) return out;
  out.resize(static_cast<std::size_t>(seconds * sound.sampleRate));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = sound.samples[i % sound.samples.size()];
  return out;
}

/// `seconds` of the recording at `path`, cut or repeated, with its sample
/// rate; says why on the standard error and ends the process when the file
/// cannot be read.
inline WavChannel soundOrExit(const char* path, double seconds)
{
  WavChannel sound = readWavChannel0(path);
  if (sound.samples.empty())
  {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(1);
  }
  sound.samples = repeated(sound, seconds);
  return sound;
}

/// Peak resident memory of the process so far, in megabytes.
inline double peakResidentMB()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

/// Mean, 99.9th percentile and worst of a series of times.
struct TimeSummary
{
  double mean = 0, p999 = 0, worst = 0;
};

inline TimeSummary summarise(std::vector<double> times)
{
  TimeSummary out;
  if (times.empty()) return out;
  double sum = 0;
  for (double t : times) sum += t;
  std::sort(times.begin(), times.end());
  out.mean = sum / static_cast<double>(times.size());
  out.p999 = times[static_cast<std::size_t>(0.999 * static_cast<double>(times.size() - 1))];
  out.worst = times.back();
  return out;
}

/// One analysis: its wall time, and what it added to the resident memory at
/// its peak and kept once done.
struct AnalysisRun
{
  double seconds = 0, peakBytes = 0, keptBytes = 0;
  bool   peakReset = false; // false: the peak is the process's, reading the sound included
};

template <typename Analyse>
AnalysisRun measureAnalysis(const Analyse& analyse)
{
  AnalysisRun run;
  run.peakReset = test::resetPeakResident();
  const double before = test::residentBytes();
  const auto   t0 = std::chrono::steady_clock::now();
  analyse();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.peakBytes = test::peakResidentBytes() - before;
  run.keptBytes = test::residentBytes() - before;
  return run;
}

/// The wall time and the peak of an analysis of `pairs` frame pairs.
inline void printAnalysisRun(const AnalysisRun& run, double pairs)
{
  std::printf("  wall time %.3f s\n", run.seconds);
  std::printf("  resident memory at the peak: +%.1f MB (%.2f bytes per frame pair)%s\n", run.peakBytes / 1e6,
              run.peakBytes / pairs, run.peakReset ? "" : " [peak not reset: includes reading the sound]");
}

/// What the model of an analysis of `pairs` frame pairs reserves and keeps.
inline void printModelMemory(const AnalysisRun& run, double reservedBytes, double pairs)
{
  std::printf("  model: %.1f MB reserved (%.2f bytes per frame pair), %.1f MB resident after the analysis\n",
              reservedBytes / 1e6, reservedBytes / pairs, run.keptBytes / 1e6);
}

/// The longest source (in seconds at `rate`) whose bytes(samples) fit in
/// `budget`, to a tenth of a second.
template <typename Bytes>
double longestAccepted(double budget, double rate, Bytes bytes)
{
  double fits = 0.0, fails = 1.0;
  while (bytes(static_cast<index>(fails * rate)) <= budget) fails *= 2.0;
  while (fails - fits > 0.1)
  {
    const double mid = 0.5 * (fits + fails);
    (bytes(static_cast<index>(mid * rate)) <= budget ? fits : fails) = mid;
  }
  return fits;
}

/// The times of one regime of per-hop steps and the hops that jumped.
struct HopRun
{
  TimeSummary micros;
  index       jumps = 0;
};

/// `hops` calls of step(threshold, start), each timed alone (in
/// microseconds): the threshold fixed, or drawn anew in [0, 1) at every hop
/// when `threshold` is below 0; the start point 0, or drawn anew at every
/// hop when `moveStart`; both from one fixed seed, the threshold first.
/// jumped(), asked after each hop, tells whether the hop jumped.
template <typename Step, typename Jumped>
HopRun timeHops(index hops, double threshold, bool moveStart, const Step& step, const Jumped& jumped)
{
  std::mt19937                           rng(12345);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double>                    micros(static_cast<std::size_t>(hops));
  double                                 start = 0.0;
  HopRun                                 run;
  for (index h = 0; h < hops; ++h)
  {
    const double t = threshold >= 0.0 ? threshold : unit(rng);
    if (moveStart) start = unit(rng);
    const auto t0 = std::chrono::steady_clock::now();
    step(t, start);
    const auto t1 = std::chrono::steady_clock::now();
    micros[static_cast<std::size_t>(h)] = std::chrono::duration<double, std::micro>(t1 - t0).count();
    if (jumped()) ++run.jumps;
  }
  run.micros = summarise(micros);
  return run;
}

} // namespace bench
} // namespace kesmo
