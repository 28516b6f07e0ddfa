/*
 * Lets one thread publish models while another takes them in and checks that each arrives whole.
 */
#include "framework/ModelHandover.hpp"
#include "support/HandoverModel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kesmo {
namespace {

using test::analysed;
using Model = test::HandoverModel;

TEST(ModelHandover, PlayingSideNeverSeesAHalfWrittenModel)
{
  client::ModelHandover<Model> models;
  constexpr int                kAnalyses = 2000;
  std::thread                  analysis([&] {
    for (int g = 1; g <= kAnalyses; ++g) models.publish(analysed(g));
  });
  int                          last = 0;
  while (last < kAnalyses)
  {
    if (models.takeIfReady())
    {
      const Model& m = *models.active();
      // Generations may be skipped when analyses outrun this loop, but must rise. Generation 2000
      // is the last, so nothing replaces it and the loop ends.
      ASSERT_GT(m.mGeneration, last);
      ASSERT_EQ(m.mData.size(), 1000u);
      for (double v : m.mData) ASSERT_EQ(v, m.mGeneration);
      last = m.mGeneration;
    }
  }
  analysis.join();
  EXPECT_EQ(models.active()->mGeneration, kAnalyses);
}

} // namespace
} // namespace kesmo
