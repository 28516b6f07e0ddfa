#pragma once

// A stand-in model for the hand-over tests: large enough data that a copy or
// a free on the playing side would show up in the allocation counter.

#include <memory>
#include <vector>

namespace kesmo {
namespace test {

struct HandoverModel
{
  std::vector<double> mData;
  int                 mGeneration{0};
};

inline std::unique_ptr<HandoverModel> analysed(int generation)
{
  auto m = std::make_unique<HandoverModel>();
  m->mData.assign(1000, generation);
  m->mGeneration = generation;
  return m;
}

} // namespace test
} // namespace kesmo
