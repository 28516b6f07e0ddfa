#include "framework/ModelHandover.hpp"
#include "support/HandoverModel.hpp"
#include "support/AllocationCounter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kesmo {
namespace {

using test::analysed;
using Model = test::HandoverModel;

TEST(ModelHandover, NewestAnalysisPlaysFromTheNextBlock)
{
  client::ModelHandover<Model> models;
  EXPECT_FALSE(models.takeIfReady());
  models.publish(analysed(1));
  models.publish(analysed(2)); // two analyses before a block: only the second plays
  EXPECT_EQ(models.active().mGeneration, 0);
  EXPECT_TRUE(models.takeIfReady());
  EXPECT_EQ(models.active().mGeneration, 2);
  EXPECT_FALSE(models.takeIfReady());
  models.publish(analysed(3));
  EXPECT_EQ(models.active().mGeneration, 2); // still playing until the block start
  EXPECT_TRUE(models.takeIfReady());
  EXPECT_EQ(models.active().mGeneration, 3);
  EXPECT_EQ(models.active().mData.size(), 1000u);
}

TEST(ModelHandover, DiscardFreesOnlyTheModelPutAside)
{
  client::ModelHandover<Model> models;
  models.publish(analysed(1));
  models.discardStandby(); // still waiting to be taken in: kept
  EXPECT_TRUE(models.takeIfReady());
  EXPECT_EQ(models.active().mGeneration, 1);
  models.publish(analysed(2));
  EXPECT_TRUE(models.takeIfReady()); // generation 1 is now put aside
  models.discardStandby();
  models.publish(analysed(3));
  EXPECT_TRUE(models.takeIfReady());
  EXPECT_EQ(models.active().mGeneration, 3);
}

TEST(ModelHandover, ExchangeAllocatesNothing)
{
  client::ModelHandover<Model> models;
  models.publish(analysed(1));
  test::AllocationCounter counter;
  EXPECT_TRUE(models.takeIfReady());
  EXPECT_EQ(counter.count(), 0);
}

} // namespace
} // namespace kesmo
