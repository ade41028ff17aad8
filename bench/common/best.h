#pragma once
// The best of several timed runs, in milliseconds: the figure least disturbed by the machine.
#include <algorithm>
#include <chrono>

namespace bench {

template <class F>
double best(int runs, F&& f) {
  double b = 1e99;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    b = std::min(b, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return b;
}

}  // namespace bench
