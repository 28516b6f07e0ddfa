#pragma once

#include "algorithms/AnalysisSizes.hpp"
#include "algorithms/FrameGraph.hpp"
#include "algorithms/RTPGHI.hpp"
#include "core/KesmoIndex.hpp"
#include "core/KesmoTensor.hpp"
#include "core/KesmoTensorView.hpp"
#include "framework/GraphPlayerModel.hpp"
#include "framework/Result.hpp"

#include <Eigen/Core>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace kesmo {
namespace algorithm {

/// One analysed sound of the Talmera player: its STFT frames, the distance
/// between the mel spectra of every pair of frames, which transitions
/// survive the cuts around onsets and between spectral clusters, one cluster
/// label per frame, the memory of recently taken transitions, the
/// phase-reconstruction state and the play state.
///
/// Per frame pair the model holds one distance (double) and one adjacency
/// flag (byte): 9 bytes, the rest grows with N or is fixed (the forget
/// memory, see TransitionMemory). The graph is never stored as a matrix: an
/// edge (i, j) is adjacency(i, j) x (threshold > distance(i, j)), evaluated
/// where it is needed, and a column's "has an edge" comes from one minimum
/// per frame (see FrameGraph.hpp). The magnitudes that RTPGHI plays are
/// taken from the stored spectrum at each hop (std::abs, so the same values
/// a stored copy would hold).
///
/// What it shares with the other graph player, and those accessors, come
/// from client::GraphPlayerModel; copies are deep (the median history
/// included).
class Talmera : public client::GraphPlayerModel
{
public:
  /// 0/1 transitions left by the cuts, row by row (row i: out of frame i).
  using AdjacencyMatrix = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

  /// What selectRand() returns when the current frame has no free neighbour.
  static constexpr index kNoFrame = -1;

  /// Frames cut on each side of an onset.
  static constexpr index kOnsetRadius = 2;

  /// What an analysis of a sound gives the model: all of it is taken over
  /// by assemble(). The frames and their distances, and:
  struct Parts : GraphPlayerModel::Parts
  {
    AdjacencyMatrix       adjacency; // N x N, 1 where no cut applies
    KesmoTensor<index, 1> labels;    // N cluster labels (empty: all 0)
  };

  /// Empty and uninitialised; its random engine is seeded from the system's
  /// random device.
  Talmera() = default;

  /// The same with the engine seeded with `seed`, for reproducible walks.
  explicit Talmera(std::mt19937::result_type seed) : GraphPlayerModel(seed) {}

  /// Analyses one channel of samples: STFT, mel bands, distances (diagonal
  /// 0), onset cuts of radius 2 on the novelty of neighbouring frames,
  /// spectral clustering and its cuts unless nClusters is 1 (0: automatic
  /// count), then assemble(). Sizes come resolved (hop >= 1, FFT size >=
  /// window, a power of two); metric is a distance-table key. No threshold
  /// is taken: the graph follows the one each hop gives (see step()).
  /// Non-real-time.
  ///
  /// While it runs the analysis holds a share of the memory budget for its
  /// estimated peak (analysisBytes()); the model then keeps one of its own
  /// size (modelBytes()). Returns an Error, leaving the model uninitialised,
  /// with the text "Source too long to analyse" when that share does not fit
  /// (checked before any work, and again with the clustering's share once
  /// the distances tell how many pairs it joins), when the clustering fails
  /// (too few frames for the cluster count: the eigen-solver's text), when
  /// numBands is below 1 or the metric is not in the distance table. May
  /// throw std::bad_alloc when an allocation fails; nothing else.
  client::Result init(KesmoTensorView<const double, 1> source, index sampleRate, index windowSize, index fftSize,
                      index hopSize, index numBands, index metric, index nClusters);

  /// Takes the analysed parts over and derives the playback state: zeroes
  /// the diagonal of the distances, labels every frame 0 when no labels are
  /// given, takes the graph's column minima (on `helpers` when given), frees
  /// every transition (a forget memory of `forgetCapacity`, see
  /// TransitionMemory), sets up RTPGHI for B bins and the per-hop storage,
  /// and makes the model ready; parts of inconsistent sizes leave it
  /// uninitialised. The last step of init(); also builds models from
  /// hand-made parts, which hold no share of the memory budget.
  /// Non-real-time.
  void assemble(Parts parts, index forgetCapacity = TransitionMemory::kDefaultCapacity,
                HelperThreads* helpers = nullptr);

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
  /// (k != c, an edge from c to k at the threshold, transition not blocked),
  /// ordered by distance from c (equal distances by ascending k):
  /// randomness 0 takes the nearest; otherwise, with m candidates,
  /// r = m x randomness rounded half to even, one uniform draw u from the
  /// engine, and the candidate at u x r truncated. kNoFrame when there is
  /// none (no draw then). A randomness that is not a number, or not above 0,
  /// takes the nearest without a draw; otherwise the index is held to 0 ...
  /// m - 1, which changes nothing for randomness in [0, 1]. Only the chosen
  /// candidate is selected (nth_element), the list is not fully sorted.
  /// Audio thread: allocation-free (uses the storage of assemble()).
  index selectRand(double randomness);

  /// Bytes that init() holds at its peak for a sound of `samples` samples,
  /// as far as they are known before any work: with nClusters 1 that is the
  /// whole analysis, otherwise the clustering counts with the least it can
  /// take. init() checks this first.
  static double analysisBytes(index samples, const AnalysisSizes& sizes, index numBands, index nClusters);

  /// The same once the distances are known, with what the clustering of
  /// these distances takes (they tell how many pairs its Laplacian keeps;
  /// counted on `helpers` when given). init() checks this before the
  /// clustering.
  static double analysisBytes(index samples, const AnalysisSizes& sizes, index numBands, index nClusters,
                              const FrameDistances& distances, HelperThreads* helpers = nullptr);

  /// The same with a clustering that takes `clusteringBytes` at its peak, on
  /// top of the distances it reads (0: no clustering).
  static double analysisBytesWith(index samples, const AnalysisSizes& sizes, index numBands,
                                  double clusteringBytes);

  /// What the clustering of these distances into nClusters (not 1) takes
  /// at its peak, on top of the distances (the pairs it keeps counted on
  /// `helpers` when given).
  static double clusteringBytes(const FrameDistances& distances, index nClusters, HelperThreads* helpers = nullptr);

  /// Bytes a model of N frames of B bins holds (what init() keeps reserved
  /// for the model's life).
  static double modelBytes(index frames, index bins);

  /// The modulus of bin b of frame f, as RTPGHI receives it.
  double                       magnitude(index f, index b) const { return std::abs(mSpectrum(f, b)); }
  const AdjacencyMatrix&       adjacency() const { return mAdjacency; }
  const KesmoTensor<index, 1>& labels() const { return mLabels; }
  const RTPGHI&                rtpghi() const { return mRTPGHI; }

private:
  index fallback(index from);

  AdjacencyMatrix       mAdjacency; // N x N, 1 where no cut applies
  RTPGHI                mRTPGHI;
  KesmoTensor<index, 1> mLabels;     // N cluster labels
  std::vector<double>   mMagnitudes; // B: the frame RTPGHI plays at this hop
};

} // namespace algorithm
} // namespace kesmo
