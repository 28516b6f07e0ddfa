#include "framework/ModelHandover.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

namespace kesmo {
namespace {

// A model whose members allocate when moved naively (a deque's move
// constructor allocates), so an exchange that goes through them shows up.
struct Model
{
  std::vector<double> mData;
  std::deque<double>  mHistory{0, 0, 0};
  int                 mGeneration{0};

  friend void swap(Model& a, Model& b) noexcept
  {
    a.mData.swap(b.mData);
    a.mHistory.swap(b.mHistory);
    std::swap(a.mGeneration, b.mGeneration);
  }
};

Model analysed(int generation)
{
  Model m;
  m.mData.assign(1000, generation);
  m.mGeneration = generation;
  return m;
}

TEST(ModelHandover, PlayingSideNeverSeesAHalfWrittenModel)
{
  client::ModelHandover<Model> models;
  constexpr int                kAnalyses = 2000;
  std::thread analysis([&] {
    for (int g = 1; g <= kAnalyses; ++g) models.publish(analysed(g));
  });
  int last = 0;
  while (last < kAnalyses)
  {
    if (models.takeIfReady())
    {
      const Model& m = models.active();
      ASSERT_GT(m.mGeneration, last);
      ASSERT_EQ(m.mData.size(), 1000u);
      for (double v : m.mData) ASSERT_EQ(v, m.mGeneration);
      last = m.mGeneration;
    }
  }
  analysis.join();
  EXPECT_EQ(models.active().mGeneration, kAnalyses);
}

} // namespace
} // namespace kesmo
