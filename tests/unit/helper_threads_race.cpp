#include "algorithms/DistanceMatrix.hpp"
#include "algorithms/HelperThreads.hpp"
#include "algorithms/KDTree.hpp"
#include "core/KesmoDataSet.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using Index = kesmo::index;
using kesmo::algorithm::helperCount;
using kesmo::algorithm::HelperThreads;
using kesmo::algorithm::runOnHelper;
using kesmo::algorithm::usableCores;

namespace {

/// What a thread finds out about itself.
struct ThreadFacts
{
  pid_t tid = 0;
  int   policy = -1;
  int   niceness = 0;
  int   cpu = -1;
};

ThreadFacts thisThread()
{
  ThreadFacts facts;
  facts.tid = gettid();
  sched_param param{};
  pthread_getschedparam(pthread_self(), &facts.policy, &param);
  facts.niceness = getpriority(PRIO_PROCESS, static_cast<id_t>(facts.tid));
  facts.cpu = sched_getcpu();
  return facts;
}

/// Puts the calling thread on SCHED_FIFO 10, as the server's non-real-time
/// thread is on a real-time policy, and restores its policy on destruction.
class RealTimeCaller
{
public:
  RealTimeCaller()
  {
    pthread_getschedparam(pthread_self(), &mPolicy, &mParam);
    sched_param fifo{};
    fifo.sched_priority = 10;
    mActive = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
  }
  ~RealTimeCaller()
  {
    if (mActive) pthread_setschedparam(pthread_self(), mPolicy, &mParam);
  }
  bool active() const { return mActive; }

private:
  int         mPolicy = SCHED_OTHER;
  sched_param mParam{};
  bool        mActive = false;
};

/// Confines the calling thread to the given CPUs; restores its mask on
/// destruction.
class Confined
{
public:
  explicit Confined(const std::vector<int>& cpus)
  {
    sched_getaffinity(0, sizeof mSaved, &mSaved);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    mActive = sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~Confined()
  {
    if (mActive) sched_setaffinity(0, sizeof mSaved, &mSaved);
  }
  bool active() const { return mActive; }

private:
  cpu_set_t mSaved;
  bool      mActive = false;
};

std::vector<int> allowedCpus()
{
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

} // namespace

TEST(HelperThreads, EveryIndexRunsOnceWhateverTheHelperCount)
{
  const Index               count = 1000;
  const std::vector<double> expected = [&] {
    std::vector<double> v(count);
    for (Index i = 0; i < count; ++i) v[static_cast<std::size_t>(i)] = std::sqrt(static_cast<double>(i)) * 3.0;
    return v;
  }();
  for (const Index helpers : {Index{1}, Index{2}, Index{7}, usableCores(), usableCores() + 5})
  {
    HelperThreads threads(helpers);
    EXPECT_EQ(threads.size(), helpers);
    // Repeated loops on one set, with a limit on the helpers taking part.
    for (const Index limit : {Index{0}, Index{1}, Index{3}})
    {
      std::vector<double>           out(count, -1.0);
      std::vector<std::atomic<int>> visits(count);
      threads.parallelFor(
        count,
        [&](Index i) {
          visits[static_cast<std::size_t>(i)].fetch_add(1);
          out[static_cast<std::size_t>(i)] = std::sqrt(static_cast<double>(i)) * 3.0;
        },
        limit);
      EXPECT_EQ(out, expected) << helpers << " helpers, limit " << limit;
      for (const auto& v : visits) ASSERT_EQ(v.load(), 1);
    }
    threads.parallelFor(0, [](Index) { FAIL() << "no index to run"; });
  }
}

TEST(HelperThreads, HelpersRunAtNormalPriorityAndTheRealTimeCallerOnlyWaits)
{
  RealTimeCaller caller;
  if (!caller.active()) GTEST_SKIP() << "not permitted to put a thread on SCHED_FIFO here";
  const ThreadFacts self = thisThread();
  ASSERT_EQ(self.policy, SCHED_FIFO);

  // A plain thread inherits the caller's policy: what the helpers must undo.
  int inherited = -1;
  std::thread([&] { inherited = thisThread().policy; }).join();
  EXPECT_EQ(inherited, SCHED_FIFO);

  HelperThreads            threads(4);
  std::mutex               mutex;
  std::vector<ThreadFacts> seen;
  threads.parallelFor(64, [&](Index) {
    const ThreadFacts           facts = thisThread();
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(facts);
  });
  ASSERT_EQ(seen.size(), 64u);
  for (const ThreadFacts& facts : seen)
  {
    EXPECT_NE(facts.tid, self.tid) << "the caller computed inside the loop";
    EXPECT_EQ(facts.policy, SCHED_OTHER);
    EXPECT_GE(facts.niceness, kesmo::algorithm::kHelperNiceness);
  }

  // A whole function on one helper: normal priority, its value back.
  const ThreadFacts onHelper = runOnHelper([] { return thisThread(); });
  EXPECT_NE(onHelper.tid, self.tid);
  EXPECT_EQ(onHelper.policy, SCHED_OTHER);
  EXPECT_GE(onHelper.niceness, kesmo::algorithm::kHelperNiceness);
  // The caller is left as it was.
  EXPECT_EQ(thisThread().policy, SCHED_FIFO);
}

TEST(HelperThreads, HelperCountAndPlacementFollowTheAffinityMask)
{
  const std::vector<int> cpus = allowedCpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(usableCores(), static_cast<Index>(cpus.size()));
  // Two CPUs of the mask (one when that is all there is), the last ones so
  // that they are not simply CPU 0 and 1.
  const std::vector<int> confined(cpus.end() - std::min<std::size_t>(2, cpus.size()), cpus.end());
  Confined               mask(confined);
  ASSERT_TRUE(mask.active());
  EXPECT_EQ(usableCores(), static_cast<Index>(confined.size()));

  // One CPU of the mask stays for the audio thread.
  EXPECT_EQ(helperCount(), std::max<Index>(static_cast<Index>(confined.size()) - 1, 1));
  HelperThreads threads;
  EXPECT_EQ(threads.size(), helperCount());
  std::mutex    mutex;
  std::set<int> used;
  threads.parallelFor(200, [&](Index) {
    const int                   cpu = sched_getcpu();
    std::lock_guard<std::mutex> lock(mutex);
    used.insert(cpu);
  });
  for (int cpu : used) EXPECT_NE(std::find(confined.begin(), confined.end(), cpu), confined.end()) << cpu;
  EXPECT_EQ(runOnHelper([] { return usableCores(); }), static_cast<Index>(confined.size()));
}

TEST(HelperThreads, FailuresComeBackToTheCallerAndNestedLoopsRunInPlace)
{
  // With one helper the indices go out in order: none after the failure.
  HelperThreads    single(1);
  std::atomic<int> ran{0};
  const auto       failAtFive = [&](Index i) {
    ran.fetch_add(1);
    if (i == 5) throw std::runtime_error("task failed");
  };
  EXPECT_THROW(single.parallelFor(10000, failAtFive), std::runtime_error);
  EXPECT_EQ(ran.load(), 6);
  HelperThreads threads(3);
  EXPECT_THROW(threads.parallelFor(10000, failAtFive), std::runtime_error);

  // The set still works, and a loop inside a loop runs on the helper itself.
  std::vector<std::vector<int>> cells(8, std::vector<int>(8, 0));
  threads.parallelFor(8, [&](Index i) {
    threads.parallelFor(8, [&](Index j) { cells[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = 1; });
  });
  for (const auto& row : cells) EXPECT_EQ(row, std::vector<int>(8, 1));

  EXPECT_THROW(runOnHelper([]() -> int { throw std::runtime_error("analysis failed"); }), std::runtime_error);
  int sideEffect = 0;
  runOnHelper([&] { sideEffect = 42; });
  EXPECT_EQ(sideEffect, 42);
}

TEST(HelperThreads, DistanceMatrixIsTheSameOnAnyNumberOfHelpers)
{
  std::mt19937                           engine(9);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  // Enough pairs for several helpers to take part.
  Eigen::MatrixXd x(700, 24);
  for (Index i = 0; i < x.size(); ++i) x.data()[i] = uniform(engine) < 0.1 ? 0.0 : uniform(engine);
  HelperThreads one(1);
  const auto    reference = kesmo::algorithm::DistanceMatrix(x, 7, &one);
  ASSERT_TRUE(reference.has_value());
  for (const Index helpers : {Index{2}, Index{5}})
  {
    HelperThreads threads(helpers);
    const auto    d = kesmo::algorithm::DistanceMatrix(x, 7, &threads);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(std::memcmp(d->data(), reference->data(), sizeof(double) * static_cast<std::size_t>(d->size())), 0);
  }
}

TEST(HelperThreads, WithoutThreadsTheCallerRunsTheWork)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need address space that the limit below takes away";
#else
  // In a child process whose address space is capped just above what it
  // uses, so that no thread stack can be mapped and every start fails.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    std::vector<int> ran(100, 0);
    std::ifstream    status("/proc/self/status");
    long long        sizeKB = 0;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) sizeKB = std::stoll(line.substr(7));
    const rlimit cap{static_cast<rlim_t>(sizeKB + 2048) * 1024, static_cast<rlim_t>(sizeKB + 2048) * 1024};
    // Stacks larger than any that earlier threads left in the C library's
    // cache, so that a start cannot reuse one.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t{64} << 20);
    if (sizeKB == 0 || pthread_setattr_default_np(&attributes) != 0 || setrlimit(RLIMIT_AS, &cap) != 0) _exit(2);
    const pid_t   self = gettid();
    HelperThreads threads(4);
    threads.parallelFor(100, [&](Index i) { ran[static_cast<std::size_t>(i)] = gettid() == self ? 1 : 2; });
    const bool  onCaller = std::all_of(ran.begin(), ran.end(), [](int r) { return r == 1; });
    const pid_t ranOn = runOnHelper([] { return gettid(); });
    _exit(threads.size() != 0 ? 3 : !onCaller ? 4 : ranOn != self ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(HelperThreads, KDTreeIsTheSameOnAnyNumberOfHelpers)
{
  // Enough points for the top levels to be split on several helpers.
  std::mt19937                       engine(11);
  std::uniform_int_distribution<int> grid(0, 300);
  kesmo::KesmoDataSet                points(2);
  for (Index i = 0; i < 140000; ++i)
  {
    const double p[2] = {static_cast<double>(grid(engine)), static_cast<double>(grid(engine))};
    points.add(std::to_string(i), kesmo::KesmoTensorView<const double, 1>(p, 0, 2));
  }
  // The nodes lie in one array: the same tree has the same row at every position.
  const auto differing = [](const kesmo::algorithm::KDTree& a, const kesmo::algorithm::KDTree& b) {
    Index count = a.size() == b.size() ? 0 : 1;
    for (Index p = 0; p < std::min(a.size(), b.size()); ++p) count += a.row(p) != b.row(p) ? 1 : 0;
    return count;
  };
  HelperThreads                  one(1);
  const kesmo::algorithm::KDTree reference(points, &one);
  for (const Index helpers : {Index{2}, Index{6}})
  {
    HelperThreads                  threads(helpers);
    const kesmo::algorithm::KDTree tree(points, &threads);
    EXPECT_EQ(differing(tree, reference), 0) << helpers << " helpers";
  }
}
