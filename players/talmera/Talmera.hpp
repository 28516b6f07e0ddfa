#pragma once

#include "algorithms/AnalysisSizes.hpp"
#include "algorithms/FrameGraph.hpp"
#include "algorithms/RTPGHI.hpp"
#include "algorithms/SuvastaUtils.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorView.hpp"
#include "framework/Result.hpp"

#include <Eigen/Core>
#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

namespace kesmo {
namespace algorithm {

/// One analysed sound of the Talmera player: its STFT frames and their
/// magnitudes, the distance between the mel spectra of every pair of frames,
/// which transitions survive the cuts around onsets and between spectral
/// clusters, one cluster label per frame, the memory of recently taken
/// transitions, the phase-reconstruction state and the play state.
///
/// Per frame pair the model holds one distance (double), one adjacency flag
/// (byte, 0 or 1) and one forget expiry (64-bit hop): 17 bytes. The graph is
/// never stored as a matrix: an edge (i, j) is
/// adjacency(i, j) x (threshold > distance(i, j)), evaluated where it is
/// needed, and a column's "has an edge" comes from one minimum per frame
/// (see FrameGraph.hpp).
///
/// Copies are deep (random engine state and median history included); moves
/// take the storage.
class Talmera
{
public:
  /// 0/1 transitions left by the cuts, row by row (row i: out of frame i).
  using AdjacencyMatrix = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

  /// What selectRand() returns when the current frame has no free neighbour.
  static constexpr index kNoFrame = -1;

  /// Empty and uninitialised; building mUtils seeds its random engine.
  Talmera() = default;

  /// Analyses one channel of samples: STFT, magnitudes, mel bands,
  /// distances (diagonal 0), onset cuts of radius 2 on the novelty of
  /// neighbouring frames, spectral clustering and its cuts unless nClusters
  /// is 1 (0: automatic count), then the graph and the RTPGHI state. Sizes
  /// come resolved (hop >= 1, FFT size >= window, a power of two); metric is
  /// a distance-table key. Non-real-time.
  ///
  /// Returns an Error, leaving the model uninitialised, when the clustering
  /// fails (too few frames for the cluster count: the eigen-solver's text),
  /// when the analysis would need more than half of the physical memory
  /// (checked before the large allocations), when numBands is below 1 or
  /// the metric is not in the distance table. May throw std::bad_alloc when
  /// an allocation fails; nothing else.
  client::Result init(KesmoTensorView<const double, 1> source, index sampleRate, index windowSize, index fftSize,
                      index hopSize, index numBands, index metric, double threshold, index nClusters);

  /// Derives the playback state from mNumFrames, mNumBins, mDistances and
  /// mAdjacency: the graph's column minima, all transitions free, the RTPGHI
  /// state for mNumBins bins, the candidate storage (N entries), and sets
  /// mInitialised. The last steps of init(); tests call it on hand-made
  /// models. Non-real-time.
  void preparePlayback();

  /// The per-hop walk, on the audio thread with the live parameter values.
  /// Follows the threshold, lets one hop of forgetting pass, jumps to the
  /// start point when its target frame changed, otherwise moves to the
  /// nearest free neighbour or a random one among the nearest (falling back
  /// to the next frame of the same label, which frees every transition out
  /// of the current frame), and blocks the transition it took for
  /// forgetfulness hops. Then fills `frame` (its first min(B, size) bins)
  /// with the stored spectrum of the frame (phase 0) or with its magnitudes
  /// under phases rebuilt by RTPGHI (phase above 0; the sound then lags by one
  /// hop), and sets info[0] = frame, info[1] = its label (info may be null).
  ///
  /// A start that is not a number counts as 0 (values outside [0, 1] are
  /// held to the first and last frame); for randomness see selectRand().
  /// Allocates nothing, never waits; O(N) per hop on average and
  /// O(N log N) at worst (the selection among the candidates), whatever
  /// the threshold and start do. Does nothing on an uninitialised model.
  void step(double threshold, index forgetfulness, double randomness, index phase, double start,
            KesmoTensorView<std::complex<double>, 1> frame, double* info);

  /// The next frame among the free neighbours k of the current frame c
  /// (k != c, an edge from c to k at mThreshold, transition not blocked),
  /// ordered by distance from c (equal distances by ascending k):
  /// randomness 0 takes the nearest; otherwise, with m candidates,
  /// r = m x randomness rounded half to even, one uniform draw u from mUtils,
  /// and the candidate at u x r truncated. kNoFrame when there is none (no
  /// draw then). A randomness that is not a number, or not above 0, takes
  /// the nearest without a draw; otherwise the index is held to 0 ... m - 1,
  /// which changes nothing for randomness in [0, 1]. Only the chosen
  /// candidate is selected (nth_element), the list is not fully sorted.
  /// Audio thread: allocation-free (uses the candidate storage of
  /// preparePlayback()).
  index selectRand(double randomness);

  /// Bytes that init() holds at its peak for a sound of `samples` samples,
  /// counting the clustering's sparse affinity as if every pair were joined
  /// (its worst case) when nClusters is not 1.
  static double analysisBytes(index samples, index windowSize, index fftSize, index hopSize, index numBands,
                              index nClusters);

  /// Whether the model holds an analysis that can be played.
  bool ready() const { return mInitialised; }
  /// The window, hop and FFT size the model was analysed with.
  AnalysisSizes sizes() const { return {mWindowSize, mHopSize, mFFTSize}; }

  index                                mWindowSize{0};
  index                                mHopSize{0};
  index                                mFFTSize{0};
  SuvastaUtils                         mUtils;
  KesmoTensor<std::complex<double>, 2> mSpectrum;       // N x B STFT frames
  KesmoTensor<double, 2>               mMagnitudes;     // N x B moduli of mSpectrum
  index                                mNumBins{0};     // B = FFT size / 2 + 1
  FrameMatrix                          mDistances;      // N x N, diagonal exactly 0
  ThresholdGraph                       mGraph;          // edges at mThreshold, evaluated on demand
  AdjacencyMatrix                      mAdjacency;      // N x N, 1 where no cut applies
  TransitionMemory                     mForgetCounts;   // per-transition forget counts
  bool                                 mInitialised{false};
  std::int32_t                         mCurrentFrame{0}; // frame played at the latest hop
  index                                mNumFrames{0};
  index                                mLastStart{-1};  // target of the latest start jump
  double                               mThreshold{0.0}; // threshold the graph stands for
  RTPGHI                               mRTPGHI;
  KesmoTensor<index, 1>                mLabels;         // N cluster labels
  std::vector<index>                   mCandidates;     // N entries, filled by selectRand()

private:
  index fallback(index from);
};

} // namespace algorithm
} // namespace kesmo
