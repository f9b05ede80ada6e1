// The configuration file read by cam_debug_open: keys, level words, pieces
// of long lines, hostile bytes, the "logfile" key and the assert switch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "tests/debug/debug_test.h"

namespace ovra::test::debug {
namespace {

// Builds the table expected when neither the file nor a property changes a level. Rows 3, 6, 7 and
// 10 start one level higher than the rest. An entry in except replaces a row's default or adds
// one, so {4, "0000001"} changes row 4 alone and leaves the four raised rows as they are.
std::vector<std::string> base_rows(const std::map<int, std::string> &except = {}) {
  std::map<int, std::string> rows = {{3, "0110001"}, {6, "0110001"}, {7, "0110001"}, {10, "0110001"}};
  for (const auto &[r, t] : except) rows[r] = t;
  return expect_rows("0100001", rows);
}

// An empty tag stands for the global key and leaves two spaces in a row in the text. An empty
// level_tag is what a word with no visible level gives, both for "none" and for a word that is not
// recognised.
std::string dbg(const std::string &tag, const std::string &level_tag) {
  return "<  DBG> 195: cam_get_dbg_level: " + tag + " debug log level: " + level_tag;
}
// In the cases below this message is followed by a dbg() message with an empty level tag, because
// a bad word still yields a level.
std::string invalid(const std::string &tag, const std::string &word) {
  return "<ERROR> 192: cam_get_dbg_level: Invalid " + tag + " debug log level " + word;
}
// All bytes of a literal, zero bytes inside included.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  // N counts the literal's terminating zero, so N - 1 drops only that one. Building the string
  // from a pointer alone would stop at the first embedded zero and cut the test input short.
  return std::string(s, N - 1);
}

std::string token(const std::string &key) { return "<ERROR> 588: cam_debug_open: Invalid token " + key; }

// Messages of the configuration file among this process's Android lines.
std::vector<std::string> config_messages(const Logcat &logcat) {
  std::vector<std::string> out;
  for (const std::string &m : logcat.messages()) {
    // The marks are a function name and the line numbers inside the message texts, so a changed
    // line number in the library makes its message vanish from this list. Keep them in step with
    // the texts expected below.
    for (const char *mark : {": cam_get_dbg_level: ", " 588: ", " 527: ", " 529: ", " 465: "}) {
      if (m.find(mark) != std::string::npos) {
        out.push_back(m);
        // Stops at the first mark that fits, so a message is listed once even if it contains
        // several.
        break;
      }
    }
  }
  return out;
}

// Global error and debug cells on, so that the file's messages are made.
void messages_on() {
  __atomic_store_n(&g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_ERROR], 1u, __ATOMIC_RELAXED);
  __atomic_store_n(&g_cam_log[CAM_LOG_GLOBAL][CAM_LVL_DEBUG], 1u, __ATOMIC_RELAXED);
}

// Logging state is process-wide, so it is reset on both sides of a test. TearDown runs before dir_
// is destroyed, which means the reset happens while the directory still exists.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { reset_logging(); }
  void TearDown() override { reset_logging(); }

  // Writes the configuration file, opens logging and returns the file's
  // messages. The log stream stays open.
  std::vector<std::string> open_with(const std::string &config) {
    // The file has to be in place and the message cells switched on before open_log_file, since
    // that call reads the file and reports on it. The Logcat is also created first, because it
    // holds only lines logged after its construction.
    write_file(dir_.file("camera_dbg.txt"), config);
    messages_on();
    Logcat logcat;
    open_log_file(0);
    return config_messages(logcat);
  }
  ScopedDataDir dir_;
};

// One configuration text with the properties set beside it, the level table expected afterwards
// and the messages expected in order. In a row string the second to sixth digits switch on in the
// order error, warn, high, debug, low. The last digit is 1 in every expected row, which is why
// "low" and "info" both give 0111111.
struct ConfigCase {
  const char *name;
  std::string config;
  std::vector<std::pair<const char *, const char *>> props;
  std::vector<std::string> rows;
  std::vector<std::string> messages;
};

// Property values are numbers, where the file uses words: "2" gives 0110001, the same row as
// "warn", and "3" gives 0111001, the same as "high".
const char *kGlobalProp = "persist.vendor.camera.global.debug";
const char *kIspProp = "persist.vendor.camera.isp.debug";

TEST_F(ConfigFile, KeysWordsAndHostileLines) {
  const std::string isp = "<ISP   >";
  // The long-line cases follow from 255-character reads. After 250 spaces the first read ends with
  // "cam_d", a key without value that is silently skipped, and the next starts with "bglevel =
  // debug", hence the unknown token "bglevel". Of 300 k's, 255 go in the first read and 45 remain
  // as the key before " = 1". "isp_dbglevel = low" has 18 characters, so 255 - 18 spaces fill one
  // read exactly, and the newline left over counts as a blank line.
  const std::vector<ConfigCase> cases = {
      {"global level from the file", "cam_dbglevel = debug\n", {}, expect_rows("0111101"), {dbg("", "<  DBG>")}},
      {"a set property wins over the file", "cam_dbglevel = debug\n", {{kGlobalProp, "2"}}, expect_rows("0110001"),
       {dbg("", "<  DBG>")}},
      {"comments and keys without value", "; mct_dbglevel = low\nmct_dbglevel\n;c=with=equals\n", {}, base_rows(), {}},
      {"a word that is not a level", "hal_dbglevel verbose\n", {}, base_rows({{8, "0000001"}}),
       {invalid("<HAL   >", "verbose"), dbg("<HAL   >", "")}},
      {"a bad global word turns everything off", "cam_dbglevel = loud\n", {}, expect_rows("0000001"),
       {invalid("", "loud"), dbg("", "")}},
      {"stats sub-modules have no key", "stats_af_dbglevel = low\n", {}, base_rows(), {token("stats_af_dbglevel")}},
      {"unknown key", "verbose = 1\n", {}, base_rows(), {token("verbose")}},
      {"level word none", "isp_dbglevel = none\n", {}, base_rows({{4, "0000001"}}), {dbg(isp, "")}},
      {"level word error", "isp_dbglevel = error\n", {}, base_rows({{4, "0100001"}}), {dbg(isp, "<ERROR>")}},
      {"level word warn", "isp_dbglevel = warn\n", {}, base_rows({{4, "0110001"}}), {dbg(isp, "< WARN>")}},
      {"level word high", "isp_dbglevel = high\n", {}, base_rows({{4, "0111001"}}), {dbg(isp, "< HIGH>")}},
      {"level word debug", "isp_dbglevel = debug\n", {}, base_rows({{4, "0111101"}}), {dbg(isp, "<  DBG>")}},
      {"level word low", "isp_dbglevel = low\n", {}, base_rows({{4, "0111111"}}), {dbg(isp, "<  LOW>")}},
      {"level word info", "isp_dbglevel = info\n", {}, base_rows({{4, "0111111"}}), {dbg(isp, "< INFO>")}},
      {"level words are case sensitive", "isp_dbglevel = DEBUG\n", {}, base_rows({{4, "0000001"}}),
       {invalid(isp, "DEBUG"), dbg(isp, "")}},
      {"keys are case sensitive", "ISP_DBGLEVEL = low\n", {}, base_rows(), {token("ISP_DBGLEVEL")}},
      {"a word with a tail", "isp_dbglevel = debugx\n", {}, base_rows({{4, "0000001"}}),
       {invalid(isp, "debugx"), dbg(isp, "")}},
      {"all five separators, extra tokens", "\tisp_dbglevel\t=\t=low extra tokens\r\n", {},
       base_rows({{4, "0111111"}}), {dbg(isp, "<  LOW>")}},
      {"last line wins", "isp_dbglevel = low\nisp_dbglevel = error\n", {}, base_rows({{4, "0100001"}}),
       {dbg(isp, "<  LOW>"), dbg(isp, "<ERROR>")}},
      {"module property wins", "isp_dbglevel = low\n", {{kIspProp, "3"}}, base_rows({{4, "0111001"}}),
       {dbg(isp, "<  LOW>")}},
      {"stats key leaves the sub-modules", "stats_dbglevel = low\n", {}, base_rows({{11, "0111111"}}),
       {dbg("<STATS >", "<  LOW>")}},
      {"every module key",
       "mct_dbglevel = high\nsensor_dbglevel = high\niface_dbglevel = high\nisp_dbglevel = high\n"
       "stats_dbglevel = high\npproc_dbglevel = high\nimglib_dbglevel = high\ncpp_dbglevel = high\n"
       "hal_dbglevel = high\njpeg_dbglevel = high\nc2d_dbglevel = high\nshim_dbglevel = high\n",
       {},
       expect_rows("0111001", {{0, "0100001"}, {12, "0100001"}, {13, "0100001"}, {14, "0100001"}, {15, "0100001"},
                               {16, "0100001"}, {17, "0100001"}, {18, "0100001"}, {19, "0100001"}, {20, "0100001"}}),
       {dbg("<MCT   >", "< HIGH>"), dbg("<SENSOR>", "< HIGH>"), dbg("<IFACE >", "< HIGH>"), dbg(isp, "< HIGH>"),
        dbg("<STATS >", "< HIGH>"), dbg("<PPROC >", "< HIGH>"), dbg("<IMGLIB>", "< HIGH>"),
        dbg("<CPP   >", "< HIGH>"), dbg("<HAL   >", "< HIGH>"), dbg("<JPEG  >", "< HIGH>"),
        dbg("<C2D   >", "< HIGH>"), dbg("<SHIM  >", "< HIGH>")}},
      // 255 characters per read: the rest of a line is a line of its own.
      {"a long line is read in pieces", std::string(250, ' ') + "cam_dbglevel = debug\n", {}, base_rows(),
       {token("bglevel")}},
      {"an over-long key", std::string(300, 'k') + " = 1\nisp_dbglevel = low\n", {}, base_rows({{4, "0111111"}}),
       {token(std::string(45, 'k')), dbg(isp, "<  LOW>")}},
      {"a line of exactly 255 characters is one piece",
       "isp_dbglevel = low" + std::string(255 - 18, ' ') + "\nmct_dbglevel = warn\n", {},
       base_rows({{1, "0110001"}, {4, "0111111"}}), {dbg(isp, "<  LOW>"), dbg("<MCT   >", "< WARN>")}},
      {"binary bytes", "\x01\x02\xff = \xfe\n", {}, base_rows(), {token("\x01\x02\xff")}},
      {"a zero byte ends what the line holds", bytes("cam_dbglevel\0 = debug\nisp_dbglevel = low\n"), {},
       base_rows({{4, "0111111"}}), {dbg(isp, "<  LOW>")}},
      {"no newline at the end", "isp_dbglevel = high", {}, base_rows({{4, "0111001"}}), {dbg(isp, "< HIGH>")}},
      {"empty file", "", {}, base_rows(), {}},
      {"lines without key or value", "isp_dbglevel =\n= low\n=\n \n\n\r\n", {}, base_rows(), {}},
  };
  for (const ConfigCase &c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole loop, so each case needs its own reset, and it must precede
    // set_prop. Without it the global property of the second case would still raise the rows of
    // the third.
    reset_logging();
    for (const auto &[k, v] : c.props) set_prop(k, v);
    // A property that wins over the file changes only the rows: the message for the file's word is
    // still expected.
    EXPECT_EQ(open_with(c.config), c.messages);
    EXPECT_EQ(rows(g_cam_log), c.rows);
    // open_with leaves the stream open, so it is closed here before the next case opens its own.
    cam_debug_close();
  }
}

// No configuration file is written, yet the global property still has to reach every row: "3"
// gives 0111001 throughout, including the rows that otherwise start higher.
TEST_F(ConfigFile, MissingFileOnlyRunsTheFinalPass) {
  set_prop(kGlobalProp, "3");
  Logcat logcat;
  open_log_file(0);
  EXPECT_EQ(rows(g_cam_log), expect_rows("0111001"));
  EXPECT_EQ(config_messages(logcat), std::vector<std::string>{});
  cam_debug_close();
}

TEST_F(ConfigFile, LogfileKeyOpensWhenThePerProcessFileCannot) {
  // A directory where the per-process file should be: that open fails.
  const std::string blocked = dir_.file(process_log_name());
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  const std::string named = dir_.file("named.txt");
  // The failed per-process open is reported first, then the first logfile key opens its file. The
  // second key finds a stream already open, so it gives no message and second.txt is never
  // created.
  EXPECT_EQ(open_with("logfile = " + named + "\nlogfile = " + dir_.file("second.txt") + "\n"),
            (std::vector<std::string>{"<ERROR> 465: cam_debug_open: Failed to create debug log file " + blocked,
                                      "<  DBG> 529: cam_debug_open: Debug log file " + named + " open"}));
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_NONE, "f", 1, "%s", "to the named file");
  cam_debug_close();
  const std::string text = read_file(named);
  EXPECT_NE(text.find(" 1: f: to the named file"), std::string::npos) << text;
  EXPECT_FALSE(file_exists(dir_.file("second.txt")));
}

TEST_F(ConfigFile, LogfileKeyThatCannotBeOpened) {
  ASSERT_EQ(mkdir(dir_.file(process_log_name()).c_str(), 0755), 0);
  // The parent directories do not exist and opening a file does not create them, so this open
  // fails as well.
  const std::string missing = dir_.file("no/such/dir/x.txt");
  const std::vector<std::string> messages = open_with("logfile = " + missing + "\n");
  // Stops the test here if the count is wrong, since messages[1] would otherwise read past the
  // end. The first message is the failed per-process open.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "<ERROR> 527: cam_debug_open: Failed to create debug log file " + missing);
  // No stream: the next line reaches only the Android log.
  Logcat logcat;
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_ERROR, "f", 1, "only android");
  EXPECT_EQ(logcat.messages(), std::vector<std::string>{"<ERROR> 1: f: only android"});
  cam_debug_close();
}

TEST_F(ConfigFile, LogfileKeyIgnoredWhileAStreamIsOpen) {
  const std::string named = dir_.file("named.txt");
  // The empty list shows that the ignored key is passed over silently, neither opened nor reported
  // as an invalid token.
  EXPECT_EQ(open_with("logfile = " + named + "\n"), std::vector<std::string>{});
  cam_debug_log(CAM_LOG_GLOBAL, CAM_LVL_NONE, "f", 1, "%s", "per-process");
  cam_debug_close();
  EXPECT_FALSE(file_exists(named));
  EXPECT_NE(read_file(dir_.file(process_log_name())).find(" 1: f: per-process"), std::string::npos);
}

// Runs in a child process, because a configured assert ends it with SIGTRAP. Exit code 3 is
// reached only if cam_assert_log returns, which tells an assert that is off from other ways of
// ending.
OVRA_SCENARIO(config_assert) {
  struct rlimit no_core = {0, 0};
  // A trap would otherwise be able to leave a core file behind for each case that expects one.
  setrlimit(RLIMIT_CORE, &no_core);
  cam_debug_open();
  cam_assert_log(CAM_LOG_GLOBAL, false, "check", 1, "configured");
  return 3;
}

TEST_F(ConfigFile, AssertKeyReplacesTheProperty) {
  struct Case {
    const char *name;
    const char *property;
    const char *config;
    bool traps;
  };
  // A key with a value decides against the property in both directions, and "yes" reads as 0 and
  // so switches the assert off. Without a key, or with a key that has no value, the property's 1
  // stands.
  const std::vector<Case> cases = {
      {"file switches it on", "0", "cam_assert = 1\n", true},
      {"file switches it off", "1", "cam_assert = 0\n", false},
      {"not a number is 0", "1", "cam_assert = yes\n", false},
      {"property alone", "1", "", true},
      {"a key without value leaves the property", "1", "cam_assert\n", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are rewritten before each child starts, since the child reads them as it opens
    // logging. The empty config matters too: it replaces the key left by the case before.
    write_file(dir_.file("camera_dbg.txt"), c.config);
    write_file(dir_.file("props.txt"), std::string("persist.vendor.camera.debug.logfile=1\n"
                                                   "persist.vendor.camera.debug.assert=") +
                                           c.property + "\n");
    const ChildResult r = run_scenario("config_assert", {{"OVRACAMERA_PROPERTIES", dir_.file("props.txt")}});
    // A child that hung has neither trapped nor returned, so its result says nothing about the
    // switch.
    ASSERT_FALSE(r.timed_out);
    if (c.traps) {
      EXPECT_EQ(r.signal, SIGTRAP) << r.output;
    } else {
      EXPECT_TRUE(r.exited && r.exit_code == 3) << r.output;
    }
  }
}

}  // namespace
}  // namespace ovra::test::debug
