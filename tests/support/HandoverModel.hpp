#pragma once

// A model for the hand-over tests whose members allocate when moved naively
// (a deque's move constructor allocates), so an exchange that goes through
// them shows up.

#include <deque>
#include <utility>
#include <vector>

namespace kesmo {
namespace test {

struct HandoverModel
{
  std::vector<double> mData;
  std::deque<double>  mHistory{0, 0, 0};
  int                 mGeneration{0};

  friend void swap(HandoverModel& a, HandoverModel& b) noexcept
  {
    a.mData.swap(b.mData);
    a.mHistory.swap(b.mHistory);
    std::swap(a.mGeneration, b.mGeneration);
  }
};

inline HandoverModel analysed(int generation)
{
  HandoverModel m;
  m.mData.assign(1000, generation);
  m.mGeneration = generation;
  return m;
}

} // namespace test
} // namespace kesmo
