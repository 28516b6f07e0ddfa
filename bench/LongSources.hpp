#pragma once

// Long sources and their distance matrices for the clustering benchmarks:
// speech, the test recording repeated with a different speed and a little
// noise at every repetition (so that no two frames are copies of each
// other), and a drone, a slowly beating chord whose frames are all alike.
// Distances are computed as KesmoTalmera computes them (STFT with window
// 2048, FFT 2048, hop 512; magnitudes; 64 mel bands, magnitude-normalised;
// Jensen-Shannon distances with a zero diagonal). A matrix can be cached in
// a file, since computing it takes longer than clustering it.

#include "algorithms/DistanceMatrix.hpp"
#include "algorithms/MelBands.hpp"
#include "algorithms/STFT.hpp"
#include "bench/BenchSupport.hpp"
#include "core/KesmoTensor.hpp"

#include <Eigen/Core>
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace kesmo {
namespace bench {

/// The recording repeated with variation until the source has `frames`
/// frames at hop 512: repetition r plays at speed 0.9 + 0.2 * frac(r * 0.618...)
/// (linear interpolation) with white noise 50 dB below full scale.
inline std::vector<double> variedSpeech(const WavChannel& sound, index frames)
{
  const std::size_t                length = static_cast<std::size_t>(std::max<index>(frames - 1, 0) * 512);
  std::vector<double>              out(length);
  std::mt19937                     engine(17);
  std::normal_distribution<double> noise(0.0, 0.003);
  const std::vector<double>&       in = sound.samples;
  std::size_t                      at = 0;
  for (int r = 0; at < length; ++r)
  {
    const double speed = 0.9 + 0.2 * std::fmod(r * 0.6180339887498949, 1.0);
    for (double t = 0; at < length && t + 1 < static_cast<double>(in.size()); t += speed, ++at)
    {
      const auto   i = static_cast<std::size_t>(t);
      const double f = t - static_cast<double>(i);
      out[at] = (1 - f) * in[i] + f * in[i + 1] + noise(engine);
    }
  }
  return out;
}

/// A drone of `frames` frames at hop 512 and 44.1 kHz: a chord on 110 Hz
/// whose partials swell by `swell` (0 ... 1) of their level and back, slowly
/// and each at its own rate, with white noise 60 dB down. At 0.05 nearly
/// every pair of frames is joined, at 0.8 less than half.
inline std::vector<double> drone(index frames, double swell = 0.05)
{
  const std::size_t                length = static_cast<std::size_t>(std::max<index>(frames - 1, 0) * 512);
  std::vector<double>              out(length);
  std::mt19937                     engine(29);
  std::normal_distribution<double> noise(0.0, 0.001);
  const double                     pi = 3.141592653589793, rate = 44100.0;
  for (std::size_t at = 0; at < length; ++at)
  {
    const double t = static_cast<double>(at) / rate;
    double       v = 0;
    for (int h = 1; h <= 8; ++h)
      v += (1.0 + swell * std::sin(2 * pi * 0.07 * h * t + h)) / h *
           std::sin(2 * pi * 110.0 * h * (1 + 0.001 * h) * t);
    out[at] = 0.2 * v + noise(engine);
  }
  return out;
}

/// N x N Jensen-Shannon distances of the mel frames of `source`.
inline Eigen::MatrixXd speechDistances(const std::vector<double>& source, double sampleRate)
{
  using algorithm::STFT;
  const index                          samples = static_cast<index>(source.size());
  const index                          n = STFT::numFrames(samples, 512), bins = 1025, bands = 64;
  STFT                                 stft(2048, 2048, 512, 0);
  KesmoTensor<std::complex<double>, 2> spectrum(n, bins);
  stft.process(KesmoTensorView<const double, 1>(source.data(), 0, samples), spectrum.view());
  KesmoTensor<double, 2> magnitudes(n, bins);
  for (index i = 0; i < magnitudes.size(); ++i) magnitudes.data()[i] = std::abs(spectrum.data()[i]);
  algorithm::MelBands mel;
  mel.init(20.0, 5000.0, bands, bins, sampleRate, 2048);
  KesmoTensor<double, 2> melFrames(n, bands);
  for (index i = 0; i < n; ++i) mel.processFrame(magnitudes.row(i), melFrames.row(i), true, false, false);
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  auto            d = algorithm::DistanceMatrix(Eigen::Map<const RowMajor>(melFrames.data(), n, bands), 7);
  Eigen::MatrixXd out = std::move(*d);
  out.diagonal().setZero();
  return out;
}

/// The long sources.
enum class Source
{
  kSpeech,   // the varied recording
  kDrone,    // drone(frames)
  kSwelling, // drone(frames, 0.8)
};

/// speechDistances of a long source of `frames` frames, read from `cache`
/// when it holds one of that size, else computed and written there (unless
/// `cache` is empty). Empty when the recording cannot be read.
inline Eigen::MatrixXd cachedDistances(index frames, Source source, const std::string& cache)
{
  if (!cache.empty())
    if (std::FILE* f = std::fopen(cache.c_str(), "rb"))
    {
      Eigen::MatrixXd   d(frames, frames);
      const std::size_t count = static_cast<std::size_t>(frames * frames);
      const bool        ok = std::fread(d.data(), sizeof(double), count, f) == count && std::fgetc(f) == EOF;
      std::fclose(f);
      if (ok) return d;
    }
  Eigen::MatrixXd d;
  if (source != Source::kSpeech)
    d = speechDistances(drone(frames, source == Source::kDrone ? 0.05 : 0.8), 44100.0);
  else
  {
    const WavChannel speech = readWavChannel0(kSpeech);
    if (speech.samples.empty()) return {};
    d = speechDistances(variedSpeech(speech, frames), speech.sampleRate);
  }
  if (!cache.empty())
    if (std::FILE* f = std::fopen(cache.c_str(), "wb"))
    {
      std::fwrite(d.data(), sizeof(double), static_cast<std::size_t>(d.size()), f);
      std::fclose(f);
    }
  return d;
}

} // namespace bench
} // namespace kesmo
