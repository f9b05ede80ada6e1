// Failing allocations and file calls while a camscope section is opened,
// filled past its memstore and closed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include <ovracamera_dbg/camscope.h>

#include "tests/faults/fault_runner.h"
#include "tests/faults/faults.h"
#include "tests/support/support.h"

namespace {

namespace faults = ovra::faults;
using faults::FaultRun;

struct Rec {
  uint32_t id;
  uint32_t size;
  uint32_t seq;
  uint32_t check;
};
constexpr uint32_t kRecords = 100000;  // about one and a half memstores
constexpr uint32_t kId = 4242;

uint32_t check_of(uint32_t seq) { return seq * 2654435761u; }

std::string section_file() {
  char path[4096];
  snprintf(path, sizeof path, "%s/camscope_hal.bin", getenv("OVRACAMERA_DATA_DIR"));
  return path;
}

OVRA_SCENARIO(camscope_session) {
  unlink(section_file().c_str());
  faults::arm_from_env();
  camscope_init(CAMSCOPE_SECTION_HAL);
  uint32_t accepted = 0;
  for (uint32_t seq = 0; seq < kRecords; ++seq) {
    const Rec r = {kId, sizeof(Rec), seq, check_of(seq)};
    camscope_mutex_lock(CAMSCOPE_SECTION_HAL);
    if (camscope_reserve(CAMSCOPE_SECTION_HAL, sizeof r) == sizeof r) {
      camscope_store_data(CAMSCOPE_SECTION_HAL, &r, sizeof r);
      ++accepted;
    }
    camscope_mutex_unlock(CAMSCOPE_SECTION_HAL);
  }
  camscope_destroy(CAMSCOPE_SECTION_HAL);
  faults::report();
  printf("accepted %u\n", accepted);
  return 0;
}

// At every failing call the file holds whole records, none twice, in
// order: all of them, or all but the memstore whose write failed, or none
// when the first memstore or the file could not be had.
TEST(CamscopeFaults, EveryFailingCallLosesWholeMemstoresOnly) {
  ovra::test::ScopedDataDir dir;
  std::map<std::string, int> seen;
  const long total = faults::for_every_n("camscope_session", faults::kAll, {}, [&](const FaultRun &run) {
    ++seen[run.failed];
    const std::string bin = ovra::test::read_file(dir.file("camscope_hal.bin"));
    ASSERT_EQ(bin.size() % sizeof(Rec), 0u);
    std::vector<uint32_t> seqs;
    for (size_t at = 0; at < bin.size(); at += sizeof(Rec)) {
      Rec r;
      memcpy(&r, bin.data() + at, sizeof r);
      ASSERT_TRUE(r.id == kId && r.size == sizeof(Rec) && r.check == check_of(r.seq)) << "torn record at " << at;
      ASSERT_TRUE(seqs.empty() || r.seq > seqs.back()) << "record " << r.seq << " out of order or twice";
      seqs.push_back(r.seq);
    }
    // The records present are one run: from the first or up to the last.
    const bool one_run = seqs.empty() || seqs.back() - seqs.front() + 1 == seqs.size();
    EXPECT_TRUE(one_run);
    if (run.failed.empty()) {
      EXPECT_EQ(seqs.size(), kRecords);
    } else if (run.failed == "writev") {
      EXPECT_LT(seqs.size(), kRecords);
      EXPECT_TRUE(seqs.empty() || seqs.front() == 0 || seqs.back() == kRecords - 1);
    } else if (run.failed == "malloc" && run.n > 1) {
      // Not the memstore of camscope_init but the second one, wanted when
      // the first is full: the first is written out at once instead.
      EXPECT_EQ(seqs.size(), kRecords);
    } else {
      // The memstore or the file: nothing is stored.
      EXPECT_TRUE(seqs.empty()) << run.failed;
    }
  });
  EXPECT_GE(total, 5);  // memstore, file, second memstore, a write-out, the final write
  EXPECT_EQ(seen["writev"], 2);
  EXPECT_EQ(seen["malloc"], 2);
  EXPECT_EQ(seen["fopen"], 1);
}

}  // namespace
