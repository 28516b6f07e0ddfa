/*
 * Reaches a fake server through the function table that plugin code calls, and checks the world's
 * settings, the real-time allocation counts and a sound buffer. Each failure switch goes on only
 * after a successful call, so the refused call can be compared with the state left before it.
 */
#include "support/FakeServer.hpp"

#include <gtest/gtest.h>

#include <SC_InterfaceTable.h>

using kesmo::test::FakeServer;

TEST(FakeServer, InterfaceTableServesMemoryAndBuffers)
{
  FakeServer      server({2, 44100.0, 128, 1});
  World*          world = server.world();
  InterfaceTable* ft = world->ft;
  EXPECT_EQ(ft, server.table());
  EXPECT_EQ(world->mNumSndBufs, 2u);
  EXPECT_EQ(world->mBufLength, 128);
  EXPECT_EQ(world->mVerbosity, 1);
  EXPECT_EQ(server.unit()->mWorld, world);
  EXPECT_EQ(server.unit()->mParent, server.graph());

  void* a = ft->fRTAlloc(world, 100);
  void* b = ft->fRTAlloc(world, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(server.rtOutstanding(), 2u);
  ft->fRTFree(world, a);
  EXPECT_EQ(server.rtOutstanding(), 1u);
  server.failRTAlloc(true);
  EXPECT_EQ(ft->fRTAlloc(world, 8), nullptr);
  // The refused request is not counted, and freeing a does not lower this total, unlike
  // rtOutstanding.
  EXPECT_EQ(server.rtAllocations(), 2u); // b is freed with the server

  SndBuf& record = server.buffer(1);
  EXPECT_EQ(ft->fBufAlloc(&record, 2, 10, 22050.0), 0);
  EXPECT_EQ(record.frames, 10);
  EXPECT_EQ(record.channels, 2);
  EXPECT_EQ(record.samples, 20);
  EXPECT_DOUBLE_EQ(record.samplerate, 22050.0);
  EXPECT_EQ(record.data[19], 0.f);
  server.failBufAlloc(true);
  EXPECT_NE(ft->fBufAlloc(&record, 1, 4, 22050.0), 0);
  EXPECT_EQ(record.frames, 10);
}
