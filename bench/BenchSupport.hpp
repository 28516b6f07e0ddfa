#pragma once

// What the benchmarks share: the test recording (first channel of a 16-bit
// PCM WAV file as doubles in [-1, 1), repeated to any length), the process's
// peak memory, and a summary of per-hop times.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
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
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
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

} // namespace bench
} // namespace kesmo
