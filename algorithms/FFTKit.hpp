#pragma once

#include "core/KesmoIndex.hpp"

namespace kesmo {
namespace algorithm {

/// The project's real-input FFT for power-of-two sizes, on split real and
/// imaginary arrays.
///
/// Packed layout of an N-point real transform (N/2 elements per array, one
/// element when N = 1): element k < N/2 holds bin k, except that imag[0]
/// holds the real part of bin N/2 (the DC and Nyquist bins are both real).
///
/// Thread safety: a setup may be used by one thread at a time, but setups of
/// any size may be created, used and destroyed on several threads at once.
/// Transform plans are made once per size for the whole process; a size that
/// has been planned before is found without taking a lock, so creating a
/// setup for a size already seen never waits on another thread.

/// Split-complex pointers: the real and the imaginary array.
struct FFTSplit
{
  double* realp = nullptr;
  double* imagp = nullptr;
};

/// Opaque per-object state: the largest size it serves and its work arrays.
struct FFTSetup;

/// Largest log2 size a setup can serve.
constexpr index kFFTMaxLog2 = 30;

/// Creates a setup for every transform size from 1 to 2^log2Max. Returns
/// null when log2Max is outside [0, kFFTMaxLog2]. Allocates; may plan the
/// sizes not planned before in this process (under a process-wide lock).
FFTSetup* fftCreateSetup(index log2Max);

/// Frees a setup; a null setup is accepted.
void fftDestroySetup(FFTSetup* setup);

/// Forward real FFT of `length` samples of `input` zero-padded to N = 2^log2N
/// (a length above N uses the first N samples, a negative one none), written
/// to `split` in the packed layout and scaled by 2:
///   real[0] = 2 X_0, imag[0] = 2 X_{N/2}, real[k] + i imag[k] = 2 X_k
/// with X_k = sum_m x_m e^(-2 pi i k m / N). Reads min(length, N) input
/// samples and writes max(N/2, 1) elements of each split array. Does nothing
/// with a null setup or when log2N is negative or above the setup's size.
void fftRealForward(FFTSetup* setup, const double* input, FFTSplit split, index length, index log2N);

/// Inverse real FFT from the packed layout of a spectrum Y (not doubled):
/// writes N = 2^log2N samples
///   y_m = Y_0 + (-1)^m Y_{N/2} + 2 Re(sum_{0<k<N/2} Y_k e^(2 pi i k m / N)),
/// that is N times the inverse DFT of the Hermitian spectrum (y_0 = Y_0 for
/// N = 1). The split arrays are only read. Does nothing with a null setup or
/// when log2N is negative or above the setup's size.
void fftRealInverse(FFTSetup* setup, FFTSplit split, double* output, index log2N);

} // namespace algorithm
} // namespace kesmo
