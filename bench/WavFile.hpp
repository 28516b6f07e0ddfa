/*
 * Loads a whole WAV file into memory, walks its RIFF chunks and converts one channel to doubles.
 * The format chunk has to come before the data chunk, since its channel count and sample width
 * decide how the data is read. Failures return the WavChannel as default-constructed.
 */
#pragma once

// Reading the benchmarks' test recordings: first channel of a 16-bit PCM WAV
// file as doubles in [-1, 1).

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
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
  // The cast to uint8_t keeps bytes above 127 from sign-extending, and shifting makes the
  // little-endian read independent of the host's byte order.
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
      // Steps by whole sample frames, 4 bytes for stereo. Bytes 00 80 give 0x8000, which is -32768
      // as int16_t and so -1.0.
      for (std::size_t i = body; i + 2 * channels <= body + size; i += 2 * channels)
        out.samples.push_back(static_cast<std::int16_t>(u16(i)) / 32768.0);
      out.sampleRate = rate;
      return out;
    }
    // Chunks are padded to even length: a size of 5 advances 6 bytes.
    at = body + size + (size & 1);
  }
  return out;
}

} // namespace bench
} // namespace kesmo
