// The screen buffer through the Vio calls: the handle VioGetConfig gives, cell writes with
// and without attributes, wrapping at row ends and clipping at the buffer's end, cursor,
// mode and the codes for positions outside the buffer.
#include <gtest/gtest.h>

#include <string>

#include "portability/console.h"

namespace {

// Checks cell writes on a small buffer of 10 columns by 4 rows, reading the cells back through
// consoleCell instead of a Vio call. The Vio calls answer 436 until VioGetConfig has run, so the
// fixture calls it first, then sets the mode, then blanks the buffer. ScreenBeforeConfig stands
// outside the fixture because it expects that 436, and so must run before anything in the process
// has called VioGetConfig.
class Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    consoleUseTerminal(false);
    VideoConfig config = {};
    ASSERT_EQ(VioGetConfig(0, &config, 0), 0u);
    EXPECT_EQ(uint16_t(config.adapterType), 3);
    VideoMode mode = {};
    mode.columns = 10;
    mode.rows = 4;
    ASSERT_EQ(VioSetMode(&mode, 0), 0u);
    uint8_t blank[2] = {' ', 0x07};
    // 40 is 10 columns times 4 rows, so text and attributes left by an earlier test are
    // overwritten everywhere.
    ASSERT_EQ(VioWrtNCell(blank, 40, 0, 0, 0), 0u);
  }
};

std::string rowText(uint16_t row) {
  std::string text;
  uint16_t cell;
  // consoleCell fails at the first column past the row's end, which ends the loop, so the text is
  // as long as the buffer is wide. The low byte of a cell is its character, the high byte its
  // attribute.
  for (uint16_t c = 0; consoleCell(row, c, &cell); ++c) text += char(cell & 0xFF);
  return text;
}

uint8_t attributeAt(uint16_t row, uint16_t column) {
  uint16_t cell = 0;
  EXPECT_TRUE(consoleCell(row, column, &cell));
  return uint8_t(cell >> 8);
}

TEST(ScreenBeforeConfig, CallsNeedTheOutputHandle) {
  uint16_t row, column;
  VideoMode mode = {};
  EXPECT_EQ(VioGetCurPos(&row, &column, 0), 436u);
  EXPECT_EQ(VioSetCurPos(0, 0, 0), 436u);
  EXPECT_EQ(VioGetMode(&mode, 0), 436u);
  EXPECT_EQ(VioWrtCharStr("x", 1, 0, 0, 0), 436u);
  VideoConfig config = {};
  ASSERT_EQ(VioGetConfig(0, &config, 0), 0u);
  EXPECT_EQ(VioWrtCharStr("x", 1, 0, 0, 0), 0u);
}

TEST_F(Screen, WritesLandInTheirCells) {
  const uint8_t red = 0x4F;
  ASSERT_EQ(VioWrtCharStrAtt("abc", 3, 1, 2, &red, 0), 0u);
  ASSERT_EQ(VioWrtCharStr("XY", 2, 1, 3, 0), 0u);
  // "abc" fills columns 2 to 4 and "XY" then covers 3 and 4, leaving only the a.
  EXPECT_EQ(rowText(1), "  aXY     ");
  EXPECT_EQ(attributeAt(1, 2), red);
  EXPECT_EQ(attributeAt(1, 4), red) << "a text write keeps the attributes";
  EXPECT_EQ(attributeAt(1, 5), 0x07);
  ASSERT_EQ(VioWrtNChar("-", 4, 2, 0, 0), 0u);
  EXPECT_EQ(rowText(2), "----      ");
  const uint8_t cell[2] = {'#', 0x1E};
  ASSERT_EQ(VioWrtNCell(cell, 2, 2, 1, 0), 0u);
  EXPECT_EQ(rowText(2), "-##-      ");
  EXPECT_EQ(attributeAt(2, 1), 0x1E);
  EXPECT_EQ(attributeAt(2, 3), 0x07);
}

TEST_F(Screen, WritesWrapAtRowEndsAndStopAtTheBufferEnd) {
  // Four characters fit from column 6 of row 0; the other ten fill row 1 exactly.
  ASSERT_EQ(VioWrtCharStr("0123456789ABCD", 14, 0, 6, 0), 0u);
  EXPECT_EQ(rowText(0), "      0123");
  EXPECT_EQ(rowText(1), "456789ABCD");
  // From row 3, column 7 only three cells remain. The other 497 repeats are dropped and the call
  // still returns 0.
  ASSERT_EQ(VioWrtNChar("*", 500, 3, 7, 0), 0u);
  EXPECT_EQ(rowText(3), "       ***");
  uint16_t cell;
  EXPECT_FALSE(consoleCell(4, 0, &cell));
}

TEST_F(Screen, PositionsOutsideTheBufferFail) {
  struct Case {
    uint16_t row, column;
    uint32_t rc;
  } cases[] = {{3, 9, 0}, {4, 0, 465}, {0, 10, 465}, {0xFFFF, 0xFFFF, 465}};
  for (const Case& c : cases) {
    EXPECT_EQ(VioWrtCharStr("q", 1, c.row, c.column, 0), c.rc) << c.row << "," << c.column;
    EXPECT_EQ(VioSetCurPos(c.row, c.column, 0), c.rc) << c.row << "," << c.column;
  }
  uint16_t row = 0, column = 0;
  // The cursor is still where the first case put it, so the refused calls did not move it.
  ASSERT_EQ(VioGetCurPos(&row, &column, 0), 0u);
  EXPECT_EQ(row, 3);
  EXPECT_EQ(column, 9);
}

TEST_F(Screen, ModeSetsTheBufferSizeAndKeepsWhatFits) {
  ASSERT_EQ(VioWrtCharStr("keep", 4, 0, 0, 0), 0u);
  ASSERT_EQ(VioSetCurPos(3, 9, 0), 0u);
  VideoMode mode = {};
  mode.columns = 3;
  mode.rows = 2;
  ASSERT_EQ(VioSetMode(&mode, 0), 0u);
  uint16_t rows = 0, columns = 0;
  consoleScreenSize(&rows, &columns);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(columns, 3);
  EXPECT_EQ(rowText(0), "kee");
  uint16_t row, column;
  ASSERT_EQ(VioGetCurPos(&row, &column, 0), 0u);
  // The cursor stood at 3,9 and is pulled back to the last cell of the new 2 by 3 buffer.
  EXPECT_EQ(row, 1);
  EXPECT_EQ(column, 2);
  VideoMode got = {};
  ASSERT_EQ(VioGetMode(&got, 0), 0u);
  // Each text row counts as 16 lines of vertical resolution, so 2 rows give 32.
  EXPECT_EQ(uint16_t(got.verticalResolution), 2 * 16);
  // The first two sizes each have one zero dimension; the third asks for 1.6 billion cells.
  for (VideoMode bad : {VideoMode{12, 0, 0, 0, 5, 0, 0}, VideoMode{12, 0, 0, 5, 0, 0, 0},
                        VideoMode{12, 0, 0, 40000, 40000, 0, 0}})
    EXPECT_EQ(VioSetMode(&bad, 0), 465u);
  consoleScreenSize(&rows, &columns);
  EXPECT_EQ(rows * columns, 6) << "a refused size leaves the buffer";
}

}  // namespace
