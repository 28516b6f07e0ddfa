#include "players/talmera/Talmera.hpp"

#include "algorithms/DistanceMatrix.hpp"
#include "algorithms/FrameAnalysis.hpp"
#include "algorithms/MelBands.hpp"
#include "algorithms/STFT.hpp"

#include <cmath>
#include <complex>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/TestSounds.hpp"

namespace kesmo {
namespace algorithm {
namespace {

constexpr double kRate = 44100.0;
constexpr index  kJensenShannon = 7;

// Segments of `segment` samples that alternate between a steady tone
// (its pitch changing from one tone segment to the next) and noise.
std::vector<double> tonesAndNoise(index length, index segment)
{
  std::vector<double>              out(static_cast<std::size_t>(length));
  std::mt19937                     rng(3);
  std::uniform_real_distribution<> noise(-0.5, 0.5);
  const double                     pi = 3.141592653589793;
  for (index i = 0; i < length; ++i)
  {
    const index s = i / segment;
    out[static_cast<std::size_t>(i)] =
      s % 2 == 0 ? 0.5 * std::sin(2 * pi * (300.0 + 200.0 * static_cast<double>(s % 4)) * i / kRate) : noise(rng);
  }
  return out;
}

KesmoTensorView<const double, 1> view(const std::vector<double>& v)
{
  return KesmoTensorView<const double, 1>(v.data(), 0, static_cast<index>(v.size()));
}

// Frames whose adjacency row is all zeros (the onset zones).
std::vector<bool> zones(const Talmera& m)
{
  std::vector<bool> z(static_cast<std::size_t>(m.numFrames()));
  for (index i = 0; i < m.numFrames(); ++i)
    z[static_cast<std::size_t>(i)] = m.adjacency().row(i).cast<index>().sum() == 0;
  return z;
}

TEST(TalmeraModel, AnalysisBuildsFramesDistancesCutsAndLabels)
{
  const index window = 1000, fft = 1024, hop = 300, bands = 40;
  const auto  sound = tonesAndNoise(39690, 13230);
  Talmera     m;
  std::srand(1); // the k-means starts come from the C library's generator
  const auto result = m.init(view(sound), 44100, window, fft, hop, bands, kJensenShannon, 10);
  ASSERT_TRUE(result.ok()) << result.message();
  ASSERT_TRUE(m.ready());
  const index n = (39690 + hop) / hop;
  const index bins = fft / 2 + 1;
  ASSERT_EQ(m.numFrames(), n);
  EXPECT_EQ(m.numBins(), bins);
  EXPECT_EQ(m.sizes().windowSize, window);
  EXPECT_EQ(m.sizes().hopSize, hop);
  EXPECT_EQ(m.sizes().fftSize, fft);
  EXPECT_EQ(m.currentFrame(), 0);
  EXPECT_EQ(m.lastStart(), -1);
  EXPECT_EQ(m.rtpghi().numBins(), bins);
  EXPECT_EQ(m.candidateCapacity(), n);

  // The frames, their magnitudes and distances as the algorithms give them
  // for these sizes (distinct, so no two can be mixed up).
  STFT                                 stft(window, fft, hop);
  KesmoTensor<std::complex<double>, 2> spectrum(n, bins);
  stft.process(view(sound), spectrum.view());
  MelBands mel;
  mel.init(20.0, 5000.0, bands, bins, kRate, window);
  KesmoTensor<double, 2> magnitudes(n, bins), mels(n, bands);
  for (index i = 0; i < n; ++i)
  {
    for (index b = 0; b < bins; ++b) magnitudes(i, b) = std::abs(spectrum(i, b));
    mel.processFrame(magnitudes.row(i), mels.row(i), true, false, false);
  }
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::MatrixXd distances = *DistanceMatrix(Eigen::Map<const RowMajor>(mels.data(), n, bands), kJensenShannon);
  distances.diagonal().setZero();
  for (index i = 0; i < n; ++i)
    for (index j = 0; j < n; ++j)
    {
      ASSERT_EQ(m.distance(i, j), distances(i, j)) << i << ", " << j;
      if (j < bins)
      {
        ASSERT_EQ(m.spectrum()(i, j), spectrum(i, j));
        ASSERT_EQ(m.magnitude(i, j), magnitudes(i, j));
      }
    }

  // Onset cuts: the zones are where a fresh onset pass over the novelty of
  // neighbouring frames cuts, and the segment changes do make onsets.
  Eigen::ArrayXd novelty(n - 1);
  for (index i = 0; i + 1 < n; ++i) novelty(i) = distances(i, i + 1);
  Eigen::ArrayXXd cut = Eigen::ArrayXXd::Ones(n, n);
  SuvastaUtils().onsetDetection(novelty, cut, 2);
  const auto zone = zones(m);
  index      zoneFrames = 0;
  for (index i = 0; i < n; ++i)
  {
    EXPECT_EQ(zone[static_cast<std::size_t>(i)], cut.row(i).sum() == 0) << "frame " << i;
    zoneFrames += zone[static_cast<std::size_t>(i)];
  }
  EXPECT_GE(zoneFrames, 10); // two segment changes, five frames each

  // Labels of ten clusters, of which the frames fill at least two (k-means
  // may leave some empty); the adjacency is exactly the onset and cluster
  // cuts, and the graph's edges follow it.
  std::set<index> labels;
  for (index i = 0; i < n; ++i)
  {
    EXPECT_GE(m.labels()(i), 0);
    EXPECT_LT(m.labels()(i), 10);
    labels.insert(m.labels()(i));
  }
  EXPECT_GE(labels.size(), 2u);
  for (index i = 0; i < n; ++i)
  {
    for (index j = 0; j < n; ++j)
    {
      const bool kept =
        !zone[static_cast<std::size_t>(i)] && !zone[static_cast<std::size_t>(j)] && m.labels()(i) == m.labels()(j);
      ASSERT_EQ(m.adjacency()(i, j), kept ? 1 : 0) << i << ", " << j;
    }
    EXPECT_EQ(m.graph().columnHasEdge(i, 0.3), !zone[static_cast<std::size_t>(i)]) << "frame " << i;
    EXPECT_FALSE(m.graph().columnHasEdge(i, 0.0));
  }
}

TEST(TalmeraModel, OneClusterCutsOnlyAtOnsets)
{
  const auto sound = tonesAndNoise(30000, 10000);
  Talmera    m;
  ASSERT_TRUE(m.init(view(sound), 44100, 1024, 1024, 512, 32, kJensenShannon, 1).ok());
  const auto zone = zones(m);
  index      zoneFrames = 0;
  for (index i = 0; i < m.numFrames(); ++i)
  {
    EXPECT_EQ(m.labels()(i), 0);
    zoneFrames += zone[static_cast<std::size_t>(i)];
    for (index j = 0; j < m.numFrames(); ++j)
      ASSERT_EQ(m.adjacency()(i, j),
                !zone[static_cast<std::size_t>(i)] && !zone[static_cast<std::size_t>(j)] ? 1 : 0);
  }
  EXPECT_GE(zoneFrames, 5);
}

TEST(TalmeraModel, TooFewFramesForTheClusterCountIsTheSolversError)
{
  struct Case
  {
    index frames;
    index clusters;
    bool  ok;
  };
  const Case cases[] = {{22, 10, false}, {23, 10, true}, {102, 0, false}, {103, 0, true}, {6, 2, false},
                        {7, 2, true},    {1, 10, false}, {1, 1, true},    {2, 1, true}};
  for (const Case& c : cases)
  {
    const auto sound = tonesAndNoise((c.frames - 1) * 512, 2048);
    Talmera    m;
    const auto result = m.init(view(sound), 44100, 1024, 1024, 512, 32, kJensenShannon, c.clusters);
    EXPECT_EQ(result.ok(), c.ok) << c.frames << " frames, " << c.clusters << " clusters: " << result.message();
    EXPECT_EQ(m.ready(), c.ok);
    if (!c.ok)
    {
      EXPECT_EQ(result.status(), client::Result::Status::kError);
      EXPECT_NE(result.message().find("must satisfy"), std::string::npos) << result.message();
      std::vector<std::complex<double>> frame(513, {3.0, 3.0});
      double                            info[2] = {-1, -1};
      m.step(0.3, 10, 0.1, 0, 0.0, KesmoTensorView<std::complex<double>, 1>(frame.data(), 0, 513), info);
      EXPECT_EQ(frame[0], std::complex<double>(3.0, 3.0)); // nothing is played
      EXPECT_EQ(info[0], -1.0);
    }
    else
      EXPECT_EQ(m.numFrames(), c.frames);
  }
  // The counts of a 22-frame source named in the text of its error.
  Talmera    m;
  const auto sound = tonesAndNoise(21 * 512, 2048);
  EXPECT_EQ(m.init(view(sound), 44100, 1024, 1024, 512, 32, kJensenShannon, 10).message(),
            "ncv must satisfy nev < ncv <= n, n is the size of matrix");
}

TEST(TalmeraModel, SourceShorterThanAHopIsOneFrame)
{
  const auto sound = tonesAndNoise(100, 50);
  Talmera    m;
  ASSERT_TRUE(m.init(view(sound), 44100, 1024, 1024, 512, 16, kJensenShannon, 1).ok());
  ASSERT_EQ(m.numFrames(), 1);
  EXPECT_EQ(m.distance(0, 0), 0.0);
  EXPECT_EQ(m.adjacency()(0, 0), 1);
  EXPECT_TRUE(m.graph().columnHasEdge(0, 0.3));
  EXPECT_FALSE(m.graph().columnHasEdge(0, 0.0));
  std::vector<std::complex<double>> frame(513);
  for (int h = 0; h < 4; ++h)
  {
    m.step(0.3, 10, 0.5, h % 2, 0.7, KesmoTensorView<std::complex<double>, 1>(frame.data(), 0, 513), nullptr);
    EXPECT_EQ(m.currentFrame(), 0);
  }
}

TEST(TalmeraModel, RefusesWhatCannotBeAnalysed)
{
  // A source whose frame pairs could not fit in memory is refused before
  // anything large is allocated.
  const std::vector<double> longSource(200000, 0.1);
  Talmera                   m;
  const auto                huge = m.init(view(longSource), 44100, 4, 4, 1, 1, kJensenShannon, 1);
  EXPECT_EQ(huge.status(), client::Result::Status::kError);
  EXPECT_EQ(huge.message(), "Source too long to analyse");
  EXPECT_FALSE(m.ready());
  EXPECT_EQ(m.spectrum().size(), 0);
  EXPECT_GT(Talmera::analysisBytes(200000, {4, 1, 4}, 1, 1), 9.0 * 200001.0 * 200001.0 - 1.0);

  const auto sound = tonesAndNoise(5000, 1000);
  EXPECT_EQ(m.init(view(sound), 44100, 1024, 1024, 512, 0, kJensenShannon, 1).status(),
            client::Result::Status::kError);
  EXPECT_EQ(m.init(view(sound), 44100, 1024, 1024, 512, 16, 99, 1).status(), client::Result::Status::kError);
  EXPECT_FALSE(m.ready());

  // A failure after a good analysis leaves the model uninitialised.
  ASSERT_TRUE(m.init(view(sound), 44100, 1024, 1024, 512, 16, kJensenShannon, 1).ok());
  EXPECT_FALSE(m.init(view(sound), 44100, 1024, 1024, 512, 16, kJensenShannon, 10).ok());
  EXPECT_FALSE(m.ready());
}

// An analysis long enough to run its stages on helper threads gives what the
// stages give one after the other on one thread.
TEST(TalmeraModel, AnalysisOnHelpersGivesTheStagesResults)
{
  const auto                             sound = test::variedSound(3.0, kRate, 6);
  const AnalysisSizes                    sizes{1024, 256, 1024};
  const KesmoTensorView<const double, 1> source(sound.data(), 0, static_cast<index>(sound.size()));
  Talmera                                m;
  std::srand(1);
  ASSERT_TRUE(m.init(source, 44100, 1024, 1024, 256, 40, kJensenShannon, 4).ok());
  const index n = m.numFrames();
  ASSERT_GE(n, 500); // enough frames for the helpers

  const FrameDistances distances =
    frameDistances(melFramesOfSpectrum(spectrumFrames(source, sizes), 40, 44100, sizes));
  ASSERT_EQ(m.distances(), distances);
  Eigen::ArrayXd                  novelty = onsetNovelty(distances);
  const std::vector<std::uint8_t> cut = SuvastaUtils().onsetCutFrames(novelty, n, 2);
  for (index i = 0; i < n; ++i)
    for (index j = 0; j < n; ++j)
    {
      const bool kept =
        !cut[static_cast<std::size_t>(i)] && !cut[static_cast<std::size_t>(j)] && m.labels()(i) == m.labels()(j);
      ASSERT_EQ(m.adjacency()(i, j), kept ? 1 : 0) << i << ", " << j;
    }
  ThresholdGraph graph;
  graph.init(Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
               m.distances().data(), n, n),
             m.adjacency());
  for (index j = 0; j < n; ++j) ASSERT_EQ(m.graph().columnMinimum(j), graph.columnMinimum(j)) << j;
}

} // namespace
} // namespace algorithm
} // namespace kesmo
