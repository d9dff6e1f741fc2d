// Several threads call all seven routines at once, on shared read-only
// inputs and outputs of their own.  The routines keep no state of their own,
// so every thread's results must be those of a single-threaded call, bit for
// bit; under ThreadSanitizer any shared write is reported as a race.
#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "sphkern.h"
#include "support/workload.h"

namespace sphkern_test {
namespace {

constexpr routine_table LINKED{ls_, ridge_, cov_, sbf_, disboun_, sedisboun_, seselc_};
constexpr int THREADS = 4;
constexpr int ROUNDS = 3;
constexpr std::size_t ROUTINES = std::size(ALL_ROUTINES);

// Each thread starts at a different routine, so that different routines,
// and not only the same one, overlap in time.  The select chain (sedisboun_
// then seselc_ on one mark vector) keeps its order within each thread.
std::array<std::size_t, ROUTINES> order_for(int thread) {
  std::array<std::size_t, ROUTINES> order{};
  for (std::size_t k = 0; k < ROUTINES; ++k) order[k] = (k + 2 * std::size_t(thread)) % ROUTINES;
  return order;
}

workload_outputs run_in_order(const workload_inputs& in,
                              const std::array<std::size_t, ROUTINES>& order) {
  workload_outputs out = make_outputs(in);
  for (std::size_t k : order) {
    // seselc_ clears what sedisboun_ marked: keep the pair together.
    if (ALL_ROUTINES[k].call == call_seselc) continue;
    ALL_ROUTINES[k].call(LINKED, in, out);
    if (ALL_ROUTINES[k].call == call_sedisboun) call_seselc(LINKED, in, out);
  }
  return out;
}

TEST(Concurrency, EveryRoutineOnSeveralThreadsGivesTheSingleThreadedBits) {
  const workload_inputs in = make_workload(0x7ead5);
  const workload_outputs expected = run_in_order(in, order_for(0));

  std::latch start(THREADS);
  std::vector<std::string> failures(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < ROUNDS && failures[t].empty(); ++round) {
        const std::string diff = first_difference(run_in_order(in, order_for(t)), expected);
        if (!diff.empty()) failures[t] = diff + " differs in round " + std::to_string(round);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace sphkern_test
