// Cost of a camscope logger call: gate closed, gate open on 1 thread and on
// several threads (one section shared, or a section each), beside a floor
// measured in the same run: one clock read and one copy of the record into
// a memstore-sized buffer, with no lock.
//
// The section files lie in a temporary directory under /dev/shm (or
// TMPDIR), so that the write-outs of full memstores are part of the figures
// without filling a disk; each run's files are removed after it. The
// "null_files" variants link the section files to /dev/null, which leaves
// out the file system's share of the write-outs.
//
// With several threads the figures are wall time per call of all threads
// together (real time divided by the calls of all threads).
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include <ovracamera_dbg/camscope.h>

namespace {

std::string g_dir;

const char *const kFileNames[CAMSCOPE_SECTION_COUNT] = {"camscope_ovracamera.bin", "camscope_hal.bin",
                                                          "camscope_jpeg.bin"};

void open_sections(const benchmark::State &state) {
  if (state.range(2) != 0)
    for (const char *name : kFileNames) symlink("/dev/null", (g_dir + "/" + name).c_str());
  for (camscope_section_t s = 0; s < CAMSCOPE_SECTION_COUNT; ++s) camscope_init(s);
  __atomic_store_n(&kpi_camscope_frame_count, 1u, __ATOMIC_RELAXED);
  __atomic_store_n(&kpi_camscope_flags, 0x1u, __ATOMIC_RELAXED);
}

void close_sections(const benchmark::State &) {
  __atomic_store_n(&kpi_camscope_frame_count, 0u, __ATOMIC_RELAXED);
  for (camscope_section_t s = 0; s < CAMSCOPE_SECTION_COUNT; ++s) {
    camscope_destroy(s);
    unlink((g_dir + "/" + kFileNames[s]).c_str());
  }
}

// The floor: what any logger must do at least.
template <typename Record>
void BM_Floor(benchmark::State &state) {
  static unsigned char store[CAMSCOPE_MEMSTORE_SIZE];
  size_t used = 0;
  Record rec;
  memset(&rec, 0, sizeof rec);
  for (auto _ : state) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    rec.timestamp = tv;
    if (used + sizeof rec > sizeof store) used = 0;
    memcpy(store + used, &rec, sizeof rec);
    used += sizeof rec;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(store);
}
BENCHMARK(BM_Floor<camscope_timing_t>)->Name("floor/clock+copy40");
BENCHMARK(BM_Floor<camscope_in_out_timing_t>)->Name("floor/clock+copy72");

// What any call into the library costs: an exported function that returns
// at once (the lock call of a section number that names no section).
void BM_EmptyCall(benchmark::State &state) {
  for (auto _ : state) camscope_mutex_lock(CAMSCOPE_SECTION_COUNT);
}
BENCHMARK(BM_EmptyCall)->Name("floor/library_call_returning_at_once");

// Gate closed by frame count 0, and by a mask without a common bit.
void BM_ClosedGate(benchmark::State &state) {
  const bool by_mask = state.range(0) != 0;
  __atomic_store_n(&kpi_camscope_frame_count, by_mask ? 1u : 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&kpi_camscope_flags, 0x1u, __ATOMIC_RELAXED);
  uint32_t i = 0;
  for (auto _ : state) {
    camscope_timing_log(CAMSCOPE_SECTION_HAL, 0x2, 7, 9, i++);
  }
  __atomic_store_n(&kpi_camscope_frame_count, 0u, __ATOMIC_RELAXED);
}
BENCHMARK(BM_ClosedGate)->Arg(0)->Name("closed/frame_count_0/timing");
BENCHMARK(BM_ClosedGate)->Arg(1)->Name("closed/no_common_bit/timing");

// Gate open: range(0) selects the kind; range(1) 1 puts thread i on section
// i % 3, 0 puts every thread on one section; range(2) 1 links the section
// files to /dev/null.
void BM_Open(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  const camscope_section_t section =
      state.range(1) ? static_cast<camscope_section_t>(state.thread_index() % CAMSCOPE_SECTION_COUNT)
                     : CAMSCOPE_SECTION_HAL;
  const timeval in = {1700000000, 1}, out = {1700000000, 2};
  uint32_t i = 0;
  for (auto _ : state) {
    switch (kind) {
      case 0: camscope_base_log(section, 1, i); break;
      case 1: camscope_sw_base_log(section, 1, 7, i); break;
      case 2: camscope_timing_log(section, 1, 7, 9, i); break;
      default: camscope_in_out_timing_log(section, 1, 7, 9, in, out, i); break;
    }
    ++i;
  }
}

void register_open_benchmarks() {
  static const char *const kinds[] = {"base", "sw_base", "timing", "in_out"};
  for (int null_files = 0; null_files < 2; ++null_files) {
    const std::string files = null_files ? "/null_files" : "/files";
    for (int kind = 0; kind < 4; ++kind)
      benchmark::RegisterBenchmark(("open/" + std::string(kinds[kind]) + files).c_str(), BM_Open)
          ->Args({kind, 0, null_files})
          ->Setup(open_sections)
          ->Teardown(close_sections);
    struct Spread {
      const char *name;
      int threads, per_section;
    };
    for (const Spread &sp : {Spread{"/4_threads_one_section", 4, 0}, Spread{"/3_threads_section_each", 3, 1},
                             Spread{"/4_threads_sections_mod_3", 4, 1}})
      benchmark::RegisterBenchmark(("open/timing" + files + sp.name).c_str(), BM_Open)
          ->Args({2, sp.per_section, null_files})
          ->Threads(sp.threads)
          ->UseRealTime()
          ->Setup(open_sections)
          ->Teardown(close_sections);
  }
}

// Closed gate on 4 threads: nothing is shared but the two control words.
BENCHMARK(BM_ClosedGate)->Arg(0)->Name("closed/frame_count_0/timing")->Threads(4)->UseRealTime();

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

}  // namespace

int main(int argc, char **argv) {
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp")) +
                      "/camscope-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    perror("camscope_bench: mkdtemp");
    return 1;
  }
  g_dir = templ;
  setenv("OVRACAMERA_DATA_DIR", g_dir.c_str(), 1);
  register_open_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  nftw(g_dir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
  return 0;
}
