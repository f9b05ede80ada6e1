// Failing allocations and file calls while the library reads a maps file
// and the host property file.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <ovracamera_dbg/cam_backtrace.h>
#include <ovracamera_dbg/cam_debug.h>

#include "tests/faults/fault_runner.h"
#include "tests/faults/faults.h"
#include "tests/support/support.h"

namespace {

using ovra::faults::FaultRun;
namespace faults = ovra::faults;

struct Record {
  uint64_t start, end;
  bool has_path;
  std::string path;
  bool operator==(const Record &) const = default;
};

std::vector<Record> records(const lib_map_t *m) {
  std::vector<Record> out;
  for (; m != nullptr; m = m->next) out.push_back({m->start, m->end, m->path != nullptr, m->path ? m->path : ""});
  return out;
}

// A process whose maps do not change while it lives.
class StillChild {
 public:
  StillChild() {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      (void)!write(ready[1], "r", 1);
      for (;;) pause();
    }
    char c;
    if (pid_ > 0) (void)!read(ready[0], &c, 1);
    close(ready[0]);
    close(ready[1]);
  }
  ~StillChild() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Every call the library makes that can fail is one these tests can make
// fail: a new kind of call would otherwise go untested.
TEST(FaultInjection, EveryFallibleImportIsRedirected) {
  EXPECT_EQ(faults::unhandled_imports(), "");
}

// One failing call while the maps file is read: a failed open gives no map,
// a failed read the records of the lines before it, a failed record
// allocation loses that one line, a failed path allocation keeps the record
// with a null path. Nothing else changes, nothing leaks.
TEST(MapsFaults, EveryFailingCallLosesOnlyWhatItHeld) {
  StillChild child;
  ASSERT_GT(child.pid(), 0);
  // The maps of the still child once they no longer change.
  std::vector<Record> all;
  for (int tries = 0; tries < 50; ++tries) {
    lib_map_t *clean = lib_map_create(child.pid());
    ASSERT_NE(clean, nullptr);
    std::vector<Record> now = records(clean);
    lib_map_destroy(clean);
    if (now == all) break;
    all = now;
    usleep(10000);
  }

  faults::arm(faults::kAll, 0);
  lib_map_destroy(lib_map_create(child.pid()));
  const long total = faults::calls();
  faults::disarm();
  // An open, a read per line and the end of the file, two allocations per line.
  ASSERT_GE(total, 3 * static_cast<long>(all.size()) + 2);
  printf("maps file of %zu lines: %ld calls, each made to fail in turn\n", all.size(), total);

  std::map<std::string, int> seen;
  for (long n = 1; n <= total; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " fails");
    faults::arm(faults::kAll, n);
    lib_map_t *map = lib_map_create(child.pid());
    faults::disarm();
    const std::string failed = faults::failed_call();
    const std::vector<Record> got = records(map);
    lib_map_destroy(map);
    ++seen[failed];

    if (failed == "fopen" || failed == "fopen64") {
      EXPECT_TRUE(got.empty());
    } else if (failed == "fgets") {
      // The lines before the failed read: the tail of the full list.
      ASSERT_LE(got.size(), all.size());  // the last read would have ended the file anyway
      EXPECT_TRUE(std::equal(got.begin(), got.end(), all.end() - static_cast<long>(got.size())));
    } else if (failed == "calloc" || failed == "malloc") {
      ASSERT_TRUE(got.size() == all.size() || got.size() + 1 == all.size()) << got.size() << " of " << all.size();
      if (got.size() + 1 == all.size()) {
        // One record left out, the others in order.
        size_t i = 0;
        while (i < got.size() && got[i] == all[i]) ++i;
        EXPECT_TRUE(std::equal(got.begin() + static_cast<long>(i), got.end(), all.begin() + static_cast<long>(i) + 1));
      } else {
        int nulled = 0;
        for (size_t i = 0; i < all.size(); ++i) {
          if (got[i] == all[i]) continue;
          ++nulled;
          EXPECT_FALSE(got[i].has_path);
          EXPECT_EQ(got[i].start, all[i].start);
          EXPECT_EQ(got[i].end, all[i].end);
        }
        EXPECT_EQ(nulled, 1);
      }
    } else {
      ADD_FAILURE() << "unexpected failing call [" << failed << "]";
    }
    if (HasFailure()) return;
  }
  // Every kind of call the reader makes was made to fail at least once.
  EXPECT_EQ(seen.count("fgets"), 1u);
  EXPECT_GE(seen["calloc"] + seen["malloc"], 2 * static_cast<int>(all.size()));
}

// ---- the host property file ----------------------------------------------

constexpr int kKeys = 40;  // more than the table's first capacity

std::string key(int i) { return "fault.key." + std::to_string(i); }
std::string value(int i) { return "v" + std::to_string(i * 7); }

// Armed at load: the library's constructor reads the property file.
OVRA_SCENARIO(read_properties) {
  std::string out;
  for (int i = 0; i < kKeys; ++i) {
    char buf[92];
    memset(buf, 0x5a, sizeof buf);
    cam_setting_get(key(i).c_str(), buf, "unset");
    out += key(i) + "=" + buf + "\n";
  }
  faults::report();
  fputs(out.c_str(), stdout);
  return 0;
}

// A failing call while the library loads and its constructor reads the
// property file: a failed open leaves every property unset, a failed read
// the ones from that line on, a failed allocation the one key it was for; a
// failed Android log call loses no property. Never a wrong value, never a
// crash of the load.
TEST(PropertyFaults, EveryFailingCallLeavesOnlyUnsetProperties) {
  ovra::test::ScopedDataDir dir;
  std::string text = "# fault test\n";
  for (int i = 0; i < kKeys; ++i) text += key(i) + " = " + value(i) + "\n";
  const std::string file = dir.file("properties.txt");
  ovra::test::write_file(file, text);

  std::map<std::string, int> seen;
  const long total = faults::for_every_n(
      "read_properties", faults::kAll, {{"OVRACAMERA_PROPERTIES", file}, {"OVRA_FAULT_AT_LOAD", "1"}},
      [&](const FaultRun &run) {
        ++seen[run.failed];
        std::vector<bool> set;
        for (int i = 0; i < kKeys; ++i) {
          const bool has = run.output.find(key(i) + "=" + value(i) + "\n") != std::string::npos;
          const bool unset = run.output.find(key(i) + "=unset\n") != std::string::npos;
          ASSERT_TRUE(has != unset) << key(i) << " in\n" << run.output;
          set.push_back(has);
        }
        const int missing = static_cast<int>(std::count(set.begin(), set.end(), false));
        if (run.failed.empty()) {
          EXPECT_EQ(missing, 0);
        } else if (run.failed == "fopen" || run.failed == "fopen64") {
          EXPECT_EQ(missing, kKeys);
        } else if (run.failed == "getline") {
          // Set up to some line, unset from there on.
          const auto first_unset = std::find(set.begin(), set.end(), false);
          EXPECT_EQ(std::count(first_unset, set.end(), true), 0);
        } else if (run.failed == "malloc" || run.failed == "realloc") {
          EXPECT_EQ(missing, 1);
        } else {
          // Writes of the log, and the tracer's look at the kernel's clock
          // source, which only chooses how blocks are ordered.
          EXPECT_TRUE(run.failed == "write" || run.failed == "open" || run.failed == "read") << run.failed;
          EXPECT_EQ(missing, 0);
        }
      });
  EXPECT_GE(total, kKeys + 3);
  EXPECT_EQ(seen.count("getline"), 1u);
  EXPECT_EQ(seen.count("realloc"), 1u);
}

}  // namespace
