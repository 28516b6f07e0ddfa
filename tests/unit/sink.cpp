/*
 * Checks that KesmoSink sizes its ring as block size plus extra room, and that outAndZero copies a
 * region into the caller's tensor, clears it in the ring and moves the read counter only when told
 * to. The tests start from a sink with known values and compare whole buffers, so a change outside
 * the region shows up too.
 */
#include "core/KesmoSink.hpp"
#include "support/AllocationCounter.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace kesmo {

namespace {

// A 2-channel sink with block size 4 and 2 frames of extra room, frame f of
// channel c holding 10 c + f + 1.
KesmoSink<double> filledSink()
{
  KesmoSink<double> sink(2, 2);
  // Has to come before the fill: it widens the buffer from 2 to 4 + 2 = 6 frames and clears it.
  sink.reset(4);
  for (index c = 0; c < 2; ++c)
    for (index f = 0; f < 6; ++f) sink.buffer()(c, f) = 10.0 * c + f + 1;
  return sink;
}

// Lists the elements row by row, all frames of channel 0 before those of channel 1.
std::vector<double> values(const KesmoTensor<double, 2>& t) { return {t.data(), t.data() + t.size()}; }

} // namespace

TEST(KesmoSink, ResetSizesAndClears)
{
  KesmoSink<double> sink(2, 3);
  EXPECT_EQ(sink.buffer().rows(), 2);
  EXPECT_EQ(sink.buffer().cols(), 3);
  EXPECT_EQ(sink.blockSize(), 0);
  sink.reset(5);
  // Frame 7 is the last of 5 + 3. This sample and the advance of the next call leave the second
  // reset something to clear.
  sink.buffer()(1, 7) = 1;
  sink.outAndZero(KesmoTensor<double, 2>(2, 1), 0, 1, Slice(0), true);
  sink.reset(4);
  EXPECT_EQ(sink.length(), 7);
  EXPECT_EQ(sink.blockSize(), 4);
  EXPECT_EQ(sink.extra(), 3);
  EXPECT_EQ(sink.channels(), 2);
  EXPECT_EQ(sink.readCounter(), 0);
  EXPECT_EQ(values(sink.buffer()), std::vector<double>(14, 0.0));
}

TEST(KesmoSink, OutAndZeroHandsOutAndClearsTheRegion)
{
  auto                   sink = filledSink();
  KesmoTensor<double, 2> out(2, 3);
  sink.outAndZero(out, 1, 3, Slice(0, -1), true);
  EXPECT_EQ(values(out), (std::vector<double>{2, 3, 4, 12, 13, 14}));
  EXPECT_EQ(values(sink.buffer()), (std::vector<double>{1, 0, 0, 0, 5, 6, 11, 0, 0, 0, 15, 16}));
  // The counter ends at start + length, here 1 + 3.
  EXPECT_EQ(sink.readCounter(), 4);

  // Past the end of the ring the region is cut to 2 x 1, and a region of
  // another shape than out is copied linearly in row-major order.
  out.fill(-1);
  sink.outAndZero(out, 5, 3, Slice(0), true);
  EXPECT_EQ(values(out), (std::vector<double>{6, 16, -1, -1, -1, -1}));
  EXPECT_EQ(sink.buffer()(0, 5), 0);
  // 5 + 3: the counter follows the length asked for, not the single frame that was left, and does
  // not wrap at 6.
  EXPECT_EQ(sink.readCounter(), 8);
}

TEST(KesmoSink, OutAndZeroOfOneChannelWithoutAdvancing)
{
  auto                   sink = filledSink();
  KesmoTensor<double, 2> out(1, 2);
  // Slice(1, 1) selects one channel starting at channel 1, so channel 0 keeps its frames.
  sink.outAndZero(out, 0, 2, Slice(1, 1), false);
  EXPECT_EQ(values(out), (std::vector<double>{11, 12}));
  EXPECT_EQ(values(sink.buffer()), (std::vector<double>{1, 2, 3, 4, 5, 6, 0, 0, 13, 14, 15, 16}));
  EXPECT_EQ(sink.readCounter(), 0);
}

TEST(KesmoSink, ZeroLengthChangesNothing)
{
  auto sink = filledSink();
  sink.outAndZero(KesmoTensor<double, 2>(2, 2), 0, 2, Slice(0), true);
  const auto             before = values(sink.buffer());
  KesmoTensor<double, 2> out(2, 2);
  out.fill(7);
  // The length of 0 decides, not the shape of out, which therefore keeps its sevens.
  sink.outAndZero(out, 2, 0, Slice(0), true);
  EXPECT_EQ(values(out), std::vector<double>(4, 7.0));
  EXPECT_EQ(values(sink.buffer()), before);
  EXPECT_EQ(sink.readCounter(), 2);
}

TEST(KesmoSink, OutAndZeroDoesNotAllocate)
{
  auto                    sink = filledSink();
  KesmoTensor<double, 2>  out(2, 4);
  KesmoTensor<double, 2>  one(1, 2);
  // Created after the tensors, whose own allocations would otherwise be counted.
  test::AllocationCounter allocations;
  sink.outAndZero(out, 2, 4, Slice(0), true);
  // The call before cleared frames 2 to 5 only, so frames 0 and 1 of channel 1 still hold 11 and
  // 12.
  sink.outAndZero(one, 0, 2, Slice(1, 1), false);
  EXPECT_EQ(allocations.count(), 0);
  EXPECT_EQ(out(0, 0), 3);
  EXPECT_EQ(one(0, 1), 12);
}

} // namespace kesmo
