#pragma once

// Synthetic sounds for analyses that need realistic amounts of structure:
// a varied sound whose frames fall into many groups (voiced tones of every
// pitch, bursts of coloured noise, near-silence, in segments of uneven
// length), and a drone whose frames are nearly all alike.

#include "core/KesmoIndex.hpp"
#include "core/KesmoTensorView.hpp"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kesmo {
namespace test {

/// `seconds` of a sound that changes every 0.1 to 0.5 s between a harmonic
/// tone (100 to 400 Hz, a slow vibrato, 1 to 8 partials), noise smoothed by a
/// one-pole filter of a random colour, and near-silence.
inline std::vector<double> variedSound(double seconds, double rate, std::uint32_t seed)
{
  std::mt19937                           rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double>                    out(static_cast<std::size_t>(seconds * rate));
  const double                           pi = 3.141592653589793;
  std::size_t                            at = 0;
  double                                 phase = 0.0, smooth = 0.0;
  while (at < out.size())
  {
    const std::size_t length = static_cast<std::size_t>((0.1 + 0.4 * unit(rng)) * rate);
    const int         kind = static_cast<int>(rng() % 3);
    const double      f0 = 100.0 * std::pow(4.0, unit(rng));
    const int         partials = 1 + static_cast<int>(rng() % 8);
    const double      colour = unit(rng);
    const double      level = 0.1 + 0.6 * unit(rng);
    for (std::size_t i = 0; i < length && at < out.size(); ++i, ++at)
    {
      double v = 0.0;
      if (kind == 0)
      {
        phase += 2.0 * pi * f0 * (1.0 + 0.01 * std::sin(2.0 * pi * 5.0 * static_cast<double>(i) / rate)) / rate;
        for (int p = 1; p <= partials; ++p) v += std::sin(p * phase) / p;
      }
      else if (kind == 1)
      {
        smooth = colour * smooth + (1.0 - colour) * (2.0 * unit(rng) - 1.0);
        v = smooth;
      }
      else
        v = 0.001 * (2.0 * unit(rng) - 1.0);
      out[at] = level * v;
    }
  }
  return out;
}

/// `seconds` of a steady chord of three partials (110, 165 and 220 Hz).
inline std::vector<double> drone(double seconds, double rate)
{
  std::vector<double> out(static_cast<std::size_t>(seconds * rate));
  const double        pi = 3.141592653589793;
  for (std::size_t i = 0; i < out.size(); ++i)
  {
    const double t = static_cast<double>(i) / rate;
    out[i] = 0.3 * (std::sin(2 * pi * 110.0 * t) + std::sin(2 * pi * 165.0 * t) + std::sin(2 * pi * 220.0 * t));
  }
  return out;
}

/// All the samples of a sound, as the analyses take them.
inline KesmoTensorView<const double, 1> soundView(const std::vector<double>& sound)
{
  return KesmoTensorView<const double, 1>(sound.data(), 0, static_cast<index>(sound.size()));
}

/// A sound and the name a failure reports it by.
struct NamedSound
{
  const char*         name;
  std::vector<double> samples;
};

/// The sounds the graph players' memory estimates are measured on: the
/// varied sound at two lengths (at the sizes of those tests, one expiry per
/// transition in the forget memory at the first, its table at the second)
/// and the drone, whose frames are nearly all joined.
inline std::vector<NamedSound> estimateSounds(double rate)
{
  return {{"varied 12 s", variedSound(12.0, rate, 1)},
          {"varied 24 s", variedSound(24.0, rate, 2)},
          {"drone 12 s", drone(12.0, rate)}};
}

} // namespace test
} // namespace kesmo
