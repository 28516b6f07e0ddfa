// Cost of KesmoTalmera's spectral clustering on long sources: time and peak
// memory of SuvastaUtils::spectralClustering before (the straightforward
// form: every joined pair as a triplet, sparse W, L = I - D (W D), Eigen's
// selfadjoint product) and after (the Laplacian read from the distances),
// on one thread and on helpers; the labels must be the same bits.
//
// Sources: the recording repeated with variation (speech, default), a drone
// whose frames nearly all join (--drone), or a chord whose swelling
// partials join less than half of the pairs (--swelling), analysed as
// KesmoTalmera analyses them; 5,168 frames are
// 60 s at hop 512, 10,320 frames 120 s, 25,800 frames 300 s. Each run is
// measured in a child process of its own: its wall time, and the growth of
// its peak resident memory over the run (the distances are the parent's),
// next to spectralClusteringBytes' estimate.
//
// Usage: bench_spectral_clustering [--drone | --swelling] [--clusters K] [--threads T]
//        [--cache DIR] [--skip-before] FRAMES...
//   K: the cluster count (0: automatic; default 10, KesmoTalmera's default).
//   T: helpers of the threaded run (default: the process's CPUs).
//   DIR: keep the distance matrices there between runs.
// Run sizes above 10,000 frames under `flock /tmp/kesmo-bigmem.lock`.

#include "algorithms/AffinityLaplacian.hpp"
#include "algorithms/HelperThreads.hpp"
#include "algorithms/SpectralClustering.hpp"
#include "algorithms/SuvastaUtils.hpp"
#include "bench/LongSources.hpp"
#include "tests/support/ReferenceSpectralClustering.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using kesmo::index;
using Clock = std::chrono::steady_clock;

// Resident and peak resident kilobytes from /proc/self/status.
long statusKB(const char* field)
{
  std::ifstream status("/proc/self/status");
  std::string   line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

struct Run
{
  bool          ok = false;
  double        seconds = 0;
  double        peakBytes = 0; // growth of the peak resident set over the run
  std::uint64_t labels = 0;    // a hash of the labels
  char          message[160] = {};
};

std::uint64_t hashOf(const kesmo::KesmoTensor<index, 1>& labels)
{
  std::uint64_t h = 1469598103934665603ull;
  for (index i = 0; i < labels.size(); ++i) h = (h ^ static_cast<std::uint64_t>(labels(i))) * 1099511628211ull;
  return h;
}

// Runs `cluster` in a child process and reports what it measured.
template <typename Cluster>
Run measured(const Cluster& cluster)
{
  int channel[2];
  if (pipe(channel) != 0) return {};
  std::fflush(stdout); // the child must not print what the parent has buffered
  const pid_t child = fork();
  if (child == 0)
  {
    close(channel[0]);
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts from here
    const long before = statusKB("VmRSS:");
    std::srand(1);
    kesmo::algorithm::SuvastaUtils utils;
    const auto                     t0 = Clock::now();
    const auto                     labels = cluster(utils);
    Run                            run;
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.peakBytes = 1024.0 * static_cast<double>(statusKB("VmHWM:") - before);
    run.ok = labels.ok();
    run.labels = hashOf(labels.labels);
    std::snprintf(run.message, sizeof run.message, "%s", labels.result.message().c_str());
    const bool sent = write(channel[1], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
    _exit(sent ? 0 : 1);
  }
  close(channel[1]);
  Run  run;
  bool got = child > 0 && read(channel[0], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
  close(channel[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  if (!got) std::snprintf(run.message, sizeof run.message, "the run did not report");
  return run;
}

void report(const char* what, const Run& run, double estimate)
{
  std::printf("  %-26s %8.3f s   peak +%8.1f MB", what, run.seconds, run.peakBytes / 1e6);
  if (estimate > 0)
    std::printf("   estimate %8.1f MB (peak / estimate %.2f)", estimate / 1e6, run.peakBytes / estimate);
  std::printf("   %s\n", run.ok ? "" : run.message);
}

} // namespace

int main(int argc, char** argv)
{
  using kesmo::bench::Source;
  Source                    source = Source::kSpeech;
  bool                      before = true;
  kesmo::index              clusters = 10, threads = 0;
  std::string               cache;
  std::vector<kesmo::index> sizes;
  for (int a = 1; a < argc; ++a)
  {
    const std::string arg = argv[a];
    if (arg == "--drone")
      source = Source::kDrone;
    else if (arg == "--swelling")
      source = Source::kSwelling;
    else if (arg == "--skip-before")
      before = false;
    else if (arg == "--clusters" && a + 1 < argc)
      clusters = std::atol(argv[++a]);
    else if (arg == "--threads" && a + 1 < argc)
      threads = std::atol(argv[++a]);
    else if (arg == "--cache" && a + 1 < argc)
      cache = argv[++a];
    else
      sizes.push_back(std::atol(argv[a]));
  }
  if (sizes.empty()) sizes = {5168, 10320};

  for (const kesmo::index n : sizes)
  {
    const char* const name = source == Source::kSpeech ? "speech" : source == Source::kDrone ? "drone" : "swelling";
    const std::string file = cache.empty() ? "" : cache + "/" + name + "-" + std::to_string(n) + ".distances";
    const auto        t0 = Clock::now();
    const Eigen::MatrixXd d = kesmo::bench::cachedDistances(n, source, file);
    if (d.rows() != n)
    {
      std::fprintf(stderr, "cannot read %s\n", kesmo::bench::kSpeech);
      return 1;
    }
    const double distanceSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto   pairs = kesmo::algorithm::AffinityLaplacian::countPairs(d.array());
    const double framePairs = static_cast<double>(n) * static_cast<double>(n);
    const double estimate = kesmo::algorithm::spectralClusteringBytes(n, pairs.kept, clusters);
    std::printf("%s, %ld frames (distances %.1f s), %s clusters: %.1f%% of frame pairs joined, %.1f%% kept "
                "(%.2f bytes per frame pair)\n",
                name, static_cast<long>(n), distanceSeconds,
                clusters >= 1 ? std::to_string(clusters).c_str() : "automatic", 100.0 * pairs.joined / framePairs,
                100.0 * pairs.kept / framePairs,
                kesmo::algorithm::AffinityLaplacian::bytesFor(n, pairs.kept) / framePairs);

    Run reference;
    if (before)
    {
      reference = measured([&](kesmo::algorithm::SuvastaUtils& utils) {
        return kesmo::test::referenceSpectralClustering(d.array(), clusters, utils).labels;
      });
      report("before, one thread", reference, 0);
    }
    const Run one = measured([&](kesmo::algorithm::SuvastaUtils& utils) {
      kesmo::algorithm::HelperThreads helper(1); // all the work on one thread
      return utils.spectralClustering(d.array(), clusters, &helper);
    });
    report("after, one thread", one, estimate);
    if (before && (one.labels != reference.labels || one.ok != reference.ok))
      std::printf("  LABELS DIFFER from before\n");
    const Run many = measured([&](kesmo::algorithm::SuvastaUtils& utils) {
      kesmo::algorithm::HelperThreads helpers(threads);
      return utils.spectralClustering(d.array(), clusters, &helpers);
    });
    char      what[64];
    std::snprintf(what, sizeof what, "after, %ld helpers",
                  static_cast<long>(threads > 0 ? threads : kesmo::algorithm::usableCores()));
    report(what, many, estimate);
    if (many.labels != one.labels || many.ok != one.ok) std::printf("  LABELS DIFFER between thread counts\n");
  }
  return 0;
}
