// The property pass: the matrix it computes from the module properties, the
// client-name silencing, and the two settings it stores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/debug/debug_test.h"

namespace ovra::test::debug {
namespace {

// Resets the logging state on both sides of every test. The matrix, its backup and the levels a
// pass remembers outlive a single test, so a leftover level would change what the next test
// computes.
class PropertyPass : public ::testing::Test {
 protected:
  void SetUp() override { reset_logging(); }
  void TearDown() override { reset_logging(); }
};

// The properties set before a pass and the matrix it must give; a property left out of the list is
// unset.
struct MatrixCase {
  const char *name;
  std::vector<std::pair<const char *, const char *>> props;
  // One text per module row, one character per level column: "0110001" has columns 1, 2 and 6 set.
  std::vector<std::string> expected;
};

const char *kGlobal = "persist.vendor.camera.global.debug";
const char *kIsp = "persist.vendor.camera.isp.debug";
const char *kMct = "persist.vendor.camera.mct.debug";
// This name breaks the pattern of the others, as it has no .debug ending. The matrix cases tie it
// to row 20 and the next one to row 18.
const char *kCafscan = "persist.vendor.camera.stats.cafscan";
const char *kAis = "persist.vendor.camera.stats.is.debug";

TEST_F(PropertyPass, MatrixFromProperties) {
  // Level L sets columns 1 to L, and column 6 stays set throughout. A row gets level 0 when the
  // global level or its own is 0, otherwise the larger of the two: with global 2 and kMct 4, row 1
  // gets 0111101 and the other rows 0110001. An unset module has level 1, or 2 in rows 3, 6, 7 and
  // 10.
  const std::vector<MatrixCase> cases = {
      // Row 5's built-in warn cell goes; the level-2 modules keep warn.
      {"all unset", {},
       expect_rows("0100001", {{3, "0110001"}, {6, "0110001"}, {7, "0110001"}, {10, "0110001"}})},
      {"global 4", {{kGlobal, "4"}}, expect_rows("0111101")},
      {"global 5", {{kGlobal, "5"}}, expect_rows("0111111")},
      {"global 0: only info stays", {{kGlobal, "0"}}, expect_rows("0000001")},
      {"global 0 beats a module level", {{kGlobal, "0"}, {kIsp, "5"}}, expect_rows("0000001")},
      {"module 0", {{kIsp, "0"}},
       expect_rows("0100001", {{3, "0110001"}, {4, "0000001"}, {6, "0110001"}, {7, "0110001"}, {10, "0110001"}})},
      {"module 0 under a high global level", {{kGlobal, "5"}, {kIsp, "0"}}, expect_rows("0111111", {{4, "0000001"}})},
      {"not a number", {{kGlobal, "3"}, {kIsp, "abc"}}, expect_rows("0111001", {{4, "0000001"}})},
      {"leading digits count", {{kIsp, "3xyz"}},
       expect_rows("0100001", {{3, "0110001"}, {4, "0111001"}, {6, "0110001"}, {7, "0110001"}, {10, "0110001"}})},
      {"-1 becomes 6", {{kIsp, "-1"}},
       expect_rows("0100001", {{3, "0110001"}, {4, "0111111"}, {6, "0110001"}, {7, "0110001"}, {10, "0110001"}})},
      {"6 and 99 become 6", {{kIsp, "6"}, {kMct, "99"}},
       expect_rows("0100001",
                   {{1, "0111111"}, {3, "0110001"}, {4, "0111111"}, {6, "0110001"}, {7, "0110001"}, {10, "0110001"}})},
      {"global level raises every non-zero module", {{kGlobal, "3"}, {kMct, "1"}}, expect_rows("0111001")},
      {"module above global", {{kGlobal, "2"}, {kMct, "4"}}, expect_rows("0110001", {{1, "0111101"}})},
      {"irregular property names", {{kCafscan, "5"}, {kAis, "0"}},
       expect_rows("0100001",
                   {{3, "0110001"}, {6, "0110001"}, {7, "0110001"}, {10, "0110001"}, {18, "0000001"}, {20, "0111111"}})},
      {"atoi skips leading blanks", {{kIsp, " 4"}},
       expect_rows("0100001", {{3, "0110001"}, {4, "0111101"}, {6, "0110001"}, {7, "0110001"}, {10, "0110001"}})},
  };
  for (const MatrixCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Levels survive from one pass to the next, so without this a case would inherit those of the
    // case before it.
    reset_logging();
    for (const auto &[k, v] : c.props) set_prop(k, v);
    cam_set_dbg_log_properties();
    EXPECT_EQ(rows(g_cam_log), c.expected);
    EXPECT_EQ(rows(g_cam_log_bak), c.expected);
  }
}

TEST_F(PropertyPass, LevelIsRememberedWhenThePropertyGoes) {
  set_prop(kIsp, "3");
  cam_set_dbg_log_properties();
  // The second pass finds no property and must keep level 3; falling back to the default level 1
  // would give 0100001.
  clear_prop(kIsp);
  cam_set_dbg_log_properties();
  EXPECT_EQ(row_text(g_cam_log[CAM_LOG_ISP]), "0111001");
  // The global level is remembered the same way, and every later module sees it.
  set_prop(kGlobal, "0");
  cam_set_dbg_log_properties();
  clear_prop(kGlobal);
  cam_set_dbg_log_properties();
  // The remembered global 0 also beats the level 3 still remembered for kIsp.
  EXPECT_EQ(rows(g_cam_log), expect_rows("0000001"));
}

TEST_F(PropertyPass, InfoAndNoneColumnsComeFromTheBackup) {
  // A host may edit the backup: columns 0 and 6 are restored from it and
  // never computed; edits of g_cam_log itself are undone.
  __atomic_store_n(&g_cam_log_bak[CAM_LOG_HAL][CAM_LVL_INFO], 0u, __ATOMIC_RELAXED);
  // Column 0 is clear by default, so a 1 that shows up in g_cam_log must have come from here.
  __atomic_store_n(&g_cam_log_bak[CAM_LOG_JPEG][CAM_LVL_NONE], 1u, __ATOMIC_RELAXED);
  __atomic_store_n(&g_cam_log[CAM_LOG_SHIM][CAM_LVL_INFO], 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&g_cam_log[CAM_LOG_SHIM][CAM_LVL_NONE], 1u, __ATOMIC_RELAXED);
  cam_set_dbg_log_properties();
  // Column 1 is still computed, from the default level 1; only the info cell follows the backup.
  EXPECT_EQ(row_text(g_cam_log[CAM_LOG_HAL]), "0100000");
  EXPECT_EQ(row_text(g_cam_log[CAM_LOG_JPEG]), "1100001");
  EXPECT_EQ(row_text(g_cam_log[CAM_LOG_SHIM]), "0100001");
}

struct ClientCase {
  const char *name;
  const char *client;  // nullptr: unset
  const char *all_switch;  // nullptr: unset
  // An unset client is printed as 0. The last number is 1 for the one matching name, whatever the
  // switch says.
  const char *expected_line;
  // Whether g_cam_log ends up all zero; the backup keeps its values either way.
  bool cleared;
};

TEST_F(PropertyPass, ClientNameSilencing) {
  // The name has to match as a whole: one character more or less makes it another client. For the
  // matching one, switch 1 keeps the matrix, while 2 or no switch clears it.
  const std::vector<ClientCase> cases = {
      {"unset", nullptr, nullptr, "client_name 0 all_log_disable 0", false},
      {"silenced client", "com.vobi.face", nullptr, "client_name com.vobi.face all_log_disable 1", true},
      {"silenced client, switch 1", "com.vobi.face", "1", "client_name com.vobi.face all_log_disable 1", false},
      {"silenced client, switch 2", "com.vobi.face", "2", "client_name com.vobi.face all_log_disable 1", true},
      {"longer name", "com.vobi.face2", nullptr, "client_name com.vobi.face2 all_log_disable 0", false},
      {"shorter name", "com.vobi.fac", nullptr, "client_name com.vobi.fac all_log_disable 0", false},
      {"other client", "com.example.cam", nullptr, "client_name com.example.cam all_log_disable 0", false},
  };
  for (const ClientCase &c : cases) {
    SCOPED_TRACE(c.name);
    reset_logging();
    // Level 2 gives all rows the same text, so one string describes the whole computed matrix.
    set_prop(kGlobal, "2");
    if (c.client) set_prop("camera.clientname", c.client);
    if (c.all_switch) set_prop("persist.vendor.camera.all.debug.switch", c.all_switch);
    Logcat logcat;
    cam_set_dbg_log_properties();
    const std::vector<LogLine> lines = logcat.lines();
    // The line comes out even when the pass clears the error cells. This is an assertion because
    // lines[0] does not exist in an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 'E');
    EXPECT_EQ(lines[0].tag, "ovra-camera");
    EXPECT_EQ(lines[0].message, c.expected_line);
    const std::vector<std::string> computed = expect_rows("0110001");
    EXPECT_EQ(rows(g_cam_log), c.cleared ? expect_rows("0000000") : computed);
    // The next pass takes columns 0 and 6 from the backup, so clearing it too would lose the info
    // column for good.
    EXPECT_EQ(rows(g_cam_log_bak), computed);
  }
}

TEST_F(PropertyPass, SilencingLastsUntilTheNextPass) {
  set_prop("camera.clientname", "com.vobi.face");
  cam_set_dbg_log_properties();
  ASSERT_EQ(rows(g_cam_log), expect_rows("0000000"));
  // Nothing is made while silenced, the library's own messages included.
  Logcat logcat;
  CAM_LOG(CAM_LOG_ISP, CAM_LVL_ERROR, "silenced %d", 1);
  EXPECT_TRUE(logcat.lines().empty());
  set_prop("camera.clientname", "com.example.cam");
  cam_set_dbg_log_properties();
  // The default levels are back, and so is the info column, without any reset in between.
  EXPECT_EQ(rows(g_cam_log),
            expect_rows("0100001", {{3, "0110001"}, {6, "0110001"}, {7, "0110001"}, {10, "0110001"}}));
}

TEST_F(PropertyPass, StoresTheTwoSettings) {
  struct Case {
    const char *kpi;
    const char *malloc_size;
    int32_t kpi_expected;
    int32_t malloc_expected;
  };
  // Values are read the way atoi reads them: "64k" gives 64, "x" gives 0, and negative numbers are
  // stored unchanged.
  const std::vector<Case> cases = {
      {nullptr, nullptr, 0, 0}, {"12", "4096", 12, 4096}, {"-5", "-1", -5, -1}, {"x", "64k", 0, 64},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.kpi ? c.kpi : "unset") + "/" + (c.malloc_size ? c.malloc_size : "unset"));
    // No case expects 77, so the checks hold only if the pass stores both values each time,
    // including 0 for an unset property.
    kpi_debug_level = 77;
    malloc_track_size = 77;
    // The loop does not call reset_logging, so the properties are cleared by hand to keep the
    // cases independent.
    clear_prop("persist.vendor.camera.kpi.debug");
    clear_prop("persist.vendor.camera.malloctrk.size");
    if (c.kpi) set_prop("persist.vendor.camera.kpi.debug", c.kpi);
    if (c.malloc_size) set_prop("persist.vendor.camera.malloctrk.size", c.malloc_size);
    cam_set_dbg_log_properties();
    EXPECT_EQ(kpi_debug_level, c.kpi_expected);
    EXPECT_EQ(malloc_track_size, c.malloc_expected);
  }
}

TEST(Settings, PassThroughToTheProperties) {
  // Room for 91 characters and the terminator.
  char value[92];
  // The filler has no terminator, so the string comparison holds only if the call writes one.
  memset(value, 'x', sizeof value);
  EXPECT_EQ(cam_setting_get("ovra.test.unset.key", value, "fallback"), 8);
  EXPECT_STREQ(value, "fallback");
  EXPECT_EQ(cam_setting_set("ovra.test.key", "v1"), 0);
  memset(value, 'x', sizeof value);
  EXPECT_EQ(cam_setting_get("ovra.test.key", value, "fallback"), 2);
  EXPECT_STREQ(value, "v1");
  // A value too long for the buffer is cut to 91 bytes.
  const std::string long_value(200, 'v');
  cam_setting_set("ovra.test.key", long_value.c_str());
  memset(value, 'x', sizeof value);
  // The result is the length that reached the buffer, 91, and not the 200 of the value passed in.
  EXPECT_EQ(cam_setting_get("ovra.test.key", value, ""), 91);
  EXPECT_EQ(std::string(value), std::string(91, 'v'));
}

}  // namespace
}  // namespace ovra::test::debug
