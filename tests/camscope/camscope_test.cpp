#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <ovracamera_dbg/camscope.h>

#include "tests/camscope/camscope_test_util.h"
#include "tests/support/support.h"

using namespace camscope_test;
using ovra::test::read_file;
using ovra::test::ScopedDataDir;

namespace {

// Boundary cases and the write-out threshold are stated relative to the memstore's capacity, so
// they follow it if it changes.
constexpr uint32_t kM = CAMSCOPE_MEMSTORE_SIZE;

// Linux thread id, cut to 32 bits to compare with the id field of a record. In a process's main
// thread it equals getpid().
uint32_t gettid_now() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// One number makes stamps comparable across a change of second: {1700000000, 250000} becomes
// 1700000000250000.
int64_t us_of(const timeval &tv) { return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; }

// Counts directory entries, which include "." and ".." and the descriptor opendir itself uses.
// Only the difference between two calls means anything.
int open_fd_count() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Gives each test a data directory of its own and an open gate. TearDown closes the gate and all
// sections, also after a test that failed half way, and it runs before dir_ is destroyed.
class Camscope : public ::testing::Test {
 protected:
  void SetUp() override { open_gate(); }
  void TearDown() override {
    close_gate();
    for (camscope_section_t s = 0; s < CAMSCOPE_SECTION_COUNT; ++s) camscope_destroy(s);
  }
  std::string path(camscope_section_t s) const { return dir_.file(file_name(s)); }
  // Sees only what has been written out. Records still in the memstore are missing until the
  // section is destroyed.
  std::string contents(camscope_section_t s) const { return read_file(path(s)); }

  ScopedDataDir dir_;
};

// ---- event-name table ------------------------------------------------------

TEST(CamscopeNames, TableHoldsEveryEntryInOrder) {
  static_assert(sizeof(camscope_atrace_names) / sizeof(camscope_atrace_names[0]) == 159);
  const std::map<int, std::string> sample = {
      {0, "Mct_Sof"},           {4, "Camera:AFD"},
      {9, "CPP"},               {19, "FD_num_faces_detected"},
      {29, "iface:streamon"},   {49, "Camera:WNR:memcpy"},
      {59, "start_preview"},    {73, "zsl_channel_cb"},
      {88, "set_preview_window"}, {116, "KCamera2HardwareInterface"},
      {129, "flushPerf"},       {144, "jpegEvtHandle"},
      {151, "init"},            {155, "encodeData"},
      {158, "capture_channel_cb_routine"},
  };
  for (const auto &[i, name] : sample) {
    SCOPED_TRACE(i);
    ASSERT_NE(camscope_atrace_names[i], nullptr);
    EXPECT_STREQ(camscope_atrace_names[i], name.c_str());
  }
  // Where the repeated names stand, and that every other name occurs once.
  const std::map<std::string, std::set<int>> repeated = {
      {"initialize", {121, 138, 140, 142}},
      {"streamCbRoutine", {135, 141, 143, 147}},
      {"stop_preview", {60, 157}},
      {"openCamera", {63, 70}},
      {"capture_channel_cb_routine", {66, 158}},
      {"preview_stream_cb_routine", {67, 156}},
      {"flush", {72, 134}},
      {"start", {132, 149}},
      {"stop", {133, 150}},
      {"registerBuffer", {136, 148}},
      {"request", {139, 145}},
  };
  // Collects every index at which a name stands, so a repeated name is checked for its exact
  // places and not just for how often it occurs.
  std::map<std::string, std::set<int>> seen;
  for (int i = 0; i < CAMSCOPE_ATRACE_NAME_COUNT; ++i) {
    ASSERT_NE(camscope_atrace_names[i], nullptr) << i;
    ASSERT_GT(strlen(camscope_atrace_names[i]), 0u) << i;
    seen[camscope_atrace_names[i]].insert(i);
  }
  for (const auto &[name, where] : seen) {
    SCOPED_TRACE(name);
    auto it = repeated.find(name);
    if (it == repeated.end())
      EXPECT_EQ(where.size(), 1u);
    else
      EXPECT_EQ(where, it->second);
  }
  // Two names stand four times (3 extra each) and nine stand twice (1 extra each): 159 - 15 = 144
  // distinct names. The loop above visits only names that were seen, so this also catches a
  // repeated name that is absent altogether.
  EXPECT_EQ(seen.size(), 159u - (2 * 3 + 9 * 1));  // distinct names
}

// ---- fill operations -------------------------------------------------------

TEST(CamscopeFill, StoresExactlyWhatItIsGiven) {
  // Each byte within a value is different, so a truncated field or swapped halves show up. The
  // negative and out-of-range values below check that nothing is normalised.
  const timeval ts = {0x1122334455667788, 0x0102030405060708};
  const timeval in = {-5, 999999};
  const timeval out = {0x7FFFFFFFFFFFFFFF, -1};
  struct Case {
    const char *name;
    size_t record_size;
    std::function<void(void *)> fill;
    std::vector<std::pair<size_t, std::string>> expected;  // offset, bytes
  };
  auto b32 = [](uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
  auto tv = [](const timeval &t) {
    int64_t s = t.tv_sec, u = t.tv_usec;
    return std::string(reinterpret_cast<const char *>(&s), 8) + std::string(reinterpret_cast<const char *>(&u), 8);
  };
  // Offsets follow from the fields: sw_base is 4 + 4 + 16 + 4 + 4 = 32 bytes. Timing has 36 bytes
  // of fields in a 40-byte record and in_out 68 in 72, and the four bytes left over must keep
  // their old content.
  const std::vector<Case> cases = {
      {"base: size is the caller's", 8, [](void *r) { fill_camscope_base(static_cast<camscope_base_t *>(r), 5, 99); },
       {{0, b32(5) + b32(99)}}},
      {"sw_base", 32,
       [&](void *r) { fill_camscope_sw_base(static_cast<camscope_sw_base_t *>(r), 0xDEADBEEF, 7, ts, 4242, 0xFFFFFFFF); },
       {{0, b32(0xDEADBEEF) + b32(7) + tv(ts) + b32(4242) + b32(0xFFFFFFFF)}}},
      {"timing: fill bytes 36-39 untouched", 40,
       [&](void *r) { fill_camscope_timing(static_cast<camscope_timing_t *>(r), 1, 0, ts, 0, 2, 3); },
       {{0, b32(1) + b32(0) + tv(ts) + b32(0) + b32(2) + b32(3)}}},
      {"in_out: fill bytes 68-71 untouched", 72,
       [&](void *r) {
         fill_camscope_in_out_timing(static_cast<camscope_in_out_timing_t *>(r), 9, 1234, ts, 77, 8, in, out, 6);
       },
       {{0, b32(9) + b32(1234) + tv(ts) + b32(77) + b32(8) + tv(in) + tv(out) + b32(6)}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Larger than the biggest record, 72 bytes, so an overrun lands in the buffer where it can be
    // seen. The alignment suits the 8-byte time fields.
    alignas(8) unsigned char buf[96];
    memset(buf, 0xA5, sizeof buf);
    c.fill(buf);
    // Here want is what the fill operation left in the buffer, and expect is the untouched pattern
    // with the listed bytes laid over it.
    std::string want(reinterpret_cast<char *>(buf), sizeof buf);
    std::string expect(sizeof buf, static_cast<char>(0xA5));
    for (const auto &[off, bytes] : c.expected) expect.replace(off, bytes.size(), bytes);
    EXPECT_EQ(want, expect);
    // Nothing past the record, and nothing stored anywhere.
    for (size_t i = c.record_size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xA5) << i;
  }
}

// ---- loggers ---------------------------------------------------------------

TEST_F(Camscope, LoggersStoreTheDocumentedBytes) {
  camscope_init(CAMSCOPE_SECTION_OVRACAMERA);
  camscope_init(CAMSCOPE_SECTION_HAL);
  timeval before, after;
  // The two clock readings bracket the logging calls, so each stamp must fall between them, ends
  // included.
  gettimeofday(&before, nullptr);
  camscope_base_log(CAMSCOPE_SECTION_OVRACAMERA, 1, 5);
  camscope_timing_log(CAMSCOPE_SECTION_HAL, 1, 7, 9, 11);
  camscope_sw_base_log(CAMSCOPE_SECTION_HAL, 1, 3, 4);
  const timeval in = {1700000000, 250000}, out = {1700000001, 750001};
  camscope_in_out_timing_log(CAMSCOPE_SECTION_HAL, 1, 12, 13, in, out, 0xCAFEF00D);
  gettimeofday(&after, nullptr);
  camscope_destroy(CAMSCOPE_SECTION_OVRACAMERA);
  camscope_destroy(CAMSCOPE_SECTION_HAL);

  // Id 5, then size 8, both little-endian. The explicit length is needed because the literal
  // contains zero bytes.
  EXPECT_EQ(contents(CAMSCOPE_SECTION_OVRACAMERA), std::string("\x05\0\0\0\x08\0\0\0", 8));

  const std::string hal = contents(CAMSCOPE_SECTION_HAL);
  // The records lie in call order without gaps: timing at 0, sw_base at 40, in_out at 72, 144
  // bytes together.
  ASSERT_EQ(hal.size(), 40u + 32u + 72u);
  const uint32_t tid = gettid_now();
  // Checks the part the three stamped kinds share: seconds at offset 8, microseconds at 16, thread
  // id at 24. The microseconds must already be normalised below one second.
  auto check_stamp = [&](const std::string &r) {
    const timeval ts = {i64_at(r, 8), i64_at(r, 16)};
    EXPECT_GE(ts.tv_usec, 0);
    EXPECT_LT(ts.tv_usec, 1000000);
    EXPECT_GE(us_of(ts), us_of(before));
    EXPECT_LE(us_of(ts), us_of(after));
    EXPECT_EQ(u32_at(r, 24), tid);
  };
  const std::string timing = hal.substr(0, 40);
  EXPECT_EQ(timing.substr(0, 8), std::string("\x07\0\0\0\x28\0\0\0", 8));
  check_stamp(timing);
  // The values 9 and 11, then four zero bytes. The fill operation leaves bytes 36-39 alone, so the
  // zeros have to come from the logger.
  EXPECT_EQ(timing.substr(28), std::string("\x09\0\0\0\x0B\0\0\0\0\0\0\0", 12));

  const std::string sw = hal.substr(40, 32);
  EXPECT_EQ(sw.substr(0, 8), std::string("\x03\0\0\0\x20\0\0\0", 8));
  check_stamp(sw);
  EXPECT_EQ(u32_at(sw, 28), 4u);

  const std::string io = hal.substr(72);
  EXPECT_EQ(u32_at(io, 0), 12u);
  EXPECT_EQ(u32_at(io, 4), 72u);
  check_stamp(io);
  EXPECT_EQ(u32_at(io, 28), 13u);
  EXPECT_EQ(i64_at(io, 32), in.tv_sec);
  EXPECT_EQ(i64_at(io, 40), in.tv_usec);
  EXPECT_EQ(i64_at(io, 48), out.tv_sec);
  EXPECT_EQ(i64_at(io, 56), out.tv_usec);
  EXPECT_EQ(u32_at(io, 64), 0xCAFEF00Du);
  EXPECT_EQ(io.substr(68), std::string(4, '\0'));
}

TEST_F(Camscope, ThreadIdIsTheLoggingThreads) {
  camscope_init(CAMSCOPE_SECTION_JPEG);
  uint32_t tids[3] = {};
  for (int i = 0; i < 3; ++i) {
    // Each thread is joined before the next starts, so its entry in tids is complete by the time
    // the records are checked.
    std::thread([&, i] {
      tids[i] = gettid_now();
      camscope_sw_base_log(CAMSCOPE_SECTION_JPEG, 1, static_cast<uint32_t>(i), 0);
      camscope_timing_log(CAMSCOPE_SECTION_JPEG, 1, static_cast<uint32_t>(i), 0, 0);
    }).join();
  }
  camscope_destroy(CAMSCOPE_SECTION_JPEG);
  const Walk w = walk(contents(CAMSCOPE_SECTION_JPEG));
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.records.size(), 6u);
  // The record's id is the index of the thread that logged it, so it selects the thread id to
  // expect.
  for (const auto &r : w.records) EXPECT_EQ(u32_at(r, 24), tids[u32_at(r, 0)]);
  EXPECT_NE(tids[0], tids[1]);
}

TEST_F(Camscope, GateOpensOnlyWithFrameCountAndACommonBit) {
  struct Row {
    uint32_t frame_count, flags, mask;
    bool stored;
  };
  const Row rows[] = {
      {0, 0xFFFFFFFF, 0xFFFFFFFF, false},  // frame count 0 closes whatever the rest holds
      {0, 0x4, 0x4, false},
      {1, 0, 0xFFFFFFFF, false},           // flags 0
      {1, 0xFFFFFFFF, 0, false},           // mask 0
      {1, 0x4, 0x3, false},                // no common bit
      {1, 0x4, 0x6, true},                 // one common bit is enough
      {0xFFFFFFFF, 0x80000000, 0x80000001, true},
      {7, 0x1, 0x1, true},                 // the library never counts the frame count down
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << row.frame_count << " " << row.flags << " " << row.mask);
    camscope_init(CAMSCOPE_SECTION_HAL);
    open_gate(row.frame_count, row.flags);
    const timeval t = {1, 2};
    // The second round would store nothing if a call used up the frame count, which is 1 in one of
    // the open rows.
    for (int i = 0; i < 2; ++i) {
      camscope_base_log(CAMSCOPE_SECTION_HAL, row.mask, 1);
      camscope_sw_base_log(CAMSCOPE_SECTION_HAL, row.mask, 2, 0);
      camscope_timing_log(CAMSCOPE_SECTION_HAL, row.mask, 3, 0, 0);
      camscope_in_out_timing_log(CAMSCOPE_SECTION_HAL, row.mask, 4, 0, t, t, 0);
    }
    EXPECT_EQ(kpi_camscope_frame_count, row.frame_count);
    camscope_destroy(CAMSCOPE_SECTION_HAL);
    const std::string bytes = read_file(path(CAMSCOPE_SECTION_HAL));
    // Two rounds of the four kinds: 2 * (8 + 32 + 40 + 72) = 304 bytes, or an empty file when the
    // gate is closed.
    EXPECT_EQ(bytes.size(), row.stored ? 2u * (8 + 32 + 40 + 72) : 0u);
    // The next row opens the same file for appending, so these bytes would be added to its size.
    unlink(path(CAMSCOPE_SECTION_HAL).c_str());
  }
}

// With the gate closed a logger must not touch the section lock: here another
// thread holds it, and the closed-gate calls still return.
TEST_F(Camscope, ClosedGateTakesNoLock) {
  camscope_init(CAMSCOPE_SECTION_OVRACAMERA);
  open_gate(0, 0xFFFFFFFF);
  camscope_mutex_lock(CAMSCOPE_SECTION_OVRACAMERA);
  auto done = std::async(std::launch::async, [] {
    const timeval t = {0, 0};
    camscope_base_log(CAMSCOPE_SECTION_OVRACAMERA, 1, 1);
    camscope_sw_base_log(CAMSCOPE_SECTION_OVRACAMERA, 1, 1, 1);
    camscope_timing_log(CAMSCOPE_SECTION_OVRACAMERA, 1, 1, 1, 1);
    camscope_in_out_timing_log(CAMSCOPE_SECTION_OVRACAMERA, 1, 1, 1, t, t, 1);
  });
  const bool returned = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Released before the result is judged. If a logger did block on the lock, it can now finish,
  // and the wait below returns instead of hanging the test.
  camscope_mutex_unlock(CAMSCOPE_SECTION_OVRACAMERA);
  done.wait();
  EXPECT_TRUE(returned) << "a closed-gate logger waited for the section lock";
}

// Loggers on a section that is not open store nothing and leave its lock
// free, before the first open and after a close; a new open starts afresh.
TEST_F(Camscope, LoggerOnClosedSectionStoresNothingAndFreesTheLock) {
  // Tries the lock from another thread, so that a lock one of the loggers left held shows up as a
  // wait that does not end in time.
  auto lock_is_free = [] {
    auto f = std::async(std::launch::async, [] {
      camscope_mutex_lock(CAMSCOPE_SECTION_JPEG);
      camscope_mutex_unlock(CAMSCOPE_SECTION_JPEG);
    });
    return f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  };
  const timeval t = {3, 4};
  auto log_all = [&](uint32_t id) {
    camscope_base_log(CAMSCOPE_SECTION_JPEG, 1, id);
    camscope_sw_base_log(CAMSCOPE_SECTION_JPEG, 1, id, 0);
    camscope_timing_log(CAMSCOPE_SECTION_JPEG, 1, id, 0, 0);
    camscope_in_out_timing_log(CAMSCOPE_SECTION_JPEG, 1, id, 0, t, t, 0);
  };
  log_all(1);
  ASSERT_TRUE(lock_is_free());
  // A size of -1 stands for a file that does not exist: logging into a section that was never
  // opened must not create one.
  EXPECT_EQ(file_size(path(CAMSCOPE_SECTION_JPEG)), -1);

  camscope_init(CAMSCOPE_SECTION_JPEG);
  log_all(2);
  camscope_destroy(CAMSCOPE_SECTION_JPEG);
  log_all(3);
  ASSERT_TRUE(lock_is_free());
  camscope_init(CAMSCOPE_SECTION_JPEG);
  log_all(4);
  camscope_destroy(CAMSCOPE_SECTION_JPEG);

  const Walk w = walk(contents(CAMSCOPE_SECTION_JPEG));
  ASSERT_TRUE(w.ok);
  std::vector<uint32_t> ids;
  for (const auto &r : w.records) ids.push_back(u32_at(r, 0));
  // Ids 1 and 3 were logged while the section was closed and are gone. The second open appends its
  // four records behind the first four.
  EXPECT_EQ(ids, (std::vector<uint32_t>{2, 2, 2, 2, 4, 4, 4, 4}));
}

// ---- reservation and store -------------------------------------------------

TEST_F(Camscope, ReservationBoundaries) {
  // One step is one locked call. Reservation and store are separate operations, so a case can
  // reserve without storing, or store without reserving first.
  enum Op { kReserve, kStore };
  struct Step {
    Op op;
    uint32_t size;
    uint32_t expect;    // kReserve: the result; kStore: 1 if the data is kept
    long file_after;    // section file size after the step
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
  };
  // Write-outs happen at a reservation, not when the memstore becomes full: kM - 8 plus 8 fills it
  // and the file stays at 0 until the next 8 are reserved. The 0xFFFFFFFF step is asked with 8
  // bytes used, where a 32-bit sum would wrap to 7 and seem to fit.
  const std::vector<Case> cases = {
      {"empty memstore takes a whole memstore", {{kReserve, kM, kM, 0}, {kStore, kM, 1, 0}, {kReserve, 8, 8, kM}}},
      {"8 used, a whole memstore writes them out first",
       {{kReserve, 8, 8, 0}, {kStore, 8, 1, 0}, {kReserve, kM, kM, 8}, {kStore, kM, 1, 8}}},
      {"one byte over is refused and writes nothing",
       {{kReserve, kM + 1, 0, 0}, {kReserve, 8, 8, 0}, {kStore, 8, 1, 0}, {kReserve, kM + 1, 0, 0},
        {kReserve, 0xFFFFFFFF, 0, 0}}},
      {"8 short of full, 8 fits", {{kReserve, kM - 8, kM - 8, 0}, {kStore, kM - 8, 1, 0}, {kReserve, 8, 8, 0},
                                   {kStore, 8, 1, 0}, {kReserve, 8, 8, kM}, {kStore, 8, 1, kM}}},
      {"8 short of full, 16 writes out and lands at offset 0",
       {{kReserve, kM - 8, kM - 8, 0}, {kStore, kM - 8, 1, 0}, {kReserve, 16, 16, kM - 8}, {kStore, 16, 1, kM - 8}}},
      {"zero bytes are refused", {{kReserve, 0, 0, 0}}},
      {"a store past the memstore is dropped",
       {{kReserve, kM - 8, kM - 8, 0}, {kStore, kM - 8, 1, 0}, {kStore, 16, 0, 0}, {kStore, 8, 1, 0},
        {kStore, 1, 0, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The section file is appended to, so bytes from the previous case would shift every expected
    // size.
    unlink(path(CAMSCOPE_SECTION_HAL).c_str());
    camscope_init(CAMSCOPE_SECTION_HAL);
    std::string expected;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step &st = c.steps[i];
      SCOPED_TRACE(i);
      camscope_mutex_lock(CAMSCOPE_SECTION_HAL);
      if (st.op == kReserve) {
        EXPECT_EQ(camscope_reserve(CAMSCOPE_SECTION_HAL, st.size), st.expect);
      } else {
        std::string data(st.size, '\0');
        // The pattern depends on the step and on the position in it, so chunks that are swapped,
        // shifted or stored twice do not compare equal.
        for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>(i * 37 + j * 7 + 1);
        camscope_store_data(CAMSCOPE_SECTION_HAL, data.data(), st.size);
        // Only data that should be kept is added. A reservation that is never followed by a store
        // leaves nothing in the file.
        if (st.expect) expected += data;
      }
      camscope_mutex_unlock(CAMSCOPE_SECTION_HAL);
      EXPECT_EQ(file_size(path(CAMSCOPE_SECTION_HAL)), st.file_after);
    }
    // Writes out whatever is still in the memstore, after which the file must equal all the kept
    // stores in order.
    camscope_destroy(CAMSCOPE_SECTION_HAL);
    const std::string got = contents(CAMSCOPE_SECTION_HAL);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "file differs from the stored bytes in order";
  }
}

TEST_F(Camscope, ReservationRefusedOnClosedSections) {
  // An open, empty section would grant each of these sizes, so the refusal can only come from its
  // being closed.
  for (uint32_t size : {8u, 72u, kM}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(camscope_reserve(CAMSCOPE_SECTION_OVRACAMERA, size), 0u);  // never opened
  }
  camscope_init(CAMSCOPE_SECTION_OVRACAMERA);
  camscope_destroy(CAMSCOPE_SECTION_OVRACAMERA);
  EXPECT_EQ(camscope_reserve(CAMSCOPE_SECTION_OVRACAMERA, 8), 0u);  // closed again
}

// ---- open and close --------------------------------------------------------

TEST_F(Camscope, InitTwiceOpensOnceAndKeepsTheMemstore) {
  camscope_init(CAMSCOPE_SECTION_OVRACAMERA);
  camscope_timing_log(CAMSCOPE_SECTION_OVRACAMERA, 1, 1, 0, 0);
  const int fds = open_fd_count();
  camscope_init(CAMSCOPE_SECTION_OVRACAMERA);
  EXPECT_EQ(open_fd_count(), fds);
  camscope_timing_log(CAMSCOPE_SECTION_OVRACAMERA, 1, 2, 0, 0);
  // Both records are still in the memstore: the second open neither wrote it out nor replaced it.
  // Their presence after the close confirms that.
  EXPECT_EQ(file_size(path(CAMSCOPE_SECTION_OVRACAMERA)), 0);
  camscope_destroy(CAMSCOPE_SECTION_OVRACAMERA);
  // One descriptor goes away, so the section held exactly one although it was opened twice.
  EXPECT_EQ(open_fd_count(), fds - 1);
  const Walk w = walk(contents(CAMSCOPE_SECTION_OVRACAMERA));
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.records.size(), 2u);
  EXPECT_EQ(u32_at(w.records[0], 0), 1u);
  EXPECT_EQ(u32_at(w.records[1], 0), 2u);
}

TEST_F(Camscope, DestroyOfANeverOpenedSectionChangesNothing) {
  camscope_destroy(CAMSCOPE_SECTION_HAL);
  camscope_destroy(CAMSCOPE_SECTION_HAL);
  EXPECT_EQ(file_size(path(CAMSCOPE_SECTION_HAL)), -1);
  camscope_init(CAMSCOPE_SECTION_HAL);
  EXPECT_EQ(file_size(path(CAMSCOPE_SECTION_HAL)), 0);
  camscope_base_log(CAMSCOPE_SECTION_HAL, 1, 42);
  camscope_destroy(CAMSCOPE_SECTION_HAL);
  camscope_destroy(CAMSCOPE_SECTION_HAL);
  // Id 42 and size 8, once: the repeated close did not write the memstore out again.
  EXPECT_EQ(contents(CAMSCOPE_SECTION_HAL), std::string("\x2A\0\0\0\x08\0\0\0", 8));
}

// The section file is opened for appending and never truncated: what an
// earlier run left, even bytes that are not records, stays in front.
TEST_F(Camscope, OpensAppendAcrossRunsAndNeverTruncate) {
  ovra::test::write_file(path(CAMSCOPE_SECTION_JPEG), "earlier!");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // Each run is a separate process that stores one record with its run number as id, so opening
    // the file anew is tested without state left from an earlier open.
    auto r = ovra::test::run_scenario("store_one_sw_base", {{"CAMSCOPE_RUN", std::to_string(run)}});
    ASSERT_TRUE(r.exited) << r.output;
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // And once more in this process.
  camscope_init(CAMSCOPE_SECTION_JPEG);
  camscope_sw_base_log(CAMSCOPE_SECTION_JPEG, 1, 2, 0);
  camscope_destroy(CAMSCOPE_SECTION_JPEG);
  const std::string bytes = contents(CAMSCOPE_SECTION_JPEG);
  // The 8 bytes already there plus three 32-byte records make 104. The walk below skips those 8
  // bytes because they do not form a record.
  ASSERT_EQ(bytes.size(), 8u + 3 * 32u);
  EXPECT_EQ(bytes.substr(0, 8), "earlier!");
  const Walk w = walk(bytes.substr(8));
  ASSERT_TRUE(w.ok);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(u32_at(w.records[i], 0), i);
}

TEST_F(Camscope, OutOfRangeSectionsAreIgnored) {
  // A valid section is kept open with one record in it, so a stray index that reached its memstore
  // or file would change what is read back at the end.
  camscope_init(CAMSCOPE_SECTION_OVRACAMERA);
  camscope_base_log(CAMSCOPE_SECTION_OVRACAMERA, 1, 1);
  const timeval t = {1, 1};
  // The last two values are negative when read as signed 32-bit numbers, so they would slip past
  // an upper bound checked in signed arithmetic.
  for (camscope_section_t s : {3u, 4u, 1000u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(s);
    camscope_init(s);
    // Has to return even though no such section exists, and so does the matching unlock.
    camscope_mutex_lock(s);
    EXPECT_EQ(camscope_reserve(s, 8), 0u);
    const char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    camscope_store_data(s, data, sizeof data);
    camscope_mutex_unlock(s);
    camscope_base_log(s, 1, 2);
    camscope_sw_base_log(s, 1, 2, 0);
    camscope_timing_log(s, 1, 2, 0, 0);
    camscope_in_out_timing_log(s, 1, 2, 0, t, t, 0);
    camscope_destroy(s);
  }
  camscope_destroy(CAMSCOPE_SECTION_OVRACAMERA);
  // Only the one valid section's file, holding only its own record.
  EXPECT_EQ(contents(CAMSCOPE_SECTION_OVRACAMERA), std::string("\x01\0\0\0\x08\0\0\0", 8));
  int files = 0;
  if (DIR *d = opendir(dir_.path().c_str())) {
    while (dirent *e = readdir(d)) files += e->d_name[0] != '.';
    closedir(d);
  }
  // Names starting with a dot are left out of the count, so an extra file created for a bad
  // section number would make it 2.
  EXPECT_EQ(files, 1);
}

// A section whose file cannot be opened stays closed and keeps the memstore
// it got; the next open that succeeds uses it.
TEST_F(Camscope, UnopenableFileLeavesTheSectionClosed) {
  {
    ScopedDataDir inner;
    // The parent directories do not exist, so creating the section file in them fails.
    const std::string missing = inner.path() + "/no/such/dir";
    setenv("OVRACAMERA_DATA_DIR", missing.c_str(), 1);
    camscope_init(CAMSCOPE_SECTION_HAL);
    camscope_mutex_lock(CAMSCOPE_SECTION_HAL);
    EXPECT_EQ(camscope_reserve(CAMSCOPE_SECTION_HAL, 8), 0u);
    camscope_mutex_unlock(CAMSCOPE_SECTION_HAL);
    camscope_timing_log(CAMSCOPE_SECTION_HAL, 1, 1, 0, 0);
    camscope_destroy(CAMSCOPE_SECTION_HAL);
  }
  // Set only after inner has gone out of scope, and before the next open, so that the new file
  // appears in the directory path() refers to.
  setenv("OVRACAMERA_DATA_DIR", dir_.path().c_str(), 1);
  camscope_init(CAMSCOPE_SECTION_HAL);
  camscope_timing_log(CAMSCOPE_SECTION_HAL, 1, 2, 0, 0);
  camscope_destroy(CAMSCOPE_SECTION_HAL);
  const Walk w = walk(contents(CAMSCOPE_SECTION_HAL));
  ASSERT_TRUE(w.ok);
  // Only id 2 is there: the record logged while the open had failed was dropped, not kept for
  // later.
  ASSERT_EQ(w.records.size(), 1u);
  EXPECT_EQ(u32_at(w.records[0], 0), 2u);
}

// ---- concurrency -------------------------------------------------------------

// Starts threads together; thread t calls record(t, i) for each i below
// per_thread while the calling thread runs meanwhile(). Returns the kernel
// thread ids of the threads.
std::vector<uint32_t> record_from_threads(int threads, uint32_t per_thread,
                                          const std::function<void(int, uint32_t)> &record,
                                          const std::function<void()> &meanwhile = [] {}) {
  std::vector<uint32_t> tids(threads);
  std::barrier start(threads + 1);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&, t] {
      tids[t] = gettid_now();
      start.arrive_and_wait();
      for (uint32_t i = 0; i < per_thread; ++i) record(t, i);
    });
  start.arrive_and_wait();
  meanwhile();
  for (auto &th : running) th.join();
  return tids;
}

// Threads started together log many records of all four kinds into one
// section, enough for several write-outs, while one of them also fills its
// own records by the storing protocol. Afterwards the file holds every
// record exactly once, whole, and each thread's records in its own order.
TEST_F(Camscope, ConcurrentLoggersNeverInterleave) {
  constexpr int kThreads = 6;
  constexpr uint32_t kPerThread = 12000;
  camscope_init(CAMSCOPE_SECTION_HAL);
  const std::vector<uint32_t> tids = record_from_threads(kThreads, kPerThread, [](int t, uint32_t i) {
    const timeval in = {t, 1}, out = {t, 2};
    const uint32_t id = static_cast<uint32_t>(t) << 24 | i;
    switch (i % 5) {
      case 0: camscope_base_log(CAMSCOPE_SECTION_HAL, 1, id); break;
      case 1: camscope_sw_base_log(CAMSCOPE_SECTION_HAL, 1, id, i); break;
      case 2: camscope_timing_log(CAMSCOPE_SECTION_HAL, 1, id, i, ~i); break;
      case 3: camscope_in_out_timing_log(CAMSCOPE_SECTION_HAL, 1, id, i, in, out, ~i); break;
      case 4: {
        // A host record of a size the library does not know.
        uint32_t rec[4] = {id, 16, i, ~i};
        camscope_mutex_lock(CAMSCOPE_SECTION_HAL);
        if (camscope_reserve(CAMSCOPE_SECTION_HAL, sizeof rec) == sizeof rec)
          camscope_store_data(CAMSCOPE_SECTION_HAL, rec, sizeof rec);
        camscope_mutex_unlock(CAMSCOPE_SECTION_HAL);
        break;
      }
    }
  });
  camscope_destroy(CAMSCOPE_SECTION_HAL);

  const std::string bytes = contents(CAMSCOPE_SECTION_HAL);
  ASSERT_GT(bytes.size(), 2u * kM) << "too few write-outs to test them";
  const Walk w = walk(bytes);
  ASSERT_TRUE(w.ok) << "the file does not walk record by record";
  ASSERT_EQ(w.records.size(), static_cast<size_t>(kThreads) * kPerThread);
  std::vector<int64_t> last(kThreads, -1);
  static const uint32_t kSizes[5] = {8, 32, 40, 72, 16};
  for (const std::string &r : w.records) {
    const uint32_t id = u32_at(r, 0);
    const uint32_t t = id >> 24, i = id & 0xFFFFFF;
    ASSERT_LT(t, static_cast<uint32_t>(kThreads));
    ASSERT_EQ(r.size(), kSizes[i % 5]);
    ASSERT_EQ(static_cast<int64_t>(i), last[t] + 1) << "thread " << t << " lost or reordered a record";
    last[t] = i;
    switch (i % 5) {
      case 1: case 2: case 3:
        ASSERT_EQ(u32_at(r, 24), tids[t]);
        ASSERT_EQ(u32_at(r, 28), i);
        if (i % 5 == 2) ASSERT_EQ(u32_at(r, 32), ~i);
        if (i % 5 == 3) {
          ASSERT_EQ(i64_at(r, 32), t);
          ASSERT_EQ(i64_at(r, 56), 2);
          ASSERT_EQ(u32_at(r, 64), ~i);
        }
        break;
      case 4:
        ASSERT_EQ(u32_at(r, 8), i);
        ASSERT_EQ(u32_at(r, 12), ~i);
        break;
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(last[t], static_cast<int64_t>(kPerThread) - 1);
}

// Eight threads started together record across many write-outs: each
// thread's records by the four loggers and by the host's protocol in turn,
// every host record numbered under the section lock. Meanwhile the main
// thread forks children that record a few of their own and exit. The file
// then holds every record of the parent once, whole, each thread's in its
// own order, the host's records in lock order, and each child's records once.
TEST_F(Camscope, EightThreadsAcrossWriteOutsKeepThreadAndLockOrder) {
  constexpr int kThreads = 8;
  constexpr uint32_t kPerThread = 25000;
  constexpr uint32_t kChildren = 4, kChildThread = 0xF0;
  struct HostRecord {
    uint32_t id, size, lock_seq, check;
  };
  camscope_init(CAMSCOPE_SECTION_HAL);
  uint32_t lock_seq = 0;  // guarded by the section lock
  std::atomic<uint32_t> progress{0};
  std::vector<pid_t> children;
  auto record = [&](int t, uint32_t i) {
    const timeval in = {t, 1}, out = {t, 2};
    const uint32_t id = static_cast<uint32_t>(t) << 24 | i;
    switch (i % 4) {
      case 0: camscope_base_log(CAMSCOPE_SECTION_HAL, 1, id); break;
      case 1: camscope_timing_log(CAMSCOPE_SECTION_HAL, 1, id, i, ~i); break;
      case 2: {
        camscope_mutex_lock(CAMSCOPE_SECTION_HAL);
        if (camscope_reserve(CAMSCOPE_SECTION_HAL, sizeof(HostRecord)) == sizeof(HostRecord)) {
          const HostRecord rec = {id, sizeof(HostRecord), lock_seq++, ~id};
          camscope_store_data(CAMSCOPE_SECTION_HAL, &rec, sizeof rec);
        }
        camscope_mutex_unlock(CAMSCOPE_SECTION_HAL);
        break;
      }
      case 3: camscope_in_out_timing_log(CAMSCOPE_SECTION_HAL, 1, id, i, in, out, ~i); break;
    }
    if (t == 0) progress.store(i, std::memory_order_relaxed);
  };
  auto fork_children = [&] {
    for (uint32_t c = 0; c < kChildren; ++c) {
      while (progress.load(std::memory_order_relaxed) < (c + 1) * kPerThread / (kChildren + 1)) sched_yield();
      const pid_t pid = fork();
      if (pid == 0) {
        for (uint32_t k = 0; k < 3; ++k)
          camscope_timing_log(CAMSCOPE_SECTION_HAL, 1, kChildThread << 24 | (c * 3 + k), 0, 0);
        exit(0);
      }
      children.push_back(pid);
    }
  };
  const std::vector<uint32_t> tids = record_from_threads(kThreads, kPerThread, record, fork_children);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  camscope_destroy(CAMSCOPE_SECTION_HAL);

  const std::string bytes = contents(CAMSCOPE_SECTION_HAL);
  ASSERT_GT(bytes.size(), 4u * kM) << "too few write-outs to test them";
  const Walk w = walk(bytes);
  ASSERT_TRUE(w.ok) << "the file does not walk record by record";
  std::vector<int64_t> last(kThreads, -1);
  int64_t last_lock_seq = -1;
  std::multiset<uint32_t> child_ids;
  static const uint32_t kSizes[4] = {8, 40, sizeof(HostRecord), 72};
  for (const std::string &r : w.records) {
    const uint32_t id = u32_at(r, 0);
    const uint32_t t = id >> 24, i = id & 0xFFFFFF;
    if (t == kChildThread) {
      ASSERT_EQ(r.size(), 40u);
      child_ids.insert(i);
      continue;
    }
    ASSERT_LT(t, static_cast<uint32_t>(kThreads)) << "a record that no thread stored";
    ASSERT_EQ(r.size(), kSizes[i % 4]);
    ASSERT_EQ(static_cast<int64_t>(i), last[t] + 1) << "thread " << t << " lost, reordered or doubled a record";
    last[t] = i;
    if (i % 4 == 2) {
      ASSERT_EQ(u32_at(r, 12), ~id);
      ASSERT_EQ(static_cast<int64_t>(u32_at(r, 8)), last_lock_seq + 1) << "host records out of lock order";
      last_lock_seq = u32_at(r, 8);
    } else if (i % 4 != 0) {
      ASSERT_EQ(u32_at(r, 24), tids[t]);
      ASSERT_EQ(u32_at(r, 28), i);
      ASSERT_EQ(u32_at(r, i % 4 == 1 ? 32 : 64), ~i);
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(last[t], static_cast<int64_t>(kPerThread) - 1) << t;
  EXPECT_EQ(last_lock_seq, static_cast<int64_t>(lock_seq) - 1);
  std::multiset<uint32_t> want;
  for (uint32_t k = 0; k < kChildren * 3; ++k) want.insert(k);
  EXPECT_EQ(child_ids, want) << "each child's records once";
}

// Two racing closes write the section out once.
TEST_F(Camscope, RacingDestroysWriteOutOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    unlink(path(CAMSCOPE_SECTION_OVRACAMERA).c_str());
    camscope_init(CAMSCOPE_SECTION_OVRACAMERA);
    for (uint32_t i = 0; i < 100; ++i) camscope_timing_log(CAMSCOPE_SECTION_OVRACAMERA, 1, i, 0, 0);
    // All three threads reach the close at about the same moment; without the barrier the first
    // could be done before the others start.
    std::barrier start(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        camscope_destroy(CAMSCOPE_SECTION_OVRACAMERA);
      });
    for (auto &th : threads) th.join();
    // 100 timing records of 40 bytes are 4000. A second write-out would make the file 8000 bytes
    // long.
    ASSERT_EQ(file_size(path(CAMSCOPE_SECTION_OVRACAMERA)), 100 * 40);
  }
}

// ---- process end and fork ----------------------------------------------------

void log_ids(camscope_section_t s, uint32_t first, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) camscope_timing_log(s, 1, first + i, 0, 0);
}

}  // namespace

// Runs in a process without the fixture, so it opens the gate itself. CAMSCOPE_RUN must be set, as
// its value goes straight to atoi and becomes the record's id.
OVRA_SCENARIO(store_one_sw_base) {
  camscope_test::open_gate();
  camscope_init(CAMSCOPE_SECTION_JPEG);
  camscope_sw_base_log(CAMSCOPE_SECTION_JPEG, 1, static_cast<uint32_t>(atoi(getenv("CAMSCOPE_RUN"))), 0);
  camscope_destroy(CAMSCOPE_SECTION_JPEG);
  return 0;
}

// Leaves records in the memstores of two open sections, then ends as
// CAMSCOPE_END says.
OVRA_SCENARIO(end_with_records_pending) {
  camscope_test::open_gate();
  camscope_init(CAMSCOPE_SECTION_OVRACAMERA);
  camscope_init(CAMSCOPE_SECTION_JPEG);
  log_ids(CAMSCOPE_SECTION_OVRACAMERA, 0, 100);
  log_ids(CAMSCOPE_SECTION_JPEG, 500, 3);
  const std::string how = getenv("CAMSCOPE_END");
  // exit runs the process's exit handlers from inside the scenario, whereas "return" goes back
  // through the scenario runner first. Both ways must write the pending records out.
  if (how == "exit") exit(0);
  if (how == "return") return 0;
  if (how == "thread_exit") {
    // exit() from another thread while this one goes on logging into a
    // section that the exit closes.
    std::thread([] { exit(0); }).detach();
    // Has no end of its own: the exit in the other thread stops the process. Ids go on from 100,
    // so the file still counts up from 0 without a gap.
    for (uint32_t id = 100;; ++id) camscope_timing_log(CAMSCOPE_SECTION_OVRACAMERA, 1, id, 0, 0);
  }
  // SIGKILL cannot be caught, so no exit handler runs and what is still in the memstores is lost.
  raise(SIGKILL);
  return 1;
}

// Records logged before a fork belong to the parent; the child's own go to
// the file once, at its exit, with its own thread id.
// With CAMSCOPE_FORK_MID_WRITE_OUT the parent forks while a write-out is
// under way: its first part is in the file, the rest not yet.
OVRA_SCENARIO(fork_keeps_records_once) {
  camscope_test::open_gate();
  camscope_init(CAMSCOPE_SECTION_HAL);
  uint32_t before = 10;
  if (getenv("CAMSCOPE_FORK_MID_WRITE_OUT") != nullptr) {
    const std::string file = std::string(getenv("OVRACAMERA_DATA_DIR")) + "/camscope_hal.bin";
    struct stat st = {};
    for (before = 0; stat(file.c_str(), &st) == 0 && st.st_size == 0; ++before)
      log_ids(CAMSCOPE_SECTION_HAL, 100000 + before, 1);
    if (st.st_size == 0 || st.st_size >= CAMSCOPE_MEMSTORE_SIZE) return 4;  // none under way
  } else {
    log_ids(CAMSCOPE_SECTION_HAL, 1000, 10);
  }
  const pid_t child = fork();
  if (child == 0) {
    log_ids(CAMSCOPE_SECTION_HAL, 2000, 5);
    exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 3;
  log_ids(CAMSCOPE_SECTION_HAL, 3000, 3);
  printf("child=%d parent=%d before=%u\n", static_cast<int>(child), static_cast<int>(getpid()), before);
  return 0;
}

namespace {

TEST_F(Camscope, PendingRecordsAreWrittenAtNormalExitOnly) {
  struct Row {
    const char *end;
    bool written;
  };
  for (const Row &row : {Row{"exit", true}, Row{"return", true}, Row{"thread_exit", true}, Row{"kill", false}}) {
    SCOPED_TRACE(row.end);
    // The scenario appends to the same files for every row, so each row has to start without them.
    for (camscope_section_t s = 0; s < CAMSCOPE_SECTION_COUNT; ++s) unlink(path(s).c_str());
    auto r = ovra::test::run_scenario("end_with_records_pending", {{"CAMSCOPE_END", row.end}});
    if (row.written) {
      ASSERT_TRUE(r.exited) << r.output;
      EXPECT_EQ(r.exit_code, 0) << r.output;
    } else {
      EXPECT_EQ(r.signal, SIGKILL) << r.output;
    }
    const Walk a = walk(contents(CAMSCOPE_SECTION_OVRACAMERA));
    const Walk b = walk(contents(CAMSCOPE_SECTION_JPEG));
    ASSERT_TRUE(a.ok && b.ok);
    if (strcmp(row.end, "thread_exit") == 0)
      ASSERT_GE(a.records.size(), 100u);
    else
      ASSERT_EQ(a.records.size(), row.written ? 100u : 0u);
    ASSERT_EQ(b.records.size(), row.written ? 3u : 0u);
    // Ids must run from 0 without a gap, so with "thread_exit" too the file holds an unbroken run
    // of what was logged.
    for (uint32_t i = 0; i < a.records.size(); ++i) EXPECT_EQ(u32_at(a.records[i], 0), i);
    for (uint32_t i = 0; i < b.records.size(); ++i) EXPECT_EQ(u32_at(b.records[i], 0), 500 + i);
  }
}

TEST_F(Camscope, ForkedChildNeitherDuplicatesNorLosesRecords) {
  for (const bool mid_write_out : {false, true}) {
    SCOPED_TRACE(mid_write_out ? "fork while a write-out is under way" : "fork with records in the memstore");
    unlink(path(CAMSCOPE_SECTION_HAL).c_str());
    auto r = mid_write_out ? ovra::test::run_scenario("fork_keeps_records_once", {{"CAMSCOPE_FORK_MID_WRITE_OUT", "1"}})
                           : ovra::test::run_scenario("fork_keeps_records_once");
    ASSERT_TRUE(r.exited) << r.output;
    ASSERT_EQ(r.exit_code, 0) << r.output;
    int child = 0, parent = 0;
    unsigned before = 0;
    ASSERT_EQ(sscanf(r.output.c_str() + r.output.find("child="), "child=%d parent=%d before=%u", &child, &parent,
                     &before),
              3)
        << r.output;
    const Walk w = walk(contents(CAMSCOPE_SECTION_HAL));
    ASSERT_TRUE(w.ok);
    std::multiset<uint32_t> ids;
    std::vector<uint32_t> parent_order;
    for (const auto &rec : w.records) {
      const uint32_t id = u32_at(rec, 0);
      ids.insert(id);
      EXPECT_EQ(u32_at(rec, 24), static_cast<uint32_t>(id / 1000 == 2 ? child : parent)) << id;
      if (id / 1000 != 2) parent_order.push_back(id);
    }
    const uint32_t first = mid_write_out ? 100000 : 1000;
    std::multiset<uint32_t> want;
    for (uint32_t i = 0; i < before; ++i) want.insert(first + i);
    for (uint32_t i = 0; i < 5; ++i) want.insert(2000 + i);
    for (uint32_t i = 0; i < 3; ++i) want.insert(3000 + i);
    EXPECT_EQ(ids, want);
    // One thread of the parent: its records in the order it logged them.
    std::vector<uint32_t> logged;
    for (uint32_t i = 0; i < before; ++i) logged.push_back(first + i);
    for (uint32_t i = 0; i < 3; ++i) logged.push_back(3000 + i);
    EXPECT_EQ(parent_order, logged);
  }
}

}  // namespace

// ---- cancellation and spawned programs -------------------------------------

namespace {

// A host record of any size: id, size, then a byte pattern of the id.
std::string host_record(uint32_t id, uint32_t size) {
  std::string r(size, static_cast<char>(id));
  memcpy(r.data(), &id, 4);
  memcpy(r.data() + 4, &size, 4);
  return r;
}

void store_host_record(camscope_section_t s, const std::string &r) {
  camscope_mutex_lock(s);
  if (camscope_reserve(s, static_cast<uint32_t>(r.size())) == r.size())
    camscope_store_data(s, r.data(), static_cast<uint32_t>(r.size()));
  camscope_mutex_unlock(s);
}

// Takes and releases the section lock on a thread of its own; false when
// that thread still waits after 20 s (the lock was left held).
bool section_lock_is_free(camscope_section_t s) {
  static std::atomic<bool> taken;
  taken = false;
  pthread_t t;
  pthread_create(
      &t, nullptr,
      [](void *arg) -> void * {
        const auto section = static_cast<camscope_section_t>(reinterpret_cast<uintptr_t>(arg));
        camscope_mutex_lock(section);
        camscope_mutex_unlock(section);
        taken = true;
        return nullptr;
      },
      reinterpret_cast<void *>(static_cast<uintptr_t>(s)));
  for (int i = 0; i < 2000 && !taken; ++i) usleep(10000);
  if (!taken) return false;
  pthread_join(t, nullptr);
  return true;
}

std::atomic<bool> g_call_returned{false};

// The call of CAMSCOPE_CANCEL_IN, made by a thread whose cancellation is
// already requested, so that it is cancelled at the first cancellation point
// it reaches: the write-out of the full memstore, the open or the close.
void *cancelled_call(void *) {
  pthread_cancel(pthread_self());
  const std::string in = getenv("CAMSCOPE_CANCEL_IN");
  if (in == "logger") {
    camscope_timing_log(CAMSCOPE_SECTION_HAL, 1, 2, 0, 0);
  } else if (in == "reserve") {
    store_host_record(CAMSCOPE_SECTION_HAL, host_record(2, 40));
  } else if (in == "destroy") {
    camscope_destroy(CAMSCOPE_SECTION_HAL);
  } else if (in == "init") {
    camscope_init(CAMSCOPE_SECTION_JPEG);
  }
  g_call_returned = true;
  pthread_testcancel();
  return nullptr;
}

}  // namespace

// Fills the HAL section's memstore to 32 bytes short of full, then makes the
// call of CAMSCOPE_CANCEL_IN on a thread cancelled meanwhile. Afterwards the
// section lock must be free and the call must have done its whole work; the
// section files are left for the test to read.
OVRA_SCENARIO(cancel_inside_camscope) {
  camscope_test::open_gate();
  camscope_init(CAMSCOPE_SECTION_HAL);
  store_host_record(CAMSCOPE_SECTION_HAL, host_record(1, CAMSCOPE_MEMSTORE_SIZE - 32));
  pthread_t t;
  pthread_create(&t, nullptr, cancelled_call, nullptr);
  void *result = nullptr;
  pthread_join(t, &result);
  printf("returned=%d cancelled=%d\n", g_call_returned.load() ? 1 : 0, result == PTHREAD_CANCELED ? 1 : 0);
  fflush(stdout);
  for (camscope_section_t s = 0; s < CAMSCOPE_SECTION_COUNT; ++s)
    if (!section_lock_is_free(s)) {
      printf("section %u: lock left held\n", s);
      fflush(stdout);
      _exit(3);
    }
  // The section opened by the cancelled thread works.
  camscope_timing_log(CAMSCOPE_SECTION_JPEG, 1, 3, 0, 0);
  camscope_destroy(CAMSCOPE_SECTION_JPEG);
  camscope_destroy(CAMSCOPE_SECTION_HAL);
  return 0;
}

namespace {

// A thread cancelled inside a camscope call leaves no lock held and no
// write-out, open or close half done; the cancellation acts once the call
// has returned, at the thread's next cancellation point.
TEST_F(Camscope, CancelledThreadFinishesTheCallAndFreesTheLock) {
  struct Row {
    const char *in;
    std::vector<uint32_t> hal_ids;   // records of the HAL file, in order
    std::vector<uint32_t> jpeg_ids;  // and of the JPEG file
  };
  const Row rows[] = {
      {"logger", {1, 2}, {}},   // write-out in a logger
      {"reserve", {1, 2}, {}},  // write-out in the host's reservation
      {"destroy", {1}, {}},     // write-out and close
      {"init", {1}, {3}},       // open
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.in);
    for (camscope_section_t s = 0; s < CAMSCOPE_SECTION_COUNT; ++s) unlink(path(s).c_str());
    auto r = ovra::test::run_scenario("cancel_inside_camscope", {{"CAMSCOPE_CANCEL_IN", row.in}}, 120);
    if (!r.exited || r.exit_code != 0) {
      ADD_FAILURE() << r.output;
      continue;
    }
    EXPECT_NE(r.output.find("returned=1 cancelled=1"), std::string::npos) << r.output;
    for (camscope_section_t s : {CAMSCOPE_SECTION_HAL, CAMSCOPE_SECTION_JPEG}) {
      const Walk w = walk(contents(s));
      ASSERT_TRUE(w.ok) << file_name(s);
      std::vector<uint32_t> ids;
      for (const auto &rec : w.records) ids.push_back(u32_at(rec, 0));
      EXPECT_EQ(ids, s == CAMSCOPE_SECTION_HAL ? row.hal_ids : row.jpeg_ids) << file_name(s);
    }
  }
}

// Programs spawned (posix_spawn, which runs no fork handlers) while another
// thread opens and closes a section over and over: none of them may find a
// section file among its descriptors. Each child lists its own descriptors.
TEST_F(Camscope, SpawnedProgramsInheritNoSectionFile) {
  std::atomic<bool> stop{false};
  std::atomic<long> opens{0};
  std::thread opener([&] {
    while (!stop) {
      camscope_init(CAMSCOPE_SECTION_OVRACAMERA);
      camscope_destroy(CAMSCOPE_SECTION_OVRACAMERA);
      ++opens;
    }
  });
  while (opens == 0) sched_yield();
  int inherited = 0, spawned = 0;
  for (; spawned < 300 && inherited == 0; ++spawned) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char ls[] = "ls", opt[] = "-l", fds[] = "/proc/self/fd/";
    char *argv[] = {ls, opt, fds, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "ls", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string listing;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) listing.append(buf, static_cast<size_t>(n));
    close(out[0]);
    ASSERT_EQ(rc, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << listing;
    ASSERT_NE(listing.find("/proc/"), std::string::npos) << "the child listed nothing: " << listing;
    if (listing.find(file_name(CAMSCOPE_SECTION_OVRACAMERA)) != std::string::npos) {
      ++inherited;
      ADD_FAILURE() << "spawn " << spawned << " inherited the section file:\n" << listing;
    }
  }
  stop = true;
  opener.join();
  EXPECT_EQ(inherited, 0);
  printf("%d spawns while the section was opened %ld times\n", spawned, opens.load());
}

}  // namespace
