// cam_debug_log and cam_assert_log: both line formats byte for byte, message
// formatting, the write-back buffer arithmetic and the assertion trap.
#include <gtest/gtest.h>
#include <fenv.h>
#include <float.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <wchar.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/debug/debug_test.h"

#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-overflow"
#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace ovra::test::debug {
namespace {

// Taken right before and right after a logging call, two of these bracket the time the library
// puts in the stamp.
timeval now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv;
}

// Every stamp "%2d %02d:%02d:%02d.%03d" (UTC, milliseconds) between a and b.
std::set<std::string> stamps_between(timeval a, timeval b) {
  // Both ends are cut down to whole milliseconds, so 5 s and 1999 us becomes 5001, and both are
  // included: two readings within one millisecond still give one stamp.
  std::set<std::string> out;
  const long long first = a.tv_sec * 1000LL + a.tv_usec / 1000;
  const long long last = b.tv_sec * 1000LL + b.tv_usec / 1000;
  // The second condition caps the work at 100 seconds of stamps should the clock jump forward
  // between the readings. If it jumped back, last is below first, the set stays empty and the
  // caller's lookup fails.
  for (long long ms = first; ms <= last && ms - first < 100000; ++ms) {
    const time_t s = static_cast<time_t>(ms / 1000);
    tm utc;
    gmtime_r(&s, &utc);
    char buf[32];
    // The text is 2 + 1 + 8 + 1 + 3 = 15 characters, which is kStampLen. The tests cut the stamp
    // off by that length, so the two have to change together.
    snprintf(buf, sizeof buf, "%2d %02d:%02d:%02d.%03lld", utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
             ms % 1000);
    out.insert(buf);
  }
  return out;
}

// Each test starts and ends with a reset, because the library's levels, properties and open stream
// belong to the process and would otherwise carry over into the next test. dir_ is constructed
// before SetUp and destroyed after TearDown, so the directory still exists while the last reset
// closes the log file.
class Emission : public ::testing::Test {
 protected:
  void SetUp() override { reset_logging(); }
  void TearDown() override { reset_logging(); }
  // The name holds the pid of the calling process. A log written by a scenario's child has to be
  // looked up with the child's pid instead.
  std::string log_path() const { return dir_.file(process_log_name()); }
  ScopedDataDir dir_;
};

// The two expected texts are kept apart because the tags change places: the Android message has
// the module before the level, the file line has the level before the module.
struct FormatCase {
  const char *name;
  cam_log_module_t module;
  cam_log_level_t level;
  int line;
  std::string func;
  std::string msg;
  char priority;
  std::string android;    // the Android log message
  std::string file_tail;  // the file line after " <pid>:<tid> Camera"
};

TEST_F(Emission, BothLineFormatsByteForByte) {
  const std::vector<FormatCase> cases = {
      {"module and level", CAM_LOG_MCT, CAM_LVL_WARN, 123, "foo", "text", 'W', "<MCT   >< WARN> 123: foo: text",
       "< WARN><MCT   > 123: foo: text"},
      {"global has no tag", CAM_LOG_GLOBAL, CAM_LVL_ERROR, 7, "f", "x", 'E', "<ERROR> 7: f: x", "<ERROR> 7: f: x"},
      {"level none", CAM_LOG_GLOBAL, CAM_LVL_NONE, 0, "f", "x", 'D', " 0: f: x", " 0: f: x"},
      {"high", CAM_LOG_SENSOR, CAM_LVL_HIGH, 1, "g", "y", 'D', "<SENSOR>< HIGH> 1: g: y", "< HIGH><SENSOR> 1: g: y"},
      {"debug", CAM_LOG_IFACE, CAM_LVL_DEBUG, 2, "g", "y", 'D', "<IFACE ><  DBG> 2: g: y", "<  DBG><IFACE > 2: g: y"},
      {"low", CAM_LOG_SHIM, CAM_LVL_LOW, 3, "g", "y", 'D', "<SHIM  ><  LOW> 3: g: y", "<  LOW><SHIM  > 3: g: y"},
      {"info", CAM_LOG_STATS_CAFSCAN, CAM_LVL_INFO, 4, "g", "y", 'I', "<STATS_CAFSCAN >< INFO> 4: g: y",
       "< INFO><STATS_CAFSCAN > 4: g: y"},
      {"stats sub-module", CAM_LOG_STATS_AEC, CAM_LVL_ERROR, 9, "aec", "z", 'E', "<STATS_AEC ><ERROR> 9: aec: z",
       "<ERROR><STATS_AEC > 9: aec: z"},
      {"module past the table", CAM_LOG_MODULE_COUNT, CAM_LVL_WARN, 5, "f", "x", 'W', "< WARN> 5: f: x",
       "< WARN> 5: f: x"},
      {"huge module and level", 0xFFFFFFFFu, 0xFFFFFFFFu, 5, "f", "x", 'D', " 5: f: x", " 5: f: x"},
      {"level past the table", CAM_LOG_ISP, CAM_LVL_COUNT, 5, "f", "x", 'D', "<ISP   > 5: f: x", "<ISP   > 5: f: x"},
      {"negative line", CAM_LOG_HAL, CAM_LVL_ERROR, -12, "f", "x", 'E', "<HAL   ><ERROR> -12: f: x",
       "<ERROR><HAL   > -12: f: x"},
      {"smallest line", CAM_LOG_HAL, CAM_LVL_ERROR, INT_MIN, "f", "x", 'E', "<HAL   ><ERROR> -2147483648: f: x",
       "<ERROR><HAL   > -2147483648: f: x"},
      {"empty function and message", CAM_LOG_JPEG, CAM_LVL_ERROR, 1, "", "", 'E', "<JPEG  ><ERROR> 1: : ",
       "<ERROR><JPEG  > 1: : "},
      {"percent signs pass as text", CAM_LOG_C2D, CAM_LVL_ERROR, 1, "f", "100% %d %s", 'E',
       "<C2D   ><ERROR> 1: f: 100% %d %s", "<ERROR><C2D   > 1: f: 100% %d %s"},
  };
  // Every case goes through a full open, log and close, so the file holds exactly one line when it
  // is read back.
  for (const FormatCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The file is compared from its first byte to its last, so no line of an earlier case may
    // remain in it.
    unlink(log_path().c_str());
    // With size 0 there is no write-back buffer and no newline is added, so the expected tail ends
    // with the last character of the message.
    open_log_file(0);
    Logcat logcat;
    const timeval before = now();
    // The message goes in as an argument of "%s", never as the format, so the case with percent
    // signs checks that argument text is not formatted a second time.
    cam_debug_log(c.module, c.level, c.func.c_str(), c.line, "%s", c.msg.c_str());
    const timeval after = now();
    cam_debug_close();

    const std::vector<LogLine> lines = logcat.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, c.priority);
    EXPECT_EQ(lines[0].tag, "ovra-camera");
    EXPECT_EQ(lines[0].message, c.android);
    EXPECT_EQ(lines[0].tid, gettid_now());

    const std::string file = read_file(log_path());
    ASSERT_GE(file.size(), kStampLen);
    const std::string stamp = file.substr(0, kStampLen);
    // The exact millisecond can't be known beforehand, so the stamp only has to be one of those
    // between the two readings.
    EXPECT_EQ(stamps_between(before, after).count(stamp), 1u) << "stamp '" << stamp << "'";
    EXPECT_EQ(file.substr(kStampLen), ids_text() + c.file_tail);
  }
}

TEST_F(Emission, DayOfMonthIsBlankFilled) {
  open_log_file(0);
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "f", 1, "x");
  cam_debug_close();
  const std::string file = read_file(log_path());
  ASSERT_GE(file.size(), kStampLen);
  // atoi skips the leading blank, so " 7" gives 7 and the first character must be a blank, while
  // "23" gives 23 and it must be '2'. Which of the two forms is checked depends on the day the
  // test runs.
  const int day = atoi(file.substr(0, 2).c_str());
  ASSERT_GE(day, 1);
  ASSERT_LE(day, 31);
  EXPECT_EQ(file[0], day < 10 ? ' ' : static_cast<char>('0' + day / 10));
}

// Two separate limits are at work. The formatted message is cut to 1023 characters for both
// outputs; after that the file line is cut to 1023 bytes as a whole, stamp included, while the
// Android line keeps even a function name of 2000 characters.
TEST_F(Emission, LongTextIsCut) {
  const std::string long_msg(1500, 'm');
  const std::string func300(300, 'F');
  const std::string func2000(2000, 'G');
  struct Case {
    const char *name;
    std::string func;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"message over 1023", "f", long_msg},
      {"long function name", func300, "x"},
      {"function name over the line size", func2000, "x"},
      {"both", func300, long_msg},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(log_path().c_str());
    open_log_file(0);
    Logcat logcat;
    cam_debug_log(CAM_LOG_ISP, CAM_LVL_ERROR, c.func.c_str(), 77, "%s", c.msg.c_str());
    cam_debug_close();
    // substr leaves a shorter message as it is, so "x" passes through and only the 1500 character
    // message loses its end.
    const std::string msg = c.msg.substr(0, 1023);
    const std::vector<LogLine> lines = logcat.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "<ISP   ><ERROR> 77: " + c.func + ": " + msg);
    const std::string file = read_file(log_path());
    const std::string full = ids_text() + "<ERROR><ISP   > 77: " + c.func + ": " + msg;
    // With the 300 character name and "x", the text after the ids is 20 + 300 + 2 + 1 = 323 bytes,
    // so the line stays whole. The other cases run over the limit and leave 1023 bytes, of which
    // 1023 - 15 = 1008 follow the stamp.
    ASSERT_EQ(file.size(), std::min<size_t>(1023, kStampLen + full.size()));
    EXPECT_EQ(file.substr(kStampLen), full.substr(0, file.size() - kStampLen));
  }
}

TEST_F(Emission, NullFunctionAndFormat) {
  open_log_file(0);
  Logcat logcat;
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, nullptr, 1, "x");
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "f", 2, nullptr);
  // The reset leaves the assert property cleared, so this failed assertion reports and returns
  // instead of ending the test process.
  cam_assert_log(CAM_LOG_GLOBAL, false, nullptr, 3, nullptr);
  cam_debug_close();
  EXPECT_EQ(logcat.messages(), (std::vector<std::string>{"<ERROR> 1: (null): x", "<ERROR> 2: f: ",
                                                          "Camera[ASSERT] (null): 3: "}));
}

// ---- message formatting ---------------------------------------------------

std::string printf_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Gives the reference text under the same limit as the library's message: at most 1023 characters.
std::string printf_text(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return "";
  // vsnprintf returns the length the whole text would have had, 1200 for two strings of 600, so n
  // can't serve as the length here. strnlen stays inside the buffer and also stops at a zero byte
  // made by %c, which is where the logged message is expected to end.
  return std::string(buf, strnlen(buf, sizeof buf - 1));
}

// One argument list in three forms: its source text for the failure trace, a call that logs it,
// and a call that formats it with the C library.
struct PrintfCase {
  const char *text;
  std::function<void()> log;
  std::function<std::string()> expected;
};

// The arguments are pasted into both lambdas, so the library and printf get the same expressions
// with the same types. The lambdas capture nothing: arguments may use constants and names at
// namespace scope, but a local variable of the test would not compile.
#define PRINTF_CASE(...)                                                                       \
  PrintfCase {                                                                                 \
    #__VA_ARGS__, [] { cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "f", 1, __VA_ARGS__); },   \
        [] { return printf_text(__VA_ARGS__); }                                                \
  }

// At namespace scope so that the lambdas of PRINTF_CASE can use it without a capture. Two copies
// make 1200 characters, enough to pass the 1023 limit.
const std::string kLong600(600, 'L');

TEST_F(Emission, MessagesAreFormattedAsPrintfDoes) {
  int *null_int = nullptr;
  (void)null_int;
  const std::vector<PrintfCase> cases = {
      PRINTF_CASE("plain text"),
      PRINTF_CASE("%d %d %d", 0, -1, INT_MIN),
      PRINTF_CASE("%i %u %x %X %o", INT_MAX, UINT_MAX, 0xdeadbeefu, 0xabcdefu, 8u),
      PRINTF_CASE("%ld %lu %lld %llx", LONG_MIN, ULONG_MAX, LLONG_MIN, ~0ull),
      PRINTF_CASE("%zu %zd %jd %td", SIZE_MAX, static_cast<ssize_t>(-3), INTMAX_MIN, static_cast<ptrdiff_t>(-7)),
      PRINTF_CASE("%hd %hu %hhd %hhu %hhx", 70000, 70000, 200, 300, 0x1ff),
      PRINTF_CASE("%c%c%c", 'x', 'y', 'z'),
      PRINTF_CASE("%s|%s", "str", static_cast<const char *>(nullptr)),
      PRINTF_CASE("%p %p", static_cast<void *>(nullptr), reinterpret_cast<void *>(0x1234)),
      PRINTF_CASE("100%% %s", "done"),
      PRINTF_CASE("%f %f %f %F", 0.0, -0.0, 1.5, 3.25),
      PRINTF_CASE("%.2f %.0f %.0f %.0f %.0f", 1.005, 0.5, 1.5, 2.5, -0.5),
      PRINTF_CASE("%.1f %.1f %.3f %.9f", 0.25, 0.35, -0.0004, 1e-10),
      PRINTF_CASE("%f %f %f", 1e15, 1e300, -DBL_MAX),
      PRINTF_CASE("%f %f %f %f", DBL_MIN, 4.9e-324, INFINITY, -NAN),
      PRINTF_CASE("%.5f %.f", 123456789.123456789, 7.5),
      PRINTF_CASE("%.9f %.9f", 9007199254740993.0, 17592186044415.99),
      PRINTF_CASE("frame %d exposure %d us gain %.2f", 7, 33000, 1.5),
      // Flags, widths, other conversions and modifiers: printf's own work.
      PRINTF_CASE("[%5d] [%-5s] [%08.3f] [%.3s] [%+d] [% d] [%#x]", 42, "ab", 3.14159, "abcdef", 5, 5, 255u),
      PRINTF_CASE("%lf %Lf %e %g %a %.10f", 2.5, 2.5L, 12345.678, 0.0001, 1.0, 1.0 / 3),
      PRINTF_CASE("%*d|%.*f", 6, 1, 2, 2.5),
      PRINTF_CASE("%2$s %1$s", "world", "hello"),
      PRINTF_CASE("%s%s", kLong600.c_str(), kLong600.c_str()),
      PRINTF_CASE("%s %.2f", kLong600.c_str(), 1.0),
      PRINTF_CASE("cut at the zero byte %c here", 0),
  };
  Logcat logcat;
  // All cases are logged first and then matched by index, which needs exactly one logcat line for
  // each case. A newline inside a message would split it into several lines and shift every later
  // index.
  for (const PrintfCase &c : cases) c.log();
  const std::vector<LogLine> lines = logcat.lines();
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(lines[i].message, "<ERROR> 1: f: " + cases[i].expected());
  }
}

// A directive on which the C library's formatting fails (a wide character
// that the C locale cannot encode, a lone '%' at the end) ends the message:
// the text formatted before it is kept, in both lines.
TEST_F(Emission, FailingDirectiveKeepsTheTextBeforeIt) {
  static const std::string prefix(1100, 'k');
  struct Case {
    const char *name;
    std::function<void()> log;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"unencodable %ls", [] { cam_debug_log(CAM_LOG_ISP, CAM_LVL_ERROR, "f", 5, "frame %d name %ls end", 7, L"\u00e9t\u00e9"); },
       "frame 7 name "},
      {"unencodable %lc", [] { cam_debug_log(CAM_LOG_ISP, CAM_LVL_ERROR, "f", 5, "%s %lc end", "ab", static_cast<wint_t>(0xe9)); },
       "ab "},
      {"lone % at the end", [] { cam_debug_log(CAM_LOG_ISP, CAM_LVL_ERROR, "f", 5, "gain %d %", 3); }, "gain 3 "},
      {"failure past the line size",
       [] { cam_debug_log(CAM_LOG_ISP, CAM_LVL_ERROR, "f", 5, "%s%ls", prefix.c_str(), L"\u00e9"); },
       prefix.substr(0, 1023)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(log_path().c_str());
    open_log_file(0);
    Logcat logcat;
    c.log();
    cam_debug_close();
    const std::vector<LogLine> lines = logcat.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "<ISP   ><ERROR> 5: f: " + c.msg);
    const std::string file = read_file(log_path());
    const std::string full = ids_text() + "<ERROR><ISP   > 5: f: " + c.msg;
    ASSERT_EQ(file.size(), std::min<size_t>(1023, kStampLen + full.size()));
    EXPECT_EQ(file.substr(kStampLen), full.substr(0, file.size() - kStampLen));
  }
  // The assertion report formats its message the same way.
  Logcat logcat;
  cam_assert_log(CAM_LOG_ISP, false, "f", 6, "x %d %ls", 1, L"\u00e9");
  EXPECT_EQ(logcat.messages(), std::vector<std::string>{"Camera[ASSERT]<ISP   > f: 6: x 1 "});
}

// %f rounds in the rounding mode in force, as printf does.
TEST_F(Emission, FixedPointFollowsTheRoundingMode) {
  const int saved = fegetround();
  for (const int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    SCOPED_TRACE(mode);
    Logcat logcat;
    ASSERT_EQ(fesetround(mode), 0);
    cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "f", 1, "%.1f %.1f %.0f %.2f %f", 0.25, -0.25, 2.5, 1.005, 1.0 / 3);
    const std::string expected = printf_text("%.1f %.1f %.0f %.2f %f", 0.25, -0.25, 2.5, 1.005, 1.0 / 3);
    fesetround(saved);
    const std::vector<LogLine> lines = logcat.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "<ERROR> 1: f: " + expected);
  }
}

TEST_F(Emission, FixedPointMatchesPrintfOverManyValues) {
  // The fixed seed repeats the same draws from run to run, so a value that fails can be
  // reproduced.
  std::mt19937_64 rng(20240611);
  std::vector<std::pair<double, int>> values;
  for (int i = 0; i < 3000; ++i) {
    double v;
    // The remainder deals the 3000 values out evenly, 1000 of each kind.
    switch (i % 3) {
      case 0: {  // any finite bit pattern
        uint64_t bits;
        // Bit patterns of infinities and NaNs are drawn again. memcpy moves the bits into the
        // double without breaking the aliasing rules.
        do {
          bits = rng();
          memcpy(&v, &bits, sizeof v);
        } while (!std::isfinite(v));
        break;
      }
      case 1:  // decimal-looking values, where ties and near-ties sit
        // The draw covers -1000.000 to 1000.000 in steps of 0.001. A draw of 1000125 gives 0.125,
        // an exact tie at two decimals that printf rounds to the even digit, 0.12.
        v = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 1000.0;
        break;
      default:  // any magnitude from tiny to large
        // The shift leaves 53 bits, which a double holds exactly, and the exponent runs from -110
        // to 29, so values reach up to nearly 2^82.
        v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 140) - 110);
        if (rng() & 1) v = -v;
        break;
    }
    // The precision stays within 0 to 9 because the format below has room for a single digit.
    values.emplace_back(v, static_cast<int>(rng() % 10));
  }
  Logcat logcat;
  for (const auto &[v, prec] : values) {
    // A precision of 3 gives "%.3f". The comparison loop builds the same format again from the
    // stored pair.
    const char fmt[] = {'%', '.', static_cast<char>('0' + prec), 'f', '\0'};
    cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "f", 1, fmt, v);
  }
  const std::vector<LogLine> lines = logcat.lines();
  ASSERT_EQ(lines.size(), values.size());
  int mismatches = 0;
  // Stops after ten reported mismatches, so that a general rounding error does not flood the
  // output with thousands of lines.
  for (size_t i = 0; i < values.size() && mismatches < 10; ++i) {
    // The longest possible text is a sign, 309 digits, the point and 9 decimals, 320 characters,
    // so neither side is cut.
    char expected[1024];
    const char fmt[] = {'%', '.', static_cast<char>('0' + values[i].second), 'f', '\0'};
    snprintf(expected, sizeof expected, fmt, values[i].first);
    if (lines[i].message != std::string("<ERROR> 1: f: ") + expected) {
      ++mismatches;
      ADD_FAILURE() << "value " << values[i].first << " fmt " << fmt << ": " << lines[i].message;
    }
  }
}

TEST_F(Emission, IntegersMatchPrintfOverManyValues) {
  std::mt19937_64 rng(77);
  std::vector<uint64_t> values;
  // The random shift of 0 to 63 spreads the values over all bit widths; without it nearly all
  // would be huge. The casts then narrow them: 300 printed with %hhu is 44.
  for (int i = 0; i < 500; ++i) values.push_back(rng() >> (rng() % 64));
  Logcat logcat;
  for (uint64_t v : values)
    cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "f", 1, "%d %u %x %ld %llu %lld %hd %hhu %o", static_cast<int>(v),
                  static_cast<unsigned>(v), static_cast<unsigned>(v), static_cast<long>(v),
                  static_cast<unsigned long long>(v), static_cast<long long>(v), static_cast<int>(v),
                  static_cast<int>(v), static_cast<unsigned>(v));
  const std::vector<LogLine> lines = logcat.lines();
  ASSERT_EQ(lines.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const uint64_t v = values[i];
    const std::string expected =
        printf_text("%d %u %x %ld %llu %lld %hd %hhu %o", static_cast<int>(v), static_cast<unsigned>(v),
                    static_cast<unsigned>(v), static_cast<long>(v), static_cast<unsigned long long>(v),
                    static_cast<long long>(v), static_cast<int>(v), static_cast<int>(v), static_cast<unsigned>(v));
    // Stops at the first mismatch and prints the 64-bit value that all nine arguments came from.
    ASSERT_EQ(lines[i].message, "<ERROR> 1: f: " + expected) << v;
  }
}

// ---- write-back buffer ------------------------------------------------------

// Logs one line of exactly len file bytes, its message made of c.
void log_line_of_length(size_t len, char c) {
  // The part of a line before its message: stamp, ids and " 1: f: ", with no tags, since global
  // and level none have none. Its length varies with the digits of pid and tid. With four digits
  // each it is 15 + 17 + 7 = 39, so a line of 90 bytes gets a message of 51.
  const size_t base = kStampLen + ids_text().size() + std::string(" 1: f: ").size();
  // Keeps the unsigned subtraction below from wrapping. The shortest line the tests ask for is 47
  // bytes, which leaves room for 16 digits of pid and tid together.
  ASSERT_GE(len, base);
  const std::string msg(len - base, c);
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_NONE, "f", 1, "%s", msg.c_str());
}

// The text of a line as log_line_of_length makes it, from the stamp on.
std::string line_without_stamp(size_t len, char c) {
  // Has to stay the same sum as in log_line_of_length, and has to run on the thread that logged,
  // because ids_text reads the tid of its caller.
  const size_t base = kStampLen + ids_text().size() + std::string(" 1: f: ").size();
  return ids_text() + " 1: f: " + std::string(len - base, c);
}

// Replaces every stamp in text (lines made by log_line_of_length) with '#'
// characters, so that texts compare without the clock.
std::string mask_stamps(const std::string &text) {
  std::string out = text;
  const std::string ids = ids_text();
  // The ids follow directly after a stamp and so mark where it ends. The replacement has the same
  // length, so positions after it stay valid. An assertion report carries no ids and is left
  // unchanged.
  for (size_t pos = out.find(ids); pos != std::string::npos; pos = out.find(ids, pos + ids.size())) {
    // Ids with fewer than 15 bytes before them have no whole stamp, and the subtraction would
    // wrap.
    if (pos >= kStampLen) out.replace(pos - kStampLen, kStampLen, std::string(kStampLen, '#'));
  }
  return out;
}

// The expected side of mask_stamps: a line behind the same 15 '#' characters.
std::string stamped(const std::string &line) { return std::string(kStampLen, '#') + line; }

struct WriteBackCase {
  const char *name;
  int size;
  std::vector<size_t> lengths;  // line i is made of 'A' + i
  std::string handed_out;       // pattern of what stdio got before the flush
};

// Pattern: a letter is that line; "\n" is a newline byte.
std::string expand(const std::string &pattern, const std::vector<size_t> &lengths) {
  std::string out;
  for (char ch : pattern) {
    if (ch == '\n') {
      out += '\n';
    } else {
      // The letter does two jobs: it picks the length, 'A' being lengths[0], and it is the
      // character the message is made of.
      const size_t i = static_cast<size_t>(ch - 'A');
      out += stamped(line_without_stamp(lengths[i], ch));
    }
  }
  return out;
}

TEST_F(Emission, WriteBackArithmetic) {
  // A line fits when used + len + 2 <= size.
  const std::vector<WriteBackCase> cases = {
      {"one line waits in the buffer", 100, {90}, ""},
      {"a line that does not fit sends the pending text first", 100, {90, 50}, "A\n"},
      {"a line too long for the empty buffer goes straight out, without newline", 100, {90, 50, 99}, "A\nB\nC"},
      {"99 bytes never fit 100", 100, {99}, "A"},
      {"98 bytes fit an empty buffer of 100 exactly", 100, {98}, ""},
      {"51 pending + 47 fits exactly", 100, {50, 47}, ""},
      {"51 pending + 48 does not", 100, {50, 48}, "A\n"},
      {"the example in order", 100, {90, 50, 99, 98, 50}, "A\nB\nCD\n"},
  };
  for (const WriteBackCase &c : cases) {
    SCOPED_TRACE(c.name);
    // No case closes its file, so the last lines may still be pending here. The reset releases the
    // stream and the buffer first, and only then is the file removed and opened anew with the next
    // size.
    reset_logging();
    unlink(log_path().c_str());
    open_log_file(c.size);
    // The last case, traced: A takes 90 + 1 newline = 91. B needs 91 + 50 + 2 > 100, so "A\n" goes
    // out and B waits with 51. C pushes out "B\n", and as 99 + 2 > 100 even when empty, it goes
    // straight out without a newline. D fits, 98 + 2 = 100. E pushes out "D\n" and is left
    // pending.
    for (size_t i = 0; i < c.lengths.size(); ++i) log_line_of_length(c.lengths[i], static_cast<char>('A' + i));
    // The flush shows what was handed to the stream; the rest is pending.
    cam_debug_flush();
    EXPECT_EQ(mask_stamps(read_file(log_path())), expand(c.handed_out, c.lengths));
  }
}

TEST_F(Emission, NewlinesWithAndWithoutBuffer) {
  struct Case {
    const char *name;
    int size;
    std::string expected;  // 'a' and 'b' stand for the two lines
  };
  const std::vector<Case> cases = {
      {"no buffer: a message without newline runs into the next", 0, "a\nb"},
      {"negative size: no buffer", -1, "a\nb"},
      {"buffer: every line gets a newline", 4096, "a\n\nb\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reset_logging();
    unlink(log_path().c_str());
    open_log_file(c.size);
    // Here the newline is part of the message. The buffer adds its own behind it, which gives the
    // empty line in the third case.
    cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_NONE, "f", 1, "%s\n", "a");
    cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_NONE, "f", 1, "%s", "b");
    // Unlike a flush, the close also writes out the pending text, so both lines are in the file in
    // every case.
    cam_debug_close();
    std::string expected;
    for (char ch : c.expected) expected += ch == '\n' ? std::string("\n") : stamped(ids_text() + " 1: f: " + ch);
    EXPECT_EQ(mask_stamps(read_file(log_path())), expected);
  }
}

// ---- assertions ---------------------------------------------------------

TEST_F(Emission, AssertThatHoldsDoesNothing) {
  set_prop("persist.vendor.camera.debug.assert", "1");
  open_log_file(0);
  Logcat logcat;
  cam_assert_log(CAM_LOG_ISP, true, "check", 42, "bad %d", 7);
  // The condition is tested for being non-zero, not for being 1.
  cam_assert_log(CAM_LOG_ISP, 2, "check", 42, "bad %d", 7);
  cam_debug_close();
  EXPECT_TRUE(logcat.lines().empty());
  // The file was open and unbuffered, so a report of either assertion would be in it after the
  // close.
  EXPECT_EQ(read_file(log_path()), "");
}

TEST_F(Emission, FailedAssertWithoutTrap) {
  struct Case {
    const char *name;
    cam_log_module_t module;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"module tag", CAM_LOG_ISP, "Camera[ASSERT]<ISP   > check: 42: bad 7"},
      {"global", CAM_LOG_GLOBAL, "Camera[ASSERT] check: 42: bad 7"},
      {"module past the table", 1000, "Camera[ASSERT] check: 42: bad 7"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(log_path().c_str());
    open_log_file(4096);
    // Leaves a line waiting in the write-back buffer, to show that the report does not queue up
    // behind it.
    cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_NONE, "f", 1, "%s", "p");
    // Created after the pending line was logged, so the only line it sees is the report.
    Logcat logcat;
    cam_assert_log(c.module, false, "check", 42, "bad %d", 7);
    const std::vector<LogLine> lines = logcat.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 'E');
    // The same text is expected in the file below: a report has one format for both outputs,
    // unlike the lines of cam_debug_log.
    EXPECT_EQ(lines[0].message, c.text);
    cam_debug_close();
    // Straight to the stream, no stamp, no newline; the pending line after it.
    EXPECT_EQ(mask_stamps(read_file(log_path())), c.text + stamped(ids_text() + " 1: f: p") + "\n");
  }
}

TEST_F(Emission, FailedAssertWithoutFileMakesOnlyTheAndroidLine) {
  Logcat logcat;
  cam_assert_log(CAM_LOG_HAL, false, "check", 1, "no file");
  const std::vector<LogLine> lines = logcat.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Camera[ASSERT]<HAL   > check: 1: no file");
  // The reset left no stream open and the test opens none. A failed assertion does not create the
  // file by itself.
  EXPECT_FALSE(file_exists(log_path()));
}

// Runs in a child process, since the trap would otherwise end the test program. Exit code 3 shows
// that execution went on past the assertion.
OVRA_SCENARIO(assert_trap) {
  // A limit of zero keeps the expected trap from leaving a core file behind.
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // The child has not gone through reset_logging, so this is its first open, the one that makes
  // the property pass and picks up the assert switch from the properties file.
  cam_debug_open();
  // Nothing in the scenario flushes or closes the log after this, so the line has to reach the
  // file without its help.
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_NONE, "f", 1, "%s", "pending");
  cam_assert_log(CAM_LOG_ISP, false, "check", 42, "bad %d", 7);
  return 3;
}

TEST_F(Emission, FailedAssertTrapsWhileTheSwitchIsOn) {
  struct Case {
    const char *name;
    const char *assert_value;
    int signal;
  };
  // Signal 0 stands for a normal exit. The value -2 shows that the switch is on for any non-zero
  // number, negative ones too.
  const std::vector<Case> cases = {{"switch on", "1", SIGTRAP}, {"any non-zero", "-2", SIGTRAP}, {"switch off", "0", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_.file("props.txt"), std::string("persist.vendor.camera.debug.assert=") + c.assert_value +
                                           "\npersist.vendor.camera.debug.logfile=1\n"
                                           "persist.vendor.camera.debug.buffersize=4096\n");
    Logcat logcat;
    const ChildResult r = run_scenario("assert_trap", {{"OVRACAMERA_PROPERTIES", dir_.file("props.txt")}});
    ASSERT_FALSE(r.timed_out);
    if (c.signal != 0) {
      EXPECT_EQ(r.signal, c.signal) << r.output;
    } else {
      EXPECT_TRUE(r.exited) << r.output;
      EXPECT_EQ(r.exit_code, 3);
    }
    const std::string report = "Camera[ASSERT]<ISP   > check: 42: bad 7";
    std::vector<std::string> asserts;
    // Only the child's lines count, and of those only the assertion's. The priority is put in
    // front of the message so that a single comparison checks both, as well as that there is
    // exactly one report.
    for (const LogLine &l : logcat.lines(r.pid))
      if (l.message.find("ASSERT") != std::string::npos) asserts.push_back(std::string(1, l.priority) + l.message);
    EXPECT_EQ(asserts, std::vector<std::string>{"E" + report});
    const std::string file = read_file(dir_.file("cam_dbg_log.txt_" + std::to_string(r.pid)));
    // Whether or not the trap ends the process, nothing is lost: the report,
    // then the line that was pending behind it.
    ASSERT_EQ(file.substr(0, report.size()), report) << file;
    // The search starts behind the report, so a pending line written before it would not be found.
    EXPECT_NE(file.find(" 1: f: pending\n", report.size()), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace ovra::test::debug
