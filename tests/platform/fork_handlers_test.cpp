// The library's fork handler sets: each added once and run once per fork,
// whatever a fork does to an adding in progress. A child never runs a
// prepare handler twice (its lock would be taken twice), never waits for an
// adding that only its parent was making, and no set is counted as added
// while a fork that does not run it is under way.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

namespace platform = ovra::platform;
namespace sets = ovra::platform::fork_sets;

// Each set counts its own prepares: a set once added stays for the life of
// the process, and each test adds another.
int prepares[4] = {};
template <int N>
void count_prepare() {
  ++prepares[N];
}

// A child that adds the set, forks, and exits with how often its fork ran
// the set's prepare handler (its own child exits at once).
template <platform::ForkHandlers &H, int N>
int prepares_in_child() {
  const pid_t pid = fork();
  if (pid == 0) {
    platform::register_fork_handlers_once<H>();
    prepares[N] = 0;
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(0);
    int status = 0;
    waitpid(grandchild, &status, 0);
    _exit(prepares[N]);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

uint64_t adding_here() { return (static_cast<uint64_t>(getpid()) << 2) | 1; }

constinit platform::ForkHandlers plain{count_prepare<0>, nullptr, nullptr};

TEST(ForkHandlers, AddedOnceRunOncePerFork) {
  for (int i = 0; i < 3; ++i) platform::register_fork_handlers_once<plain>();
  EXPECT_TRUE(plain.registered());
  prepares[0] = 0;
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(prepares[0], 1);
}

// The adder had stored the set in its slot when the fork came, but not yet
// marked it added: the child counts it added and does not add it again.
constinit platform::ForkHandlers stored_unmarked{count_prepare<1>, nullptr, nullptr};

TEST(ForkHandlers, ASetInItsSlotIsNotAddedAgainInTheChild) {
  platform::register_fork_handlers_once<plain>();  // the library's own set is registered
  stored_unmarked.state.store(adding_here());
  sets::sets[sets::count.fetch_add(1)].store(&stored_unmarked);
  EXPECT_EQ((prepares_in_child<stored_unmarked, 1>()), 1);
  stored_unmarked.state.store(platform::ForkHandlers::kAdded);
}

// The fork came after the parent's adder had taken a slot, past the
// fork's count, but before it filled it or marked the set added. In the
// child (as its handler leaves it) the empty slot does not stop its forks,
// and the set is added there instead of waited for.
constinit platform::ForkHandlers unfinished{count_prepare<2>, nullptr, nullptr};

TEST(ForkHandlers, AnAddingLeftUnfinishedByTheParentIsMadeInTheChild) {
  platform::register_fork_handlers_once<plain>();
  const pid_t pid = fork();
  if (pid == 0) {
    // What the fork's prepare counted, then the parent's adder, cut off.
    sets::prepared = 0;  // its own handlers have run already
    sets::count.fetch_add(1);
    unfinished.state.store((static_cast<uint64_t>(getppid()) << 2) | 1);
    sets::child();
    platform::register_fork_handlers_once<unfinished>();
    prepares[2] = 0;
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(0);
    int status = 0;
    waitpid(grandchild, &status, 0);
    _exit(prepares[2]);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// A set added while a fork that did not count it is under way is added
// only once that fork is over.
constinit platform::ForkHandlers during_fork{count_prepare<3>, nullptr, nullptr};

TEST(ForkHandlers, ASetAddedDuringAForkWaitsForItsEnd) {
  platform::register_fork_handlers_once<plain>();
  std::atomic<bool> added{false};
  std::thread forker([&] {
    prepares[3] = 0;
    sets::prepare();  // the fork's handlers, as the C library runs them
    std::thread adder([&] {
      platform::register_fork_handlers_once<during_fork>();
      added = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(added.load()) << "added while the fork was under way";
    EXPECT_FALSE(during_fork.registered());
    sets::parent();
    adder.join();
  });
  forker.join();
  EXPECT_TRUE(added.load());
  EXPECT_EQ(prepares[3], 0) << "the fork ran a set it had not counted";
}

}  // namespace

// Sets of an outer tier are prepared before those of inner tiers, whenever
// they were added, and resumed after them; within a tier the later added
// goes first (the parent's handlers note their letters).
std::string order;
template <char C>
void note() {
  order += C;
}
constinit platform::ForkHandlers inner_first{note<'a'>, note<'A'>, nullptr};
constinit platform::ForkHandlers inner_second{note<'b'>, note<'B'>, nullptr};
constinit platform::ForkHandlers lists_set{note<'l'>, note<'L'>, nullptr, platform::kForkTrackerLists};
constinit platform::ForkHandlers loader_set{note<'o'>, note<'O'>, nullptr, platform::kForkAroundLoader};

TEST(ForkHandlers, OuterTiersArePreparedFirstAndResumedLast) {
  platform::register_fork_handlers_once<inner_first>();
  platform::register_fork_handlers_once<lists_set>();
  platform::register_fork_handlers_once<inner_second>();
  platform::register_fork_handlers_once<loader_set>();
  order.clear();
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  // Handlers of sets added by other tests (none of these letters) do not
  // write here.
  EXPECT_EQ(order, "olbaABLO");
}
