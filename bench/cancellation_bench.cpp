// How long a thread blocked on a cancellation token takes to wake once the
// token is cancelled, beside a bare condition-variable wake measured in the
// same run. A cancelled run must stop at once; the token adds a stop_source
// and a condition_variable_any over the bare wake, and the figure shows what
// that costs. Goal: under 2x the bare wake.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarnbeck/base/cancellation.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A counter one thread raises and another waits on: the bare wake.
class Signal {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    cv_.notify_one();
  }
  void wait_until_reaches(uint64_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

// Each iteration wakes the waiter twice, once through a fresh token and once
// through a bare signal, and times each round trip (the wake there and a bare
// signal back), so both figures carry the same return leg and clock cost.
void BM_CancelWake(benchmark::State& state) {
  const auto rounds = static_cast<std::size_t>(state.max_iterations);
  std::vector<tarnbeck::base::CancellationToken> tokens(rounds);  // one-shot: made before timing
  Signal there, back;
  std::thread waiter([&] {
    for (std::size_t i = 0; i < rounds; ++i) {
      tokens[i].wait();
      back.raise();
      there.wait_until_reaches(i + 1);
      back.raise();
    }
  });

  Clock::duration token_total{}, bare_total{};
  uint64_t i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    tokens[i].cancel();
    back.wait_until_reaches(2 * i + 1);
    const auto t1 = Clock::now();
    there.raise();
    back.wait_until_reaches(2 * i + 2);
    const auto t2 = Clock::now();
    token_total += t1 - t0;
    bare_total += t2 - t1;
    ++i;
  }
  waiter.join();

  using Us = std::chrono::duration<double, std::micro>;
  const double token_us = Us(token_total).count() / static_cast<double>(i);
  const double bare_us = Us(bare_total).count() / static_cast<double>(i);
  state.counters["token_us"] = token_us;
  state.counters["bare_cv_us"] = bare_us;
  state.counters["ratio"] = token_us / bare_us;
  state.SetLabel("round trip per wake; goal: ratio under 2");
}
BENCHMARK(BM_CancelWake)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
