/*
 * Tests the camscope record parser, its output formats and the reader program built on them. The
 * parser tests call the parsing and formatting functions in process, on bytes assembled here. The
 * program tests start the reader as a child process and compare its exit code and merged output
 * with expected text. Their input is either written through the camscope library in the fixture's
 * SetUp or generated in bulk by write_records. JSON output is handed to Python's json module, so a
 * separate parser judges it. The larger tests take the in-memory walk as the reference for the
 * program's chunked reading, and measure the child's peak memory.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <ovracamera_dbg/camscope.h>

#include "reader.h"
#include "tests/support/support.h"

using ovra::test::read_file;
using ovra::test::run_program;
using ovra::test::ScopedDataDir;
using ovra::test::write_file;

namespace {

namespace cr = camscope_reader;

// Copies the value in the byte order of the machine that runs the test, the same order in which
// the library's structs lie in memory.
std::string u32s(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
// The size counts the whole record including these 8 bytes, so a caller that claims size n adds n
// - 8 bytes of payload to get a complete record.
std::string header(uint32_t id, uint32_t size) { return u32s(id) + u32s(size); }

// A newline at the end of the text adds no empty last line, and empty text gives an empty vector,
// so line counts can be compared directly with the number of rows.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// Empty fields are kept: "a,,b" gives three strings and an empty line gives one. CSV checks rely
// on this to count columns; callers that split padded columns on blanks drop the empty strings
// themselves.
std::vector<std::string> split(const std::string &line, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Runs a program of this machine (never through the cross-emulator), with
// its standard output and error together.
ovra::test::ChildResult run_native(const std::vector<std::string> &argv) {
  // If the pipe cannot be made, the caller gets the defaults, exited false and exit_code -1, which
  // the checks for exit code 0 reject.
  ovra::test::ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    // The pointers refer to the strings in argv, which stay alive until execvp replaces the
    // process. The list must end in a null pointer.
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit leaves without running the test program's exit
    // handlers or flushing its copied output buffers a second time; 127 is the shell's code for a
    // command that was not found.
    _exit(127);
  }
  // The parent must give up its own write end, or the read loop below would never see the end of
  // the output. The loop runs before waitpid so that a child with more output than the pipe holds
  // is not left blocked.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.pid = pid;
  result.exited = WIFEXITED(status);
  result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
  return result;
}

// Unlike run_native, this goes through run_program, because the reader may be built for another
// machine and then needs the cross-emulator.
ovra::test::ChildResult reader(const std::vector<std::string> &args) {
  return run_program(CAMSCOPE_READER_PATH, args);
}

// ---- the parsing core ------------------------------------------------------

TEST(CamscopeReaderParse, BadRecordsStopTheWalkAndNameOffsetAndSize) {
  // An 8-byte record followed by a 16-byte one, so whatever is appended starts at offset 24 after
  // two whole records.
  const std::string good = header(1, 8) + header(2, 16) + std::string(8, 'x');  // 24 bytes, 2 records
  struct Case {
    const char *name;
    std::string bytes;
    size_t records;
    bool ok;
    uint64_t offset;
    // The size the bad header claims, or -1 when fewer than 8 bytes are left and no size can be
    // read.
    int64_t claimed;
  };
  // Each bad case breaks one rule where it can: size 12 has 16 bytes available, so only the
  // multiple-of-8 rule fails, while 72 is a valid size with only 40 bytes left. 0xFFFFFFF8 is a
  // multiple of 8 that would be -8 as a signed 32-bit number, and 24 plus it would wrap to 16 in
  // 32 bits, so the check has to be done in wider arithmetic.
  const std::vector<Case> cases = {
      {"empty file", "", 0, true, 0, -1},
      {"good records only", good, 2, true, 0, -1},
      {"size 0", good + header(3, 0), 2, false, 24, 0},
      {"size 4", good + header(3, 4), 2, false, 24, 4},
      {"size 7 first", header(3, 7), 0, false, 0, 7},
      {"size 12", good + header(3, 12) + std::string(8, 'y'), 2, false, 24, 12},
      {"past the end", good + header(3, 72) + std::string(32, 'z'), 2, false, 24, 72},
      {"huge size", good + header(3, 0xFFFFFFF8u), 2, false, 24, 0xFFFFFFF8},
      {"header cut off", good + "abc", 2, false, 24, -1},
      {"header cut off at 7", good + std::string(7, '\x08'), 2, false, 24, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const cr::ParseResult r = cr::parse(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.records.size(), c.records);
    // For good input the offset and claimed size in the table are only fillers and are not
    // compared.
    if (c.ok) continue;
    EXPECT_EQ(r.error_offset, c.offset);
    EXPECT_EQ(r.error_size, c.claimed);
    EXPECT_NE(r.error.find("byte offset " + std::to_string(c.offset)), std::string::npos) << r.error;
    if (c.claimed >= 0)
      EXPECT_NE(r.error.find("size " + std::to_string(c.claimed)), std::string::npos) << r.error;
  }
}

TEST(CamscopeReaderParse, DecodesEveryKindAtItsOffsets) {
  camscope_in_out_timing_t io;
  // Fills the struct with a pattern first, so a field that the fill function left alone would show
  // up as 0xEE bytes instead of a chance zero.
  memset(&io, 0xEE, sizeof io);
  // All the numbers in these three records differ within their record, so two fields read from
  // each other's place cannot pass. The negative seconds and microseconds show that times are
  // decoded as signed.
  fill_camscope_in_out_timing(&io, 11, 72, {100, 200}, 300, 12, {-4, 5}, {6, -7}, 13);
  camscope_timing_t t;
  fill_camscope_timing(&t, 21, 40, {22, 23}, 24, 25, 26);
  camscope_sw_base_t sw;
  fill_camscope_sw_base(&sw, 31, 32, {32, 33}, 34, 35);
  // The records start at 0, 72, 112, 144 and 152, which are the offsets expected below. The last
  // one has a size that matches no known kind, and a payload of 0xFF bytes.
  const std::string bytes = std::string(reinterpret_cast<char *>(&io), 72) +
                            std::string(reinterpret_cast<char *>(&t), 40) +
                            std::string(reinterpret_cast<char *>(&sw), 32) + header(41, 8) + header(51, 24) +
                            std::string(16, '\xFF');
  const cr::ParseResult r = cr::parse(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.records.size(), 5u);
  const cr::Record &a = r.records[0], &b = r.records[1], &c = r.records[2], &d = r.records[3], &e = r.records[4];
  EXPECT_EQ(a.kind, cr::Kind::kInOut);
  EXPECT_EQ(std::make_tuple(a.id, a.size, a.timestamp.sec, a.timestamp.usec, a.thread_id, a.event),
            std::make_tuple(11u, 72u, int64_t{100}, int64_t{200}, 300u, 12u));
  EXPECT_EQ(std::make_tuple(a.in.sec, a.in.usec, a.out.sec, a.out.usec, a.value),
            std::make_tuple(int64_t{-4}, int64_t{5}, int64_t{6}, int64_t{-7}, 13u));
  EXPECT_EQ(b.kind, cr::Kind::kTiming);
  EXPECT_EQ(std::make_tuple(b.offset, b.id, b.timestamp.sec, b.timestamp.usec, b.thread_id, b.event, b.value),
            std::make_tuple(uint64_t{72}, 21u, int64_t{22}, int64_t{23}, 24u, 25u, 26u));
  EXPECT_EQ(c.kind, cr::Kind::kSwBase);
  EXPECT_EQ(std::make_tuple(c.offset, c.id, c.timestamp.sec, c.thread_id, c.event),
            std::make_tuple(uint64_t{112}, 31u, int64_t{32}, 34u, 35u));
  // A bare header is a record of its own kind. For the unknown size, thread and event stay 0
  // although the payload is all 0xFF, which shows that such a payload is not interpreted.
  EXPECT_EQ(std::make_tuple(d.kind, d.offset, d.id, d.size), std::make_tuple(cr::Kind::kBase, uint64_t{144}, 41u, 8u));
  EXPECT_EQ(std::make_tuple(e.kind, e.offset, e.id, e.size, e.thread_id, e.event),
            std::make_tuple(cr::Kind::kOther, uint64_t{152}, 51u, 24u, 0u, 0u));
  int64_t dur = 0;
  ASSERT_TRUE(cr::duration_us(a, &dur));
  // Out is 5999993 us and in is -3999995 us, so the duration is 9999988 us.
  EXPECT_EQ(dur, (6 * 1000000 - 7) - (-4 * 1000000 + 5));
  // INT64_MAX seconds do not fit in 64 bits once turned into microseconds, so the function has to
  // report failure rather than return a wrapped number.
  cr::Record huge = a;
  huge.out.sec = INT64_MAX;
  EXPECT_FALSE(cr::duration_us(huge, &dur));
}

// Keeps a copy of each record the walker hands out, so that the result can be formatted like the
// vector that parse returns.
class Collect final : public cr::RecordSink {
 public:
  void record(const cr::Record &r) override { records.push_back(r); }
  std::vector<cr::Record> records;
};

// A file fed in chunks of any size gives the records and the error of the
// whole file in one piece, wherever a chunk boundary cuts a record.
TEST(CamscopeReaderParse, ChunkedWalkMatchesTheWholeFile) {
  camscope_in_out_timing_t io;
  fill_camscope_in_out_timing(&io, 11, 72, {100, 200}, 300, 12, {4, 5}, {6, 7}, 13);
  camscope_timing_t t;
  fill_camscope_timing(&t, 21, 40, {22, 23}, 24, 25, 26);
  // Records of 8, 72, 200, 40 and 8 bytes, 328 in all. The 200-byte one is longer than most of the
  // chunk sizes below, so it has to be carried over several calls.
  const std::string good = header(1, 8) + std::string(reinterpret_cast<char *>(&io), 72) + header(2, 200) +
                           std::string(192, 'o') + std::string(reinterpret_cast<char *>(&t), 40) + header(3, 8);
  // One good file, then each way a walk can fail: size too small, not a multiple of 8, past the
  // end, huge, and a header cut off. The last file loses one byte, which cuts its final 8-byte
  // record to 7.
  const std::vector<std::string> files = {
      good,
      good + header(4, 4),
      good + header(4, 12) + std::string(8, 'y'),
      good + header(4, 72) + std::string(32, 'z'),
      good + header(4, 0xFFFFFFF8u) + std::string(300, 'h'),
      good + "abc",
      good.substr(0, good.size() - 1),
  };
  cr::Labels none;
  for (size_t f = 0; f < files.size(); ++f) {
    const std::string &bytes = files[f];
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    const cr::ParseResult whole = cr::parse(data, bytes.size());
    // The sizes sit around the interesting lengths: 7, 8, 9 around the header, 71, 72, 73 around
    // the in/out record, 199 just below the 200-byte record. 4096 exceeds every file here, so the
    // whole file arrives in one call.
    for (size_t chunk : {1, 2, 3, 5, 7, 8, 9, 13, 64, 71, 72, 73, 199, 4096}) {
      SCOPED_TRACE("file " + std::to_string(f) + ", chunks of " + std::to_string(chunk));
      // The walker carries a partly received record from one feed to the next, so each chunk size
      // needs a new one.
      cr::Walker walker;
      Collect got;
      for (size_t at = 0; at < bytes.size(); at += chunk)
        walker.feed(data + at, std::min(chunk, bytes.size() - at), got);
      // A record cut by a chunk boundary looks the same as one cut by the end of the file until
      // the walker is told that no more bytes come. Without this call the truncated files could
      // not be reported.
      walker.finish();
      // Comparing the CSV text checks all the fields it prints at once, with the order and number
      // of the records.
      EXPECT_EQ(cr::format_csv(got.records, none), cr::format_csv(whole.records, none));
      EXPECT_EQ(walker.records(), whole.records.size());
      EXPECT_EQ(walker.ok(), whole.ok);
      EXPECT_EQ(walker.error_offset(), whole.error_offset);
      EXPECT_EQ(walker.error_size(), whole.error_size);
      EXPECT_EQ(walker.error(), whole.error);
    }
  }
}

// The statistics of one id and event: minimum, median (the mean of the two
// middle values for an even count), 95th percentile by nearest rank (the
// smallest duration that at least 95 % do not exceed), maximum.
TEST(CamscopeReaderSummary, StatisticsFollowTheirDefinitions) {
  // Gives n, n-1, ..., 1, so the expected percentile equals its rank.
  auto upto = [](int64_t n) {
    std::vector<int64_t> v;
    for (int64_t i = n; i >= 1; --i) v.push_back(i);  // unsorted on purpose
    return v;
  };
  using V = std::vector<std::string>;
  struct Case {
    const char *name;
    std::vector<int64_t> durations;
    V expect;  // min, median, p95, max
  };
  // For 21 values the 95 % rank is 19.95, rounded up to 20. Several rows guard the median: (1 +
  // -2) / 2 must print as -0.5 although its whole part is 0, the middles 0 and 0 must print
  // without a fraction, and at the top of the range the two middle values cannot be added in 64
  // bits, nor can a double hold the .5.
  const std::vector<Case> cases = {
      {"one", {5}, {"5", "5", "5", "5"}},
      {"two", {2, 1}, {"1", "1.5", "2", "2"}},
      {"four", {4, 3, 2, 1}, {"1", "2.5", "4", "4"}},
      {"odd count", upto(21), {"1", "11", "20", "21"}},
      {"hundred", upto(100), {"1", "50.5", "95", "100"}},
      {"negative", {-6, -7}, {"-7", "-6.5", "-6", "-6"}},
      {"mean below zero", {1, -2}, {"-2", "-0.5", "1", "1"}},
      {"equal middles", {3, 0, -3, 0}, {"-3", "0", "3", "3"}},
      {"beyond 32 bits", {1, int64_t{1} << 40}, {"1", "549755813888.5", "1099511627776", "1099511627776"}},
      {"top of 64 bits", {INT64_MAX, INT64_MAX - 1},
       {"9223372036854775806", "9223372036854775806.5", "9223372036854775807", "9223372036854775807"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cr::Record> records;
    for (int64_t d : c.durations) {
      cr::Record r;
      r.kind = cr::Kind::kInOut;
      r.size = 72;
      r.id = 1;
      // The in time keeps its default, so out alone carries the duration. Division and remainder
      // have the same sign, so -7 becomes 0 s and -7 us, and even INT64_MAX splits without loss.
      r.out = {d / 1000000, d % 1000000};
      records.push_back(r);
    }
    // Every record has the same id and event, so the summary is two leading lines and a single
    // row.
    const auto lines = lines_of(cr::format_summary(records, cr::Labels()));
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> cols;
    // The row is padded with blanks, hence the dropped empty strings. Its columns are id, event,
    // count and the four statistics; without labels there is no eighth.
    for (const auto &w : split(lines[2], ' '))
      if (!w.empty()) cols.push_back(w);
    ASSERT_EQ(cols.size(), 7u) << lines[2];
    EXPECT_EQ(cols[2], std::to_string(c.durations.size()));
    EXPECT_EQ(V(cols.begin() + 3, cols.end()), c.expect) << lines[2];
  }
}

// JSON strings keep the characters of the source's UTF-8; a byte sequence
// that is not UTF-8 becomes U+FFFD, one per maximal invalid part. A real
// parser reads the document back.
TEST(CamscopeReaderJson, StringsKeepTheirUtf8) {
  struct Case {
    const char *bytes;
    const char *utf8_hex;  // the string as the parser reads it, in UTF-8
  };
  // The number of replacements depends on how far the bytes could still have been a valid start:
  // f0 9f 98 is a proper beginning and gives one, but c0 can start nothing and ed cannot be
  // followed by a0, so each byte there counts alone. The literal before "b" is split because a hex
  // escape would otherwise take in the b as another digit.
  const std::vector<Case> cases = {
      {"plain", "706c61696e"},
      {"\xc3\xa9t\xc3\xa9", "c3a974c3a9"},              // été
      {"\xe6\x97\xa5\xe6\x9c\xac", "e697a5e69cac"},     // two CJK characters
      {"\xf0\x9f\x98\x80", "f09f9880"},                  // outside the BMP
      {"\xe2\x80\xa8", "e280a8"},                          // line separator: valid JSON as it is
      {"q\"b\\\x01\x1f\x7f", "7122625c011f7f"},        // escaped, read back as the same characters
      {"\xff", "efbfbd"},
      {"a\xc3", "61efbfbd"},                                // cut at the end
      {"a\xe6\x97" "b", "61efbfbd62"},                     // cut three-byte sequence: one replacement
      {"\xf0\x9f\x98", "efbfbd"},
      {"\xc0\xaf", "efbfbdefbfbd"},                        // overlong
      {"\xed\xa0\x80", "efbfbdefbfbdefbfbd"},              // surrogate
      {"\xf4\x90\x80\x80", "efbfbdefbfbdefbfbdefbfbd"},  // above U+10FFFF
      {"\x80z", "efbfbd7a"},                                // lone continuation byte
  };
  std::vector<const char *> names;
  std::vector<cr::Record> records;
  for (size_t i = 0; i < cases.size(); ++i) {
    names.push_back(cases[i].bytes);
    cr::Record r;
    r.kind = cr::Kind::kSwBase;
    r.size = 32;
    // The id is the index into names, so the event for record i is labelled with the bytes of case
    // i.
    r.id = static_cast<uint32_t>(i);
    r.timestamp = {1, 0};
    records.push_back(r);
  }
  cr::Labels labels;
  labels.field = cr::Labels::kId;
  // Labels holds a pointer into the vector, so names must stay alive and must not grow from here
  // until the JSON has been formatted.
  labels.names = names.data();
  labels.count = names.size();
  ScopedDataDir dir;
  const std::string json = dir.file("utf8.json");
  write_file(json, cr::format_json(records, labels, "caf\xc3\xa9\xff.bin"));
  // The strings are printed as hex to keep the output plain ASCII whatever the locale. The slice
  // from 1 skips the leading event, which names the process and stands for no record.
  auto py = run_native({"python3", "-c",
                        "import json, sys\n"
                        "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                        "for e in d['traceEvents'][1:]: print(e['args']['id'], e['name'].encode().hex())\n"
                        "print('source', d['otherData']['source'].encode().hex())\n",
                        json});
  ASSERT_EQ(py.exit_code, 0) << py.output << read_file(json);
  std::string expect;
  for (size_t i = 0; i < cases.size(); ++i) expect += std::to_string(i) + " " + cases[i].utf8_hex + "\n";
  // The source name goes through the same conversion as the labels: c3a9 is kept and the lone ff
  // becomes efbfbd.
  expect += "source 636166c3a9efbfbd2e62696e\n";
  EXPECT_EQ(py.output, expect) << read_file(json);
}

// ---- the program on files the library writes -------------------------------

class CamscopeReader : public ::testing::Test {
 protected:
  // A HAL section file with records of all kinds, one host record of a
  // size the library does not know, and in/out durations 1..20 us.
  void SetUp() override {
    // dir_ is a member and already exists here, so the data directory is set before camscope_init
    // and the section file ends up inside it.
    __atomic_store_n(&kpi_camscope_frame_count, 1u, __ATOMIC_RELAXED);
    __atomic_store_n(&kpi_camscope_flags, 1u, __ATOMIC_RELAXED);
    camscope_init(CAMSCOPE_SECTION_HAL);
    camscope_base_log(CAMSCOPE_SECTION_HAL, 1, 5);
    camscope_sw_base_log(CAMSCOPE_SECTION_HAL, 1, 6, 63);
    camscope_timing_log(CAMSCOPE_SECTION_HAL, 1, 7, 9, 11);
    // The in time is 10 us before a full second, so durations of 10 and more end in the next
    // second: 20 gives 1700000001 s and 10 us, while 9 gives 1700000000 s and 999999 us. The value
    // 100 + d ties each record to its duration.
    for (int d = 20; d >= 1; --d)
      camscope_in_out_timing_log(CAMSCOPE_SECTION_HAL, 1, 3, 4, {1700000000, 999990},
                                 {1700000000 + (999990 + d) / 1000000, (999990 + d) % 1000000}, 100 + d);
    // Filled by the host and stored by the storing protocol: a backwards
    // duration, an unrepresentable time, a 24-byte record.
    camscope_in_out_timing_t io;
    memset(&io, 0, sizeof io);
    // From 50 s 10 us to 50 s 4 us: a duration of -6 us.
    fill_camscope_in_out_timing(&io, 8, 72, {1, 0}, 4242, 2, {50, 10}, {50, 4}, 0);
    store(&io, sizeof io);
    fill_camscope_in_out_timing(&io, 8, 72, {1, 0}, 4242, 3, {INT64_MAX, 0}, {INT64_MAX, 1}, 0);
    store(&io, sizeof io);
    // Id, size, then four payload words: six words, 24 bytes, matching the size in the header.
    const uint32_t other[6] = {77, 24, 1, 2, 3, 4};
    store(other, sizeof other);
    // The reader is a separate process and sees only what has reached the file, so the section is
    // destroyed before a test starts it.
    camscope_destroy(CAMSCOPE_SECTION_HAL);
    __atomic_store_n(&kpi_camscope_frame_count, 0u, __ATOMIC_RELAXED);
    file_ = dir_.file("camscope_hal.bin");
    // SetUp made the log calls on this same thread, so this is the thread id expected in the
    // records the library filled. The two host-filled in/out records carry 4242 instead.
    tid_ = static_cast<uint32_t>(gettid());
  }
  // The lock spans both steps, so that no other writer gets between the reservation and the copy.
  // A record that gets no full reservation is dropped without notice here; the record counts in
  // the tests would show it.
  static void store(const void *rec, uint32_t size) {
    camscope_mutex_lock(CAMSCOPE_SECTION_HAL);
    if (camscope_reserve(CAMSCOPE_SECTION_HAL, size) == size) camscope_store_data(CAMSCOPE_SECTION_HAL, rec, size);
    camscope_mutex_unlock(CAMSCOPE_SECTION_HAL);
  }
  // Three single log calls, the twenty in/out records, and the three stored by the host.
  static constexpr size_t kRecords = 3 + 20 + 3;

  ScopedDataDir dir_;
  std::string file_;
  uint32_t tid_ = 0;
};

TEST_F(CamscopeReader, TableHasOneRowPerRecord) {
  auto r = reader({file_});
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const auto lines = lines_of(r.output);
  ASSERT_EQ(lines.size(), 1 + kRecords) << r.output;
  EXPECT_EQ(split(lines[0], ' ')[0], "offset");
  auto cols = [](const std::string &l) {
    std::vector<std::string> out;
    for (const auto &w : split(l, ' '))
      if (!w.empty()) out.push_back(w);
    return out;
  };
  // A field that the record's kind does not have is shown as "-", so the table keeps the same
  // eleven columns in every row.
  EXPECT_EQ(cols(lines[1]), (std::vector<std::string>{"0", "base", "5", "8", "-", "-", "-", "-", "-", "-", "-"}));
  const auto timing = cols(lines[3]);
  ASSERT_EQ(timing.size(), 11u);
  // The base record takes 8 bytes and the sw_base record 32, which puts the third record at offset
  // 40.
  EXPECT_EQ(timing[0], "40");
  EXPECT_EQ(timing[1], "timing");
  EXPECT_EQ(timing[5], std::to_string(tid_));
  EXPECT_EQ(timing[6], "9");
  EXPECT_EQ(timing[7], "11");
  const auto first_io = cols(lines[4]);
  // From column 7 on come value, in, out and duration. The microseconds are padded to six digits:
  // 10 us is printed as .000010.
  EXPECT_EQ((std::vector<std::string>(first_io.begin() + 7, first_io.end())),
            (std::vector<std::string>{"120", "1700000000.999990", "1700000001.000010", "20"}));
  // The 22 in/out records of 72 bytes start at 80, so the last record is at 80 + 1584 = 1664.
  EXPECT_EQ(cols(lines.back()), (std::vector<std::string>{"1664", "other", "77", "24", "-", "-", "-", "-", "-", "-",
                                                          "-"}));
}

TEST_F(CamscopeReader, CsvCarriesEveryFieldAndLabels) {
  auto r = reader({"--format", "csv", "--labels", "event", file_});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const auto lines = lines_of(r.output);
  ASSERT_EQ(lines.size(), 1 + kRecords);
  const auto head = split(lines[0], ',');
  ASSERT_EQ(head.size(), 15u);
  EXPECT_EQ(head.back(), "label");
  // Also shows that a plain split on commas is enough: a label with a comma in it would give a
  // sixteenth field.
  for (const auto &l : lines) ASSERT_EQ(split(l, ',').size(), 15u) << l;
  // Fields a base record lacks are left empty here, not marked "-" as in the table.
  EXPECT_EQ(lines[1], "0,base,5,8,,,,,,,,,,,");
  const auto sw = split(lines[2], ',');
  EXPECT_EQ(sw[1], "sw_base");
  EXPECT_EQ(sw[6], std::to_string(tid_));
  EXPECT_EQ(sw[7], "63");
  EXPECT_EQ(sw[14], "openCamera");  // event 63
  const std::string thread = std::to_string(tid_);
  // The first in/out record: duration 20 us across a second boundary.
  const auto io = split(lines[4], ',');
  EXPECT_EQ(std::vector<std::string>(io.begin() + 6, io.end()),
            (std::vector<std::string>{thread, "4", "120", "1700000000", "999990", "1700000001", "10", "20",
                                      "Camera:AFD"}));
  EXPECT_EQ(split(lines[24], ',')[13], "-6");  // backwards duration, kept as it is
  EXPECT_EQ(split(lines[25], ',')[13], "overflow");
}

TEST_F(CamscopeReader, SummaryGivesCountsAndDurationPercentiles) {
  auto r = reader({"--summary", "--labels", "id", file_});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const auto lines = lines_of(r.output);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "26 records: 1 base, 1 sw_base, 1 timing, 22 in_out, 1 other");
  std::vector<std::vector<std::string>> rows;
  // Skips the line of counts and the one after it; the rows of the groups start at the third line.
  for (size_t i = 2; i < lines.size(); ++i) {
    std::vector<std::string> cols;
    for (const auto &w : split(lines[i], ' '))
      if (!w.empty()) cols.push_back(w);
    rows.push_back(cols);
  }
  using V = std::vector<std::string>;
  // Durations 1..20: median (10 + 11) / 2, nearest-rank 95th percentile 19.
  EXPECT_EQ(rows, (std::vector<V>{
                      V{"3", "4", "20", "1", "10.5", "19", "20", "Mct_process_bus_msg"},
                      V{"5", "-", "1", "-", "-", "-", "-", "Camera:ASD"},
                      V{"6", "63", "1", "-", "-", "-", "-", "Camera:AEC"},
                      V{"7", "9", "1", "-", "-", "-", "-", "Camera:AWB"},
                      V{"8", "2", "1", "-6", "-6", "-6", "-6", "Camera:AF"},
                      V{"8", "3", "1", "-", "-", "-", "-", "Camera:AF"},
                      V{"77", "-", "1", "-", "-", "-", "-", "rdi_mode_stream_cb_routine"},
                  }))
      << r.output;
}

// The JSON is read back by Python's json module, which prints one line per
// drawn event; the counts of the rest come from otherData.
TEST_F(CamscopeReader, JsonIsATraceThatARealParserReads) {
  const std::string json = dir_.file("trace.json");
  // With --output the trace goes to the file, so --summary can share the run and its text is alone
  // on standard output.
  auto r = reader({"--format", "json", "--output", json, "--labels", "event", "--summary", file_});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("26 records"), std::string::npos) << "the summary goes to standard output";
  // Leaves out metadata events and prints "-" for absent keys, so each line has eleven fields
  // whatever the kind of event.
  const char *script =
      "import json, sys\n"
      "d = json.load(open(sys.argv[1]))\n"
      "for e in d['traceEvents']:\n"
      "    if e['ph'] == 'M': continue\n"
      "    a = e['args']\n"
      "    print(e['ph'], e['ts'], e.get('dur', '-'), e.get('s', '-'), e['pid'], e['tid'], e['name'],\n"
      "          a['id'], a['event'], a.get('value', '-'), a.get('duration_us', '-'))\n"
      "o = d['otherData']\n"
      "print('other', o['records'], o['complete_events'], o['instant_events'],\n"
      "      o['records_without_time_stamp'], o['records_with_unusable_time'])\n";
  auto py = run_native({"python3", "-c", script, json});
  ASSERT_TRUE(py.exited);
  ASSERT_EQ(py.exit_code, 0) << py.output << "\n" << read_file(json);
  const auto lines = lines_of(py.output);
  // Two instant events for sw_base and timing, 21 complete events for the in/out records with a
  // usable time, and the line of totals.
  ASSERT_EQ(lines.size(), 2u + 21u + 1u) << py.output;
  const std::string tid = std::to_string(tid_);
  // Instant events carry their own time stamp, which the test cannot know
  // in advance: check the rest.
  const auto sw = split(lines[0], ' ');
  ASSERT_EQ(sw.size(), 11u) << lines[0];
  EXPECT_EQ(sw[0], "i");
  // A lower bound is enough to show that ts is in microseconds: the same moment in seconds or
  // milliseconds would be far below it.
  EXPECT_GT(std::stoll(sw[1]), 1600000000LL * 1000000);
  EXPECT_EQ((std::vector<std::string>(sw.begin() + 2, sw.end())),
            (std::vector<std::string>{"-", "t", "1", tid, "openCamera", "6", "63", "-", "-"}));
  EXPECT_EQ(split(lines[1], ' ')[6], "CPP");  // event 9
  EXPECT_EQ(split(lines[1], ' ')[9], "11");
  for (int d = 20; d >= 1; --d) {
    SCOPED_TRACE(d);
    EXPECT_EQ(lines[2 + 20 - d], "X 1700000000999990 " + std::to_string(d) + " - 1 " + tid + " Camera:AFD 3 4 " +
                                     std::to_string(100 + d) + " " + std::to_string(d));
  }
  EXPECT_EQ(lines[22], "X 50000010 0 - 1 4242 Mct_special_event 8 2 0 -6");  // drawn as zero, kept in args
  // The totals add up: 21 complete, 2 instant, 2 without a time stamp (base and other) and 1 with
  // an unusable time make 26.
  EXPECT_EQ(lines[23], "other 26 21 2 2 1");
}

// ---- bad and empty input ---------------------------------------------------

TEST_F(CamscopeReader, BadInputPrintsWhatCameBeforeAndFails) {
  const std::string good = read_file(file_);
  // 8 + 32 + 40 + 22 * 72 + 24 = 1688, the offset at which each bad tail starts and which the
  // messages must name.
  ASSERT_EQ(good.size(), 1688u);
  struct Case {
    const char *name;
    std::string tail;
    std::string message;
  };
  // In the second case 24 bytes follow for a claimed 20, so only the multiple-of-8 rule can fail.
  // In the third, 16 bytes are left for a claimed 40.
  const std::vector<Case> cases = {
      {"size below 8", header(1, 4), "record at byte offset 1688 claims size 4: below the 8-byte minimum"},
      {"not a multiple of 8", header(1, 20) + std::string(16, 'q'),
       "record at byte offset 1688 claims size 20: not a multiple of 8"},
      {"past the end", header(1, 40) + std::string(8, 'q'),
       "record at byte offset 1688 claims size 40: runs past the end of the file (16 bytes left)"},
      {"header cut off", "abcde", "record at byte offset 1688: header cut off at the end of the file (5 bytes left"},
  };
  for (const std::string &format : {"table", "csv"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(format + " " + c.name);
      const std::string bad = dir_.file("bad.bin");
      write_file(bad, good + c.tail);
      auto r = reader({"--format", format, bad});
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("26 records decoded before it"), std::string::npos) << r.output;
      // Every record before the bad one is still printed.
      size_t rows = 0;
      // The kind must have a separator on both sides, otherwise "base" would also match inside
      // "sw_base". The break counts each line once.
      for (const auto &l : lines_of(r.output))
        for (const char *kind : {"base", "sw_base", "timing", "in_out", "other"})
          if (l.find(std::string(format == "csv" ? "," : " ") + kind + (format == "csv" ? "," : " ")) !=
              std::string::npos) {
            ++rows;
            break;
          }
      EXPECT_EQ(rows, kRecords) << r.output;
    }
  }
}

TEST(CamscopeReaderProgram, EmptyFileIsValidAndEmpty) {
  ScopedDataDir dir;
  const std::string empty = dir.file("empty.bin");
  write_file(empty, "");
  auto table = reader({empty});
  EXPECT_EQ(table.exit_code, 0) << table.output;
  // Only the heading line remains when there are no records.
  EXPECT_EQ(lines_of(table.output).size(), 1u) << table.output;
  auto summary = reader({"-s", empty});
  EXPECT_EQ(summary.exit_code, 0);
  EXPECT_EQ(lines_of(summary.output)[0], "0 records: 0 base, 0 sw_base, 0 timing, 0 in_out, 0 other");
  const std::string json = dir.file("empty.json");
  auto r = reader({"-f", "json", "-o", json, empty});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto py = run_native({"python3", "-c",
                        "import json,sys; d=json.load(open(sys.argv[1])); "
                        "print(len(d['traceEvents']), d['otherData']['records'])",
                        json});
  EXPECT_EQ(py.exit_code, 0) << py.output;
  EXPECT_EQ(py.output, "1 0\n");  // the process name only
}

TEST(CamscopeReaderProgram, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char *output;
  };
  // Code 2 stands for a wrong command line or a file that cannot be opened, apart from the 1 used
  // for bad records. The file name "x" only fills the place of FILE: the message expected is the
  // one about the option.
  const std::vector<Case> cases = {
      {{"--help"}, 0, "usage: camscope_reader"},
      {{"-h"}, 0, "--format FORMAT"},
      {{}, 2, "no FILE given"},
      {{"--format", "xml", "x"}, 2, "unknown format 'xml'"},
      {{"--labels", "value", "x"}, 2, "--labels takes 'id' or 'event'"},
      {{"--bogus", "x"}, 2, "bad option '--bogus'"},
      {{"/nonexistent/camscope_hal.bin"}, 2, "cannot open /nonexistent/camscope_hal.bin"},
      {{"a", "b"}, 2, "only one FILE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    auto r = reader(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
  }
}

// ---- files larger than what the reader holds --------------------------------

// Writes records of realistic shape to path until it holds at least bytes:
// base, sw_base, timing and in/out in turn, 16 ids, 32 events, in/out
// durations of 1 to 5000 us. Returns the number of in/out records.
size_t write_records(const std::string &path, size_t bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string block;
  size_t written = 0, in_out = 0;
  // A fixed seed gives the same durations in every run.
  uint32_t seed = 12345;
  for (uint32_t i = 0; written < bytes; ++i) {
    // 16 is a multiple of 4, so an id always goes with the same kind of record. In/out records
    // have ids 3, 7, 11 and 15, and with their events form only 8 groups in a summary, however
    // large the file.
    const uint32_t id = i % 16, event = i % 32;
    const timeval now = {1700000000 + i / 1000, static_cast<long>(i % 1000000)};
    switch (i % 4) {
      case 0: block += header(id, 8); break;
      case 1: {
        camscope_sw_base_t r;
        fill_camscope_sw_base(&r, id, 32, now, 1000 + id, event);
        block.append(reinterpret_cast<const char *>(&r), sizeof r);
        break;
      }
      case 2: {
        camscope_timing_t r;
        memset(&r, 0, sizeof r);
        fill_camscope_timing(&r, id, 40, now, 1000 + id, event, i);
        block.append(reinterpret_cast<const char *>(&r), sizeof r);
        break;
      }
      default: {
        // The multiplication wraps modulo 2^32, which is well defined for unsigned numbers. The
        // low bits of such a generator repeat after a short cycle, so they are shifted out before
        // the remainder is taken.
        seed = seed * 1103515245u + 12345u;
        const long d = 1 + static_cast<long>((seed >> 8) % 5000);
        camscope_in_out_timing_t r;
        memset(&r, 0, sizeof r);
        fill_camscope_in_out_timing(&r, id, 72, now, 1000 + id, event, {1700000000, 0}, {1700000000, d}, i);
        block.append(reinterpret_cast<const char *>(&r), sizeof r);
        ++in_out;
        break;
      }
    }
    // written grows only here, so the loop can end only right after a flush: nothing is left in
    // block, the file ends on a whole record, and every counted in/out record is in it. The file
    // may exceed the wanted size by up to about one block.
    if (block.size() >= (1 << 16)) {
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
      written += block.size();
      block.clear();
    }
  }
  return in_out;
}

// Records that straddle the program's read chunks, one longer than a
// chunk, and a bad record at the end: the program prints what the walk of
// the whole file in memory gives, and the same error.
TEST(CamscopeReaderProgram, FileLargerThanAChunkReadsAsInMemory) {
  ScopedDataDir dir;
  const std::string path = dir.file("large.bin");
  write_records(path, 1 << 20);
  std::string bytes = header(9, 24) + std::string(16, 'p') + read_file(path);  // shifts every boundary
  // The claimed size is 1228800 bytes including the header, hence the 8 fewer bytes of payload.
  bytes += header(7, 1200 * 1024) + std::string(1200 * 1024 - 8, 'l');
  // Four records in turn take 152 bytes, so 716800 bytes are 4715 rounds and 120 bytes more, which
  // ends 40 bytes into a 72-byte in/out record. With the 16 bytes added next it still runs past
  // the end, and the walk stops there.
  bytes += read_file(path).substr(0, 700 * 1024);
  bytes += header(1, 40) + std::string(8, 'q');
  write_file(path, bytes);
  const cr::ParseResult whole = cr::parse(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
  ASSERT_FALSE(whole.ok);
  ASSERT_GT(whole.records.size(), 40000u);
  cr::Labels labels;
  labels.field = cr::Labels::kEvent;
  labels.names = camscope_atrace_names;
  labels.count = CAMSCOPE_ATRACE_NAME_COUNT;
  auto r = reader({"--format", "csv", "--labels", "event", path});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  // Standard output and error share one stream, so this also demands the order: all rows must be
  // written out before the error line appears.
  const std::string expect = cr::format_csv(whole.records, labels) + "camscope_reader: " + path + ": " + whole.error +
                             "; " + std::to_string(whole.records.size()) + " records decoded before it\n";
  // Compares with == inside EXPECT_TRUE because EXPECT_EQ would print both texts, which are
  // megabytes long; on failure only the sizes and the last 400 bytes are shown.
  EXPECT_TRUE(r.output == expect) << "output of " << r.output.size() << " bytes, expected " << expect.size()
                                  << "; the error: " << whole.error << "\n"
                                  << r.output.substr(r.output.size() > 400 ? r.output.size() - 400 : 0);
}

// peak_kib starts the reader itself, as it needs the resource usage of that one child, and so has
// to put the emulator in front by hand. READER_EMULATOR is a list separated by semicolons, the
// emulator first and then its arguments.
std::vector<std::string> reader_command(const std::vector<std::string> &args) {
  std::vector<std::string> argv;
#ifdef READER_EMULATOR
  std::stringstream ss(READER_EMULATOR);
  std::string item;
  while (std::getline(ss, item, ';'))
    if (!item.empty()) argv.push_back(item);
#endif
  argv.push_back(CAMSCOPE_READER_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Peak resident memory, in KiB, of the reader run with args (its output
// discarded), from wait4; -1 when it fails or outlives the deadline.
long peak_kib(const std::vector<std::string> &args, int *exit_code) {
  const std::vector<std::string> argv = reader_command(args);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  // The child is polled instead of waited for, so that a reader that hangs is ended after two
  // minutes.
  const time_t deadline = time(nullptr) + 120;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) return -1;
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      // Waits for the killed child so that it does not remain as a zombie. exit_code is left as
      // the caller set it on this path.
      wait4(pid, &status, 0, &usage);
      return -1;
    }
    usleep(5000);
  }
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Linux gives ru_maxrss in KiB. A reader that ended with a nonzero code still yields its peak
  // here, so the caller has to check exit_code as well.
  return usage.ru_maxrss;
}

// The reader's peak memory on a file and on one four times as large: table,
// CSV and JSON output do not grow with the file; the summary grows by at
// most a few bytes per in/out record (it keeps one 4-byte duration each,
// in arrays that grow by half).
TEST(CamscopeReaderProgram, PeakMemoryDoesNotGrowWithTheFile) {
  constexpr size_t kMiB = 1 << 20;
  constexpr size_t kSmall = READER_MEMORY_TEST_MIB * kMiB;
  ScopedDataDir dir;
  const std::string small = dir.file("small.bin"), large = dir.file("large.bin");
  const size_t in_out_small = write_records(small, kSmall);
  const size_t in_out_large = write_records(large, 4 * kSmall);
  struct Mode {
    std::vector<std::string> args;
    long allowed_growth_kib;
  };
#ifndef READER_MEMORY_SHADOW
// Multiplies the allowance per in/out record in the summary case; the build can define a larger
// factor where each byte of heap costs more resident memory.
#define READER_MEMORY_SHADOW 1
#endif
  // Room for noise between two runs. A reader that kept the whole file would grow by 3 MiB for
  // each MiB of kSmall, which is beyond this even at the smallest size.
  const long slack_kib = 2048;
  // The summary may use 16 bytes for each extra in/out record. With 4-byte durations and growth by
  // half, an old array and its larger copy together take up to 10 bytes per record while the
  // values move.
  const std::vector<Mode> modes = {
      {{"--format", "table", "--output", "/dev/null"}, slack_kib},
      {{"--format", "csv", "--labels", "event", "--output", "/dev/null"}, slack_kib},
      {{"--format", "json", "--labels", "event", "--output", "/dev/null"}, slack_kib},
      {{"--summary"},
       slack_kib + static_cast<long>(READER_MEMORY_SHADOW * 16 * (in_out_large - in_out_small) / 1024)},
  };
  for (const Mode &m : modes) {
    SCOPED_TRACE(m.args[0] + " " + m.args.back());
    std::vector<std::string> a = m.args;
    a.push_back(small);
    int code_small = -1, code_large = -1;
    const long peak_small = peak_kib(a, &code_small);
    // Only the file name changes between the two runs, so what the program or an emulator needs in
    // any case cancels out in the difference.
    a.back() = large;
    const long peak_large = peak_kib(a, &code_large);
    ASSERT_EQ(code_small, 0);
    ASSERT_EQ(code_large, 0);
    ASSERT_GT(peak_small, 0);
    EXPECT_LE(peak_large - peak_small, m.allowed_growth_kib)
        << "peak " << peak_small << " KiB on " << kSmall / kMiB << " MiB, " << peak_large << " KiB on "
        << 4 * kSmall / kMiB << " MiB";
  }
}

}  // namespace
