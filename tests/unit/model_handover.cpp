#include "framework/ModelHandover.hpp"
#include "support/HandoverModel.hpp"
#include "support/AllocationCounter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kesmo {
namespace {

using test::analysed;
using Model = test::HandoverModel;

int generation(const client::ModelHandover<Model>& models)
{
  return models.active() ? models.active()->mGeneration : 0;
}

TEST(ModelHandover, NewestAnalysisPlaysFromTheNextBlock)
{
  client::ModelHandover<Model> models;
  EXPECT_FALSE(models.takeIfReady());
  models.publish(analysed(1));
  models.publish(analysed(2)); // two analyses before a block: only the second plays
  EXPECT_EQ(generation(models), 0);
  EXPECT_TRUE(models.takeIfReady());
  EXPECT_EQ(generation(models), 2);
  EXPECT_FALSE(models.takeIfReady());
  models.publish(analysed(3));
  EXPECT_EQ(generation(models), 2); // still playing until the block start
  EXPECT_TRUE(models.takeIfReady());
  EXPECT_EQ(generation(models), 3);
  EXPECT_EQ(models.active()->mData.size(), 1000u);
}

TEST(ModelHandover, DiscardFreesOnlyTheModelPutAside)
{
  client::ModelHandover<Model> models;
  models.publish(analysed(1));
  models.discardStandby(); // still waiting to be taken in: kept
  EXPECT_TRUE(models.takeIfReady());
  EXPECT_EQ(generation(models), 1);
  models.publish(analysed(2));
  EXPECT_TRUE(models.takeIfReady()); // generation 1 is now put aside
  EXPECT_TRUE(models.holdsStandby());
  models.discardStandby();
  EXPECT_FALSE(models.holdsStandby());
  models.publish(analysed(3));
  EXPECT_TRUE(models.takeIfReady());
  EXPECT_EQ(generation(models), 3);
}

TEST(ModelHandover, ExchangeAllocatesAndFreesNothing)
{
  client::ModelHandover<Model> models;
  models.publish(analysed(1));
  EXPECT_TRUE(models.takeIfReady());
  models.publish(analysed(2));
  test::AllocationCounter counter;
  EXPECT_TRUE(models.takeIfReady());
  models.retirePutAside(); // nothing installed to take it: generation 1 stays put aside
  EXPECT_EQ(counter.count(), 0);
  EXPECT_TRUE(models.holdsStandby());
}

// What the host installs: records what it was handed and destroys it later.
std::vector<std::pair<void*, client::DeferredRelease::Destroy>> handedOver;

bool keepForLater(void* object, client::DeferredRelease::Destroy destroy) noexcept
{
  handedOver.emplace_back(object, destroy);
  return true;
}

TEST(ModelHandover, ModelPutAsideIsHandedOffTheAudioThread)
{
  client::ModelHandover<Model> models;
  models.publish(analysed(1));
  EXPECT_TRUE(models.takeIfReady());
  models.publish(analysed(2));
  handedOver.reserve(4);
  client::DeferredRelease::install(keepForLater);
  {
    test::AllocationCounter counter;
    EXPECT_TRUE(models.takeIfReady());
    models.retirePutAside();
    EXPECT_EQ(counter.count(), 0);
  }
  client::DeferredRelease::install(nullptr);
  EXPECT_FALSE(models.holdsStandby());
  ASSERT_EQ(handedOver.size(), 1u);
  EXPECT_EQ(static_cast<Model*>(handedOver[0].first)->mGeneration, 1);
  handedOver[0].second(handedOver[0].first);
  handedOver.clear();

  // A model published before the hand-off is the next one to play: it stays.
  models.publish(analysed(3));
  client::DeferredRelease::install(keepForLater);
  models.retirePutAside();
  client::DeferredRelease::install(nullptr);
  EXPECT_TRUE(handedOver.empty());
  EXPECT_TRUE(models.takeIfReady());
  EXPECT_EQ(generation(models), 3);
}

} // namespace
} // namespace kesmo
