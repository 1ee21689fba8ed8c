// Unit tests of the station bridge's pure pieces, the live timing and the
// settings file.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catchup.h"
#include "codecs.h"
#include "database.h"
#include "days.h"
#include "derived.h"
#include "fields.h"
#include "files.h"
#include "kivamet.h"
#include "live.h"
#include "mqtt.h"
#include "output.h"
#include "quantities.h"
#include "rain.h"
#include "rrdlog.h"
#include "stderr_capture.h"
#include "upload.h"
#include "weatherdb.h"
#include "webweather.h"

namespace {

using Bytes = std::vector<unsigned char>;

const memtype &row(const char *name) {
  const memtype *r = memFind(name);
  EXPECT_NE(r, nullptr) << name;
  static const memtype none = {"", 0, 0, MEM_UNK, DTYPE_UNK, PERM_UNK};
  return r ? *r : none;
}

// ---- Memory map ---------------------------------------------------------

TEST(MemoryMap, RowsInOrderWithTheirPlaces) {
  struct Case {
    int index;
    const char *name;
    uint16_t addr;
    uint8_t len;
    memtype_t type;
    memdtype_t dtype;
    memperm_t perm;
  };
  const Case cases[] = {
      {0, "SPDDTA", 0x05E, 2, MEM_MEM, DTYPE_INT, PERM_R},  // first row
      {5, "BARFLAG", 0x079, 1, MEM_MEM, DTYPE_BARFLAG, PERM_R},
      {19, "BARDTA", 0x100, 4, MEM_MEM, DTYPE_BAR, PERM_R},
      {20, "BARALM", 0x11A, 2, MEM_MEM, DTYPE_BAR, PERM_RW},
      {21, "STNDRD", 0x12C, 4, MEM_MEM, DTYPE_INT, PERM_RW},
      {61, "TIME", 0x1BE, 6, MEM_MEM, DTYPE_LTIME, PERM_RW},
      {68, "DATE", 0x1C8, 3, MEM_MEM, DTYPE_DATE, PERM_RW},
      {70, "MONTH", 0x1CA, 1, MEM_MEM, DTYPE_INT, PERM_RW},
      {75, "ID", 0x04D, 1, MEM_NONE, DTYPE_MODEL, PERM_R},
      {76, "NEWPTR", 0x100, 4, MEM_LNK, DTYPE_INT, PERM_R},  // BARDTA's address, link memory
      {90, "WDIRS", 0x15E, 32, MEM_LNK, DTYPE_HIST, PERM_R},
      {101, "ATIMESTAMP", 0x1A6, 8, MEM_LNK, DTYPE_TSTAMP, PERM_R},
      {102, "ATLOWOUT", 0x1AE, 4, MEM_LNK, DTYPE_FLOAT, PERM_R},  // last row
  };
  for (const Case &c : cases) {
    const memtype &r = mem[c.index];
    EXPECT_STREQ(r.mem_name, c.name) << "row " << c.index;
    EXPECT_EQ(r.mem_addr, c.addr) << c.name;
    EXPECT_EQ(r.mem_len, c.len) << c.name;
    EXPECT_EQ(r.mem_type, c.type) << c.name;
    EXPECT_EQ(r.mem_dtype, c.dtype) << c.name;
    EXPECT_EQ(r.mem_perm, c.perm) << c.name;
  }
}

TEST(MemoryMap, EveryRowFitsItsReadAndWorkingStorage) {
  std::set<std::string> names;
  for (const memtype &r : mem) {
    EXPECT_TRUE(names.insert(r.mem_name).second) << "duplicate " << r.mem_name;
    EXPECT_NE(r.mem_type, MEM_UNK) << r.mem_name;
    // davis_readstation refuses more than 8 nibbles.
    if (r.mem_type == MEM_MEM) {
      EXPECT_LE(r.mem_len, 8) << r.mem_name;
    }
    EXPECT_LE(memByteCount(&r), MEM_BYTES_SIZE) << r.mem_name;
    // xplctl knows the names from the weather library's table, row for row.
    const station_field &f = STATION_FIELDS[&r - mem];
    EXPECT_STREQ(f.name, r.mem_name);
    EXPECT_NE(*f.meaning, '\0') << r.mem_name;
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(MEM_ROWS));
  EXPECT_EQ(STATION_FIELD_COUNT, MEM_ROWS);
}

TEST(MemoryMap, XplctlManPageListsEveryField) {
  std::ifstream page(KIVAMET_SOURCE_DIR "/tools/xplctl/xplctl.1");
  std::string listed, line;
  bool inList = false;
  while (std::getline(page, line)) {
    if (line == ".ft R") inList = false;
    if (inList) {
      for (size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
      listed += line + "\n";
    }
    if (line == ".ft CR") inList = true;
  }
  std::string want;
  for (const station_field &f : STATION_FIELDS) {
    char text[256];
    stationFieldLine(text, sizeof text, &f);
    want += std::string(text) + "\n";
  }
  EXPECT_EQ(listed, want) << "FIELDS in xplctl.1: paste the output of xplctl fields, - as \\-";
}

TEST(MemoryMap, LookupIgnoresAsciiCaseAndTakesTheFirstMatch) {
  struct Case {
    const char *text;
    const char *expect;  // null: no row
  };
  const std::string longName(1000, 'A');
  const Case cases[] = {
      {"BARDTA", "BARDTA"},
      {"bardta", "BARDTA"},
      {"BarDta", "BARDTA"},
      {"time", "TIME"},  // TIME and HOUR share an address; the name decides
      {"hour", "HOUR"},
      {"id", "ID"},
      {"RAINFALL", nullptr},
      {"", nullptr},
      {"BARDTA ", nullptr},         // trailing blank
      {"BARDT", nullptr},           // leading part of a name
      {"BARDTA\xC3\x84", nullptr},  // letters outside ASCII
      {"B\xC1RDTA", nullptr},       // a byte that folds to 'A' in Latin-1 only
      {longName.c_str(), nullptr},
  };
  for (const Case &c : cases) {
    const memtype *r = memFind(c.text);
    // xplctl refuses exactly the names the daemon would not answer.
    const station_field *f = stationFieldFind(c.text);
    if (c.expect == nullptr) {
      EXPECT_EQ(r, nullptr) << "'" << c.text << "'";
      EXPECT_EQ(f, nullptr) << "'" << c.text << "'";
    } else {
      ASSERT_NE(r, nullptr) << c.text;
      EXPECT_STREQ(r->mem_name, c.expect);
      ASSERT_NE(f, nullptr) << c.text;
      EXPECT_STREQ(f->name, c.expect);
    }
  }
  EXPECT_EQ(memFind(nullptr), nullptr);
  EXPECT_EQ(stationFieldFind(nullptr), nullptr);
}

// ---- Encodings ----------------------------------------------------------

TEST(Bcd, ConvertsBothWays) {
  struct Case {
    uint8_t bcd;
    int value;
  };
  const Case cases[] = {{0x00, 0}, {0x09, 9}, {0x10, 10}, {0x59, 59}, {0x99, 99}};
  for (const Case &c : cases) {
    EXPECT_EQ(bcdtoint(c.bcd), c.value) << std::hex << int(c.bcd);
    EXPECT_EQ(inttobcd(static_cast<uint8_t>(c.value)), c.bcd) << c.value;
  }
  EXPECT_EQ(bcdtoint(0x1A), 20);  // a nibble above 9 is used as it stands
  for (int v = 0; v < 100; v++) EXPECT_EQ(bcdtoint(inttobcd(static_cast<uint8_t>(v))), v);
}

TEST(Compass, SectorBoundaries) {
  struct Case {
    int degs;
    int index;
  };
  const Case cases[] = {
      {-5, 0},   {0, 0},    {11, 0},   {12, 1},   {33, 1},   {34, 2},   {56, 2},    {57, 3},
      {78, 3},   {79, 4},   {90, 4},   {101, 4},  {102, 5},  {123, 5},  {124, 6},   {146, 6},
      {147, 7},  {168, 7},  {169, 8},  {191, 8},  {192, 9},  {213, 9},  {214, 10},  {236, 10},
      {237, 11}, {258, 11}, {259, 12}, {281, 12}, {282, 13}, {303, 13}, {304, 14},  {326, 14},
      {327, 15}, {348, 15}, {349, 0},  {355, 0},  {360, 0},  {361, 0},  {32767, 0}, {-32768, 0}};
  for (const Case &c : cases) EXPECT_EQ(degtoind(c.degs), c.index) << c.degs << " degrees";
}

// ---- Text forms ---------------------------------------------------------

TEST(TextForm, EachDataType) {
  struct Case {
    const char *row;
    Bytes bytes;
    const char *text;
  };
  const Case cases[] = {
      {"DEWDTA", {0xD3, 0x02}, "72.30"},   // 723 tenths
      {"DEWDTA", {0xF1, 0xFF}, "-1.50"},   // -15 tenths
      {"DEWDTA", {0x2F, 0xFD}, "-72.10"},  // -721 tenths
      {"STIN", {0x00, 0x80}, "-3276.80"},  // most negative
      {"HM1DTA", {200}, "-56"},            // two nibbles: signed byte
      {"HM1DTA", {45}, "45"},
      {"SPDHI", {0xFF, 0xFF}, "-1"},  // four nibbles: signed 16-bit
      {"YRNDTA", {0x34, 0x12}, "4660"},
      {"HOUR", {0x23}, "35"},  // the BCD byte as a plain number
      {"TIME", {0x23, 0x59, 0x07}, "23:59:07"},
      {"SPDHTIME", {0x09, 0x05}, "09:05"},
      {"DATE", {0x31, 0x0C}, "12/31"},
      {"DATE", {0x01, 0xF3}, "3/1"},  // high nibble of the month byte ignored
      {"BARFLAG", {0x03}, "steady"},
      {"BARFLAG", {0x06}, "rise"},
      {"BARFLAG", {0x04}, "fall"},
      {"BARFLAG", {0x00}, "unknown"},
      {"BARFLAG", {0x08}, "unknown"},
      {"BARFLAG", {0xF2}, "rise"},         // only the low nibble counts
      {"BARDTA", {0xE1, 0x74}, "29.921"},  // 29921 thousandths
      {"BARDTA", {0x18, 0xFC}, "-1.000"},
      {"BARALM", {0x10, 0x00}, "0.016"},  // one byte read, two used
      {"ATIMESTAMP", {0x14, 0x05, 0x31, 0x0C}, "14:05 12/31"},
      {"ATIMESTAMP", {0x00, 0x00, 0x01, 0xA1}, "00:00 1/1"},
      {"WDIRS",
       {0x00, 0x1F, 0xFF, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A},
       "0,1f,ff,10,0,0,0,0,0,0,0,0,0,0,0,a"},
  };
  for (const Case &c : cases) {
    unsigned char bytes[MEM_BYTES_SIZE] = {0};
    memcpy(bytes, c.bytes.data(), c.bytes.size());
    char text[MEM_TEXT_SIZE];
    std::string why;
    ASSERT_TRUE(memText(&row(c.row), bytes, nullptr, text, sizeof text, &why)) << c.row;
    EXPECT_STREQ(text, c.text) << c.row;
  }
}

TEST(TextForm, ModelNameComesFromTheConnection) {
  struct Case {
    int8_t code;
    const char *name;
  };
  const Case cases[] = {
      {0, "wizard3"}, {3, "perception"}, {6, "health"}, {7, "unknown"}, {-1, "unknown"}};
  unsigned char bytes[MEM_BYTES_SIZE] = {0};
  for (const Case &c : cases) {
    davis_device d = {c.code, -1, 0, 0};
    char text[MEM_TEXT_SIZE];
    std::string why;
    ASSERT_TRUE(memText(&row("ID"), bytes, &d, text, sizeof text, &why));
    EXPECT_STREQ(text, c.name) << int(c.code);
  }
}

TEST(TextForm, RowsWithoutTextFormSayWhy) {
  struct Case {
    memtype row;
    const char *message;
  };
  const Case cases[] = {
      {row("MONTH"), "unknown DTYPE_INT size: 1 for MONTH\n"},
      {{"ODD", 0x10, 6, MEM_MEM, DTYPE_INT, PERM_R}, "unknown DTYPE_INT size: 6 for ODD\n"},
      {{"NOTYPE", 0x10, 4, MEM_MEM, DTYPE_UNK, PERM_R}, "Unknown data type 0 for NOTYPE\n"},
      {{"BEYOND", 0x10, 4, MEM_MEM, static_cast<memdtype_t>(11), PERM_R},
       "Unknown data type 11 for BEYOND\n"},
  };
  unsigned char bytes[MEM_BYTES_SIZE] = {0};
  for (const Case &c : cases) {
    char text[MEM_TEXT_SIZE];
    std::string why;
    EXPECT_FALSE(memText(&c.row, bytes, nullptr, text, sizeof text, &why)) << c.row.mem_name;
    EXPECT_EQ(why, c.message);
  }
}

// ---- Station clock -------------------------------------------------------

struct tm localAt(int month, int day, int hour, int minute, int second) {
  struct tm t;
  memset(&t, 0, sizeof t);
  t.tm_year = 126;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(Clock, ComparesHourMinuteMonthAndDay) {
  struct Case {
    const char *what;
    Bytes timeCell, dateCell;
    struct tm local;
    bool inLine;
  };
  const Case cases[] = {
      {"seconds differ only", {0x14, 0x05, 0x59}, {0x07, 0x03}, localAt(3, 7, 14, 5, 2), true},
      {"minute behind", {0x14, 0x04, 0x59}, {0x07, 0x03}, localAt(3, 7, 14, 5, 0), false},
      {"hour differs", {0x13, 0x05, 0x00}, {0x07, 0x03}, localAt(3, 7, 14, 5, 0), false},
      {"day differs", {0x14, 0x05, 0x00}, {0x08, 0x03}, localAt(3, 7, 14, 5, 0), false},
      {"month differs", {0x14, 0x05, 0x00}, {0x07, 0x04}, localAt(3, 7, 14, 5, 0), false},
      {"BCD day 31 December", {0x23, 0x59, 0x00}, {0x31, 0x0C}, localAt(12, 31, 23, 59, 30), true},
      {"month byte with high nibble",
       {0x14, 0x05, 0x00},
       {0x07, 0x13},
       localAt(3, 7, 14, 5, 0),
       false},
  };
  for (const Case &c : cases) {
    const clockFields f = clockDecode(c.timeCell.data(), c.dateCell.data());
    EXPECT_EQ(clockInLine(&f, &c.local) != 0, c.inLine) << c.what;
  }
}

TEST(Clock, DecodesTheCells) {
  const unsigned char t[3] = {0x23, 0x59, 0x07};
  const unsigned char d[2] = {0x31, 0x1C};
  const clockFields f = clockDecode(t, d);
  EXPECT_EQ(f.hour, 23);
  EXPECT_EQ(f.minute, 59);
  EXPECT_EQ(f.second, 7);
  EXPECT_EQ(f.day, 31);
  EXPECT_EQ(f.month, 0x1C);  // not masked: the stray nibble must show
}

TEST(Clock, EncodesBcdTimeAndBinaryMonth) {
  struct Case {
    struct tm local;
    Bytes timeCell, dateCell;
  };
  const Case cases[] = {
      {localAt(3, 7, 14, 5, 0), {0x14, 0x05, 0x00}, {0x07, 0x03}},
      {localAt(12, 31, 23, 59, 59), {0x23, 0x59, 0x59}, {0x31, 0x0C}},
      {localAt(1, 1, 0, 0, 0), {0x00, 0x00, 0x00}, {0x01, 0x01}},
  };
  for (const Case &c : cases) {
    unsigned char t[3], d[2];
    clockEncode(&c.local, t, d);
    EXPECT_EQ(Bytes(t, t + 3), c.timeCell);
    EXPECT_EQ(Bytes(d, d + 2), c.dateCell);
    const clockFields back = clockDecode(t, d);
    EXPECT_TRUE(clockInLine(&back, &c.local));
  }
}

// ---- Database update text -----------------------------------------------

// A sensor image in its wire layout (16-bit fields little-endian).
Bytes image(int itemp, int otemp, int wsp, int wdir, int barom, int ihum, int ohum, int rain) {
  auto lo = [](int v) { return static_cast<unsigned char>(v & 0xFF); };
  auto hi = [](int v) { return static_cast<unsigned char>((v >> 8) & 0xFF); };
  return {lo(itemp), hi(itemp), lo(otemp), hi(otemp), lo(wsp),  lo(wdir), hi(wdir), lo(barom),
          hi(barom), lo(ihum),  lo(ohum),  lo(rain),  hi(rain), 0xAA,     0x55};
}

TEST(UpdateText, SampleWithOffsets) {
  struct Case {
    const char *what;
    Bytes img;
    int16_t dew, chill;
    davis_cal cal;
    const char *text;
  };
  const Case cases[] = {
      {"no offsets",
       image(700, 450, 12, 90, 29921, 45, 80, 1234),
       400,
       420,
       {0, 0, 0, 0, 0},
       "1000:700:450:12:4:29921:45:80:1234:400:420"},
      {"inside offset -5",
       image(700, 450, 12, 90, 29921, 45, 80, 1234),
       400,
       420,
       {0, -5, 0, 0, 0},
       "1000:695:450:12:4:29921:45:80:1234:400:420"},
      {"bar and outside offsets; rain and humidity offsets not applied",
       image(700, -15, 0, 355, 29950, 45, 80, 7),
       -15,
       -120,
       {-30, 0, 10, 99, 99},
       "1000:700:-5:0:0:29920:45:80:7:-15:-120"},
      {"north from 0 degrees",
       image(0, 0, 0, 0, 0, 0, 0, 0),
       0,
       0,
       {0, 0, 0, 0, 0},
       "1000:0:0:0:0:0:0:0:0:0:0"},
      {"sums at full width; the rain total is unsigned 16-bit",
       image(32767, -32768, 255, 200, 32767, 200, 100, -1),
       0,
       0,
       {100, 10, -10, 0, 0},
       "1000:32777:-32778:-1:9:32867:-56:100:65535:0:0"},
  };
  for (const Case &c : cases) {
    const davis_sample raw = sampleFromImage(c.img.data(), c.dew, c.chill);
    const weather_sample s = sampleOf(1000, &raw, &c.cal);
    char text[RRD_UPDATE_SIZE];
    sampleUpdateText(text, sizeof text, &s);
    EXPECT_STREQ(text, c.text) << c.what;
  }
  // The chill source keeps the station's own wind chill once kivamet has
  // worked out its own, and goes unknown with the temperature it needs.
  const davis_sample raw = sampleFromImage(cases[0].img.data(), 400, 420);
  weather_sample s = sampleOf(1000, &raw, &cases[0].cal);
  char text[RRD_UPDATE_SIZE];
  for (const char *want : {"1000:700:450:12:4:29921:45:80:1234:400:420",
                           "1000:700:U:12:4:29921:45:80:1234:U:U"}) {
    sampleDerive(&s, rain_figures{});
    sampleUpdateText(text, sizeof text, &s);
    EXPECT_STREQ(text, want);
    EXPECT_NE(s.value[Q_WIND_CHILL], 420) << "kivamet's wind chill is its own";
    s.known[Q_OUTSIDE_TEMP] = false;
  }
}

TEST(UpdateText, SampleKeepsRawValues) {
  const Bytes img = image(-123, 456, 200, 355, 29921, 45, 80, -2);
  const davis_sample s = sampleFromImage(img.data(), -15, -120);
  EXPECT_EQ(s.itemp, -123);
  EXPECT_EQ(s.otemp, 456);
  EXPECT_EQ(s.wsp, -56);
  EXPECT_EQ(s.wdir, 355);  // degrees, not the compass index
  EXPECT_EQ(s.barom, 29921);
  EXPECT_EQ(s.ihum, 45);
  EXPECT_EQ(s.ohum, 80);
  EXPECT_EQ(s.rain, -2);
  EXPECT_EQ(s.dew, -15);
  EXPECT_EQ(s.chill, -120);
}

// ---- Settings checks ----------------------------------------------------

TEST(DatabasePath, RefusedRatherThanCut) {
  struct Case {
    std::string dir;
    bool fits;
  };
  const std::string fill243(243, 'd');  // + "/weather.rrd" = 255 characters
  const Case cases[] = {
      {"/var/www/html/weather", true}, {"", true}, {fill243, true}, {fill243 + "d", false},
      {std::string(4000, 'x'), false},
  };
  for (const Case &c : cases) {
    char path[256];
    const int r = rrdPath(path, sizeof path, c.dir.c_str());
    EXPECT_EQ(r == 0, c.fits) << c.dir.size() << " characters";
    if (c.fits) {
      EXPECT_EQ(std::string(path), c.dir + "/weather.rrd");
    }
  }
}

// The calibration asks the web only for a location the request can carry.
TEST(Location, OnlyTextThatStandsInAPath) {
  struct Case {
    std::string location;
    bool usable;
  };
  const std::string longest(64, 'K');
  const Case cases[] = {
      {"KSFO", true},
      {"EGLL_2-x.y~", true},
      {longest, true},
      {longest + "K", false},
      {"", false},
      {"K SFO", false},
      {"KSFO\n", false},
      {"\t", false},
      {"a/b", false},
      {"../etc", false},
      {"a?b=1", false},
      {"a#b", false},
      {"K%53FO", false},
      {"a<b", false},
      {"a\"b", false},
      {"\x7f", false},
      {"K\xC3\xB6ln", false},  // UTF-8
      {"\r\nHost: x", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(web_locationfits(c.location.c_str()) != 0, c.usable) << c.location;
  EXPECT_EQ(web_locationfits(nullptr), 0);
}

TEST(Calibration, PlausibleWebPressuresAndWritableOffsets) {
  // Web pressures from 25.000 to 32.500 inches (00.00: a broken document);
  // offsets of at most 1.000 inch either way.
  for (int16_t v : {25000, 32500}) EXPECT_TRUE(barWebPlausible(v)) << v;
  for (int16_t v : {0, 24999, 32510}) EXPECT_FALSE(barWebPlausible(v)) << v;
  for (int16_t v : {0, 1000, -1000}) EXPECT_TRUE(barOffsetWritable(v)) << v;
  for (int16_t v : {1001, -1001}) EXPECT_FALSE(barOffsetWritable(v)) << v;
}

TEST(Settings, LogPeriodFromTheEnvironment) {
  struct Case {
    const char *text;
    int period;
  };
  const Case cases[] = {{nullptr, 60}, {"2", 2},   {"1", 1}, {"60", 60}, {"61", 60},
                        {"0", 60},     {"-5", 60}, {"", 60}, {"5s", 60}, {"99999999999999", 60}};
  for (const Case &c : cases)
    EXPECT_EQ(logPeriodFrom(c.text), c.period) << (c.text ? c.text : "(unset)");
}

TEST(Calibration, OffsetIsStationMinusWebIn16Bits) {
  struct Case {
    int16_t station, web, offset;
  };
  const Case cases[] = {
      {29950, 29920, 30}, {29920, 29950, -30}, {0, 30050, -30050}, {-32768, 1, 32767}};
  for (const Case &c : cases) EXPECT_EQ(barOffset(c.station, c.web), c.offset);
  EXPECT_EQ(barOffset(0, 30), -30);  // how the negated STNDRD offset is formed
}

// ---- Quantities -----------------------------------------------------------

TEST(Quantities, StationValuesInHumanUnits) {
  // Rain -1: 0xFFFF counts.
  const davis_sample s = {700, 320, 10, 355, 29921, 0, 87, -1, -4, 0};
  const davis_cal cal = {-100, -5, 0, 0, 0};
  struct Case {
    const char *key;
    unit_system units;
    int rainPerInch;
    const char *text;
  };
  const Case cases[] = {
      {"inside_temperature", UNITS_US, 0, "69.5"},      // offset applied: 700 - 5
      {"outside_temperature", UNITS_METRIC, 0, "0.0"},  // 32 F, never "-0.0"
      {"dew_point", UNITS_METRIC, 0, "-18.0"},          // below zero on both scales
      {"barometer", UNITS_US, 0, "29.821"},             // cal.bar added
      {"barometer", UNITS_METRIC, 0, "1009.9"},
      {"wind_speed", UNITS_METRIC, 0, "16.1"},
      {"wind_direction", UNITS_METRIC, 0, "355"},  // degrees, not the compass index
      {"outside_humidity", UNITS_US, 0, "87"},
      {"rain_total", UNITS_US, 0, "655.35"},        // unsigned count, 0.01 in default
      {"rain_total", UNITS_METRIC, 200, "8322.9"},  // RNCAL 200: 327.675 in
  };
  weather_sample ws = sampleOf(0, &s, &cal);
  for (const Case &c : cases) {
    const quantity *q = quantityFind(c.key);
    ASSERT_NE(q, nullptr) << c.key;
    char text[32];
    ws.rainCountsPerInch = c.rainPerInch;
    ASSERT_GT(quantityText(text, sizeof text, q, &ws, c.units), 0) << c.key;
    EXPECT_STREQ(text, c.text) << c.key << " " << c.units;
  }
  ws.known[Q_RAIN_TOTAL] = false;  // no text for a value not known
  char text[32];
  EXPECT_LT(quantityText(text, sizeof text, quantityFind("rain_total"), &ws, UNITS_US), 0);
  std::set<std::string> keys, sources;
  for (const quantity &q : QUANTITIES) {
    keys.insert(q.key);
    if (q.ds != nullptr) sources.insert(q.ds);
  }
  EXPECT_EQ(keys.size(), 15u);
  EXPECT_EQ(sources.size(), 10u);  // every data source of weather.rrd, once
}

TEST(Quantities, DewPointAndWindChillInTenthsOfADegree) {
  struct Case {
    const char *what;
    int (*formula)(int, int);
    int tout, humidityOrMph, tenths;
  };
  const Case cases[] = {
      {"dew point, 68 F at 50 %", quantityDewPoint, 680, 50, 487},
      {"dew point of saturated air: the temperature", quantityDewPoint, 680, 100, 680},
      {"dew point, 0 % taken as 1 %", quantityDewPoint, 680, 0, -364},
      {"dew point below freezing", quantityDewPoint, -100, 80, -145},
      {"wind chill, 50.0 F and 10 mph: the formula", quantityWindChill, 500, 10, 460},
      {"wind chill, 5 F and 15 mph", quantityWindChill, 50, 15, -130},
      {"wind chill above 50 F: the temperature", quantityWindChill, 501, 10, 501},
      {"wind chill below 3 mph: the temperature", quantityWindChill, 300, 2, 300},
  };
  for (const Case &c : cases) EXPECT_EQ(c.formula(c.tout, c.humidityOrMph), c.tenths) << c.what;
}

// Published values, each within 0.5 F: the NWS heat index table, the NWS
// wind chill chart, and the Bureau of Meteorology's apparent temperature
// worked from its formula (Ta + 0.33 e - 0.70 ws - 4.00, e from Ta and rh).
TEST(Quantities, DerivedTemperaturesAgainstPublishedValues) {
  struct Case {
    const char *source;
    double f, humidity, mph, want;  // F, %, mph, F
  };
  const Case cases[] = {
      {"heat index", 80, 40, 0, 80},
      {"heat index", 80, 85, 0, 85},
      {"heat index", 84, 90, 0, 98},
      {"heat index", 86, 40, 0, 85},
      {"heat index", 90, 60, 0, 100},
      {"heat index", 90, 100, 0, 132},
      {"heat index", 96, 65, 0, 121},
      {"heat index", 100, 40, 0, 109},
      {"heat index", 104, 55, 0, 137},
      {"heat index", 110, 40, 0, 136},
      // Below 80 F the simple formula: 0.5 (T + 61 + 1.2 (T - 68) + 0.094 RH).
      {"heat index", 70, 50, 0, 69.05},
      {"wind chill", 40, 0, 5, 36},
      {"wind chill", 30, 0, 10, 21},
      {"wind chill", 20, 0, 15, 6},
      {"wind chill", 0, 0, 15, -19},
      {"wind chill", -10, 0, 20, -35},
      {"wind chill", -20, 0, 30, -53},
      {"wind chill", -45, 0, 60, -98},
      {"wind chill", 35, 0, 60, 17},
      // 30 C at 50 % in calm air: 33.0 C; 20 C, 50 %, 9 mph (4.02 m/s):
      // 17.0 C; 5 C, 80 %, 22 mph (9.83 m/s): -3.6 C; 35 C, 30 %, 7 mph
      // (3.13 m/s): 34.4 C.
      {"apparent temperature", 86, 50, 0, 91.36},
      {"apparent temperature", 68, 50, 9, 62.66},
      {"apparent temperature", 41, 80, 22, 25.55},
      {"apparent temperature", 95, 30, 7, 93.84},
  };
  for (const Case &c : cases) {
    const int t = static_cast<int>(std::lround(c.f * 10));
    const int rh = static_cast<int>(c.humidity), mph = static_cast<int>(std::lround(c.mph));
    const std::string source = c.source;
    const int got = source == "heat index"   ? quantityHeatIndex(t, rh)
                    : source == "wind chill" ? quantityWindChill(t, mph)
                                             : quantityApparentTemperature(t, rh, mph);
    EXPECT_NEAR(got / 10.0, c.want, 0.5)
        << c.source << " " << c.f << " F " << c.humidity << " % " << c.mph << " mph";
  }
}

// ---- Archive catch-up --------------------------------------------------------

// A record as the simulator archives it: 29.909 in, 43 % and 65 %, 1 tip,
// 71.7 F and 57.7 F, 5 mph from the south-west (index 10), 01:10 on 8 December.
Bytes record(unsigned char wdir = 0x0A, Bytes stamp = {0x01, 0x10, 0x08, 0x0C},
             unsigned char rainHi = 0x00) {
  Bytes b = {0xD5, 0x74, 0x2B, 0x41, 0x01, rainHi, 0xCD, 0x02, 0x41, 0x02, 0x05,
             wdir, 0x48, 0x02, 0x07, 0,    0,      0,    0,    0x3B, 0x02};
  std::copy(stamp.begin(), stamp.end(), b.begin() + 15);
  return b;
}

TEST(Archive, RecordDecodingAndTimeStampsThatAreNoTime) {
  struct Case {
    const char *what;
    Bytes bytes;
    int result, wdir, rain;
  };
  const Case cases[] = {
      {"direction 15 is north-north-west", record(0x0F), 0, 15, 1},
      {"direction 16 is none", record(0x10), 0, -1, 1},
      {"rain count unsigned", record(0x0A, {0x01, 0x10, 0x08, 0x0C}, 0xFF), 0, 10, 65281},
      {"hour 24", record(0x0A, {0x24, 0x00, 0x08, 0x0C}), -1, 0, 0},
      {"minute nibble above 9", record(0x0A, {0x01, 0x1A, 0x08, 0x0C}), -1, 0, 0},
      {"day 32", record(0x0A, {0x01, 0x10, 0x32, 0x0C}), -1, 0, 0},
      {"month 0", record(0x0A, {0x01, 0x10, 0x08, 0x00}), -1, 0, 0},
  };
  archive_record r;
  for (const Case &c : cases) {
    ASSERT_EQ(archiveDecode(c.bytes.data(), &r), c.result) << c.what;
    EXPECT_TRUE(c.result != 0 || (r.wdir == c.wdir && r.rain == c.rain)) << c.what;
  }
  ASSERT_EQ(archiveDecode(record().data(), &r), 0);
  EXPECT_EQ(std::vector<int>(
                {r.barom, r.hin, r.hout, r.tin, r.tout, r.wsp, r.hour, r.minute, r.day, r.month}),
            std::vector<int>({29909, 43, 65, 717, 577, 5, 1, 10, 8, 12}));
}

using testsupport::localTime;

TEST(Archive, YearIsTheLatestThatDoesNotPutTheRecordInTheFuture) {
  struct Case {
    const char *what;
    int nowYear, month, day, hour, minute;
    int year;  // 0: none
  };
  // "Now" is 1 March, 00:30 local time.
  const Case cases[] = {
      {"now itself", 2026, 3, 1, 0, 30, 2026},
      {"two minutes ahead: a station clock a little fast", 2026, 3, 1, 0, 32, 2026},
      {"three minutes ahead: a year ago", 2026, 3, 1, 0, 33, 2025},
      {"New Year's Eve: last year", 2026, 12, 31, 23, 55, 2025},
      {"29 February: the last leap year", 2026, 2, 29, 12, 0, 2024},
      {"29 February of this leap year", 2028, 2, 29, 12, 0, 2028},
      {"31 April: never", 2026, 4, 31, 12, 0, 0},
  };
  for (const Case &c : cases) {
    archive_record r = {};
    r.month = c.month;
    r.day = c.day;
    r.hour = c.hour;
    r.minute = c.minute;
    const time_t want = c.year ? localTime(c.year, c.month, c.day, c.hour, c.minute) : -1;
    EXPECT_EQ(archiveTime(&r, localTime(c.nowYear, 3, 1, 0, 30)), want) << c.what;
  }
}

TEST(Archive, SamplesOfARecordOneAMinute) {
  archive_record r;
  ASSERT_EQ(archiveDecode(record().data(), &r), 0);
  r.rain = 3;
  const davis_cal cal = {-25, -5, 3, 100, 2};  // rain and humidity offsets are not applied
  struct Case {
    const char *what;
    int wdir, period;
    time_t before, after, until;
    long rainIn;
    const char *samples;  // "time=rain total" of each sample, in order
    long rainOut;
  };
  // The record's period ends at 60000.
  const Case cases[] = {
      {"five minutes after the record before, three tips spread over them", 10, 5, 59700, 0, 60000,
       1000, "59760=1000 59820=1001 59880=1001 59940=1002 60000=1003", 1003},
      {"the last update two minutes in: its tip is in the total already", 10, 5, 0, 59820, 60000,
       1000, "59880=1000 59940=1001 60000=1002", 1002},
      {"after a gap: a sample at the period's start first", 10, 2, 0, 0, 60000, 1000,
       "59880=1000 59940=1001 60000=1003", 1003},
      {"two minutes after the record before: the period was shortened", 10, 5, 59880, 0, 60000,
       1000, "59940=1001 60000=1003", 1003},
      {"no direction, rain total unknown", -1, 1, 59940, 0, 60000, -1, "60000=U", -1},
      {"minutes after the catch-up began are left out", 10, 5, 59700, 0, 59820, 1000,
       "59760=1000 59820=1001", 1003},
      {"the total wraps at 16 bits as the station's does", 10, 2, 59880, 0, 60000, 65534,
       "59940=65535 60000=1", 1},
  };
  for (const Case &c : cases) {
    r.wdir = c.wdir;
    long rain = c.rainIn;
    std::vector<weather_sample> samples;
    std::vector<std::string> texts, want;
    archiveSamples(&r, 60000, c.period, c.before, c.after, c.until, &rain, &cal, &samples);
    for (const weather_sample &ws : samples) {
      char text[RRD_UPDATE_SIZE];
      sampleUpdateText(text, sizeof text, &ws);
      texts.push_back(text);
    }
    // tin and tout with their offsets; dew point and wind chill of 57.7 F, 65 %, 5 mph.
    std::istringstream in(c.samples);
    for (std::string s; in >> s;)
      want.push_back(s.substr(0, s.find('=')) +
                     ":712:580:5:" + (c.wdir < 0 ? "U" : std::to_string(c.wdir)) +
                     ":29884:43:65:" + s.substr(s.find('=') + 1) + ":460:577");
    EXPECT_EQ(texts, want) << c.what;
    EXPECT_EQ(rain, c.rainOut) << c.what;
  }
  // Every compass point of a record is the same point in the database.
  for (int point = 0; point < 16; point++) {
    r.wdir = point;
    long rain = -1;
    std::vector<weather_sample> samples;
    archiveSamples(&r, 60000, 1, 59940, 0, 60000, &rain, &cal, &samples);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(degtoind(samples[0].value[Q_WIND_DIRECTION]), point);
  }
}

// A record's minutes repeat its values: quality control takes the record
// as one reading, so a spike's five minutes do not confirm it, and all five
// share the verdict with what is worked out from them.
TEST(Archive, QualityControlJudgesEachRecordOnce) {
  archive_record r;
  ASSERT_EQ(archiveDecode(record().data(), &r), 0);
  const davis_cal cal = {0, 0, 0, 100, 0};
  ReadingStream stream(qcDefaults());
  struct Step {
    int tout;
    bool taken;
  };
  // A spike, the old level, a real step held once, the new level.
  const Step steps[] = {{577, true}, {900, false}, {580, true}, {700, false}, {705, true}};
  time_t end = 60000;
  for (const Step &st : steps) {
    r.tout = st.tout;
    long rain = 100;
    std::vector<weather_sample> samples;
    std::vector<std::string> lines;
    archiveSamples(&r, end, 5, end - 300, 0, end, &rain, &cal, &samples);
    archiveCheck(&stream, &samples, 0, &lines);
    ASSERT_EQ(samples.size(), 5u);
    for (const weather_sample &s : samples) {
      EXPECT_EQ(s.known[Q_OUTSIDE_TEMP], st.taken) << st.tout;
      EXPECT_EQ(s.known[Q_WIND_CHILL], st.taken) << st.tout;
      EXPECT_TRUE(s.known[Q_INSIDE_TEMP]) << st.tout;
    }
    EXPECT_EQ(lines.size(), st.taken ? 0u : 1u) << st.tout;
    end += 300;
  }
}

// ---- Rain over spans ------------------------------------------------------

// Noon of a fixed day five hours east of UTC, so local days are not UTC's.
time_t noonInKvt() {
  setenv("TZ", "KVT-05:00", 1);
  tzset();
  return 1772348400;  // 12:00 local on 1 March 2026
}

TEST(Rain, SpansOfReadingTotals) {
  const time_t noon = noonInKvt(), midnight = noon - 12 * 3600;
  struct Case {
    const char *what;
    std::vector<std::pair<time_t, long>> readings;  // seconds before noon, total (-1: unknown)
    double hour, day, today, rate;                  // at the last reading; -1: unknown
  };
  // Totals every minute from `from` to noon, one tip at each time in `tips`.
  auto minutes = [](time_t from, std::vector<time_t> tips, long start = 100) {
    std::vector<std::pair<time_t, long>> r;
    for (time_t t = from; t >= 0; t -= 60) {
      for (time_t tip : tips) start += tip == t;
      r.push_back({t, start});
    }
    return r;
  };
  const Case cases[] = {
      {"a tip a minute for ten minutes",
       minutes(600, {540, 480, 420, 360, 300, 240, 180, 120, 60, 0}), 10, 10, 10, 40},
      {"a first reading only sets where counting starts", {{0, 100}}, -1, -1, -1, -1},
      {"a span counts its end, not its start", minutes(3720, {3600, 0}), 1, 2, 2, 4},
      {"the tip at midnight is yesterday's", minutes(12 * 3600 + 120, {12 * 3600, 12 * 3600 - 60}),
       0, 2, 1, 0},
      {"the rate takes the last 15 minutes: two tips, 8 an hour", minutes(1200, {960, 600, 60}), 3,
       3, 3, 8},
      {"a cleared total adds nothing, counting goes on",
       {{180, 500}, {120, 501}, {60, 3}, {0, 4}},
       2,
       2,
       2,
       8},
      {"the 16-bit wrap reads as cleared", {{60, 65535}, {0, 2}}, -1, -1, -1, -1},
      {"a reading after more than the heartbeat adds nothing",
       {{151, 7}, {60, 9}, {0, 10}},
       1,
       1,
       1,
       4},
      {"faster than 5 counts a second adds nothing", {{120, 0}, {60, 301}, {0, 303}}, 2, 2, 2, 8},
      {"an unknown total starts counting afresh",
       {{120, 1}, {90, -1}, {60, 5}, {0, 6}},
       1,
       1,
       1,
       4},
      {"a reading not after the last is ignored", {{60, 1}, {60, 9}, {0, 2}}, 1, 1, 1, 4},
      {"at midnight, today is a known 0", {{12 * 3600 + 60, 5}, {12 * 3600, 6}}, 1, 1, 0, 4},
  };
  for (const Case &c : cases) {
    RainHistory h;
    for (const auto &[before, total] : c.readings) h.addTotal(noon - before, total);
    const rain_figures f = h.at(noon - c.readings.back().first);
    const double want[RAIN_SPAN_COUNT] = {c.hour, c.day, c.today, c.rate};
    for (int i = 0; i < RAIN_SPAN_COUNT; i++) {
      EXPECT_EQ(f.known[i], want[i] >= 0) << c.what << ", span " << i;
      if (f.known[i]) {
        EXPECT_DOUBLE_EQ(f.counts[i], want[i]) << c.what << ", span " << i;
      }
    }
  }
  // Ten minutes of readings know a sixth of the hour, two thirds of the rate's span.
  RainHistory tenMinutes;
  for (time_t t = noon - 600; t <= noon; t += 60) tenMinutes.addTotal(t, 0);
  const rain_figures f = tenMinutes.at(noon);
  EXPECT_DOUBLE_EQ(f.share[RAIN_LAST_HOUR], 1.0 / 6);
  EXPECT_DOUBLE_EQ(f.share[RAIN_RATE], 2.0 / 3);
  EXPECT_EQ(localMidnight(noon), midnight);
  EXPECT_DOUBLE_EQ(rainInches(25, 100), 0.25);
  EXPECT_DOUBLE_EQ(rainInches(25, 0), 0.25);  // RNCAL unset: a 0.01-inch collector
}

// The database's rows give the figures the readings that made them give,
// also for spans that reach into its 5-minute rows.
TEST(Rain, DatabaseRowsGiveTheFiguresOfTheReadings) {
  const time_t noon = noonInKvt(), from = noon - 26 * 3600;
  // A tip every four minutes, and the total cleared at 02:00.
  auto total = [&](time_t t) -> long {
    const long tips = (t - from) / 240;
    return t >= noon - 10 * 3600 ? tips - (noon - 10 * 3600 - from) / 240 : 4000 + tips;
  };
  testsupport::ScratchDir dir("rain");
  const std::string db = dir.file("weather.rrd");
  std::string why;
  ASSERT_TRUE(testsupport::createWeatherDb(db, from - 60, &why)) << why;
  ASSERT_TRUE(testsupport::fillWeatherDb(
      db, from, noon,
      [&](time_t t) {
        davis_sample s = {700, 600, 5, 180, 29861, 40, 60, 0, 450, 600};
        s.rain = static_cast<int16_t>(total(t));
        return s;
      },
      &why))
      << why;
  RainHistory live, read;
  for (time_t t = from; t <= noon; t += 60) live.addTotal(t, total(t));
  ASSERT_TRUE(read.loadDatabase(db, noon - RAIN_HISTORY_SECONDS, noon, &why)) << why;
  for (time_t at : {noon, noon - 1800, noon - 10 * 3600 + 60, noon - 12 * 3600 + 60}) {
    const rain_figures a = live.at(at), b = read.at(at);
    for (int i = 0; i < RAIN_SPAN_COUNT; i++) {
      EXPECT_TRUE(a.known[i] && b.known[i]) << at << ", span " << i;
      EXPECT_NEAR(a.counts[i], b.counts[i], 1e-6) << at << ", span " << i;
      EXPECT_NEAR(a.share[i], b.share[i], 1e-9) << at << ", span " << i;
    }
  }
  EXPECT_FALSE(read.loadDatabase(dir.file("none.rrd"), from, noon, &why));
}

// ---- Broker URL and topic prefixes ---------------------------------------

TEST(Mqtt, BrokerUrlsAndPrefixes) {
  struct Case {
    const char *url;
    int port;
    const char *user, *host;
  };
  const Case cases[] = {
      {"mqtt://broker", 1883, "", "broker"},
      {"mqtts://broker.lan", 8883, "", "broker.lan"},  // TLS default port
      {"mqtt://me@home.lan@broker.lan:1884", 1884, "me@home.lan", "broker.lan"},  // last @
      {"mqtt://[::1]:65535", 65535, "", "::1"},
  };
  for (const Case &c : cases) {
    mqtt_url u;
    ASSERT_EQ(mqttParseUrl(c.url, &u), 0) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.user, c.user) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.tls, strncmp(c.url, "mqtts", 5) == 0) << c.url;
  }
  // A password in the URL would show in ps.
  for (const char *url :
       {"mqtt://u:secret@broker", "mqtt://broker/topic", "mqtt://broker:0", "mqtt://broker:65536",
        "mqtt://broker:", "mqtt://@broker", "mqtt://", "mqtt://[::1", "tcp://broker"}) {
    mqtt_url u;
    EXPECT_EQ(mqttParseUrl(url, &u), -1) << url;
  }
  const std::string longest(MQTT_PREFIX_MAX, 'p');
  for (const std::string &p : {std::string("kivamet"), std::string("home/weather"), longest})
    EXPECT_TRUE(mqttPrefixFits(p.c_str())) << p;
  for (const std::string &p :
       {std::string(""), std::string("a/#"), std::string("a/+/b"), std::string("/a"),
        std::string("a/"), std::string("a//b"), std::string("$SYS"), longest + "p"})
    EXPECT_FALSE(mqttPrefixFits(p.c_str())) << p;
}

TEST(Mqtt, PacketHeadersFromTheFirstBytes) {
  struct Case {
    std::string bytes;
    int complete, type;
    size_t total;
  };
  const Case cases[] = {
      {std::string("\x20", 1), 0, 0, 0},                          // the length not here yet
      {std::string("\xD0\x00", 2), 1, 13, 2},                     // PINGRESP, no body
      {std::string("\x20\x7F", 2), 1, 2, 129},                    // the most one byte holds
      {std::string("\x20\x80", 2), 0, 0, 0},                      // a second length byte to come
      {std::string("\xE0\xFD\x1F", 3), 1, 14, MQTT_PACKET_MAX},   // the largest packet taken
      {std::string("\x30\xFF\xFF\xFF\x7F", 5), 1, 3, 268435460},  // the largest four bytes hold
      {std::string("\x30\xFF\xFF\xFF\xFF\x01", 6), -1, 0, 0},     // a fifth length byte
  };
  for (const Case &c : cases) {
    int type = 0;
    size_t total = 0;
    const auto *b = reinterpret_cast<const unsigned char *>(c.bytes.data());
    ASSERT_EQ(mqttPacketHead(b, c.bytes.size(), &type, &total), c.complete) << c.total;
    if (c.complete != 1) continue;
    EXPECT_EQ(type, c.type) << c.total;
    EXPECT_EQ(total, c.total);
  }
}

// ---- Live reads and the station's state, as the outputs see them -----------

// Notes what reaches it, and live reads, in one line.
std::string heard;
class FakeOutput : public Output {
  void live(const weather_sample &s) override { heard += "live@" + std::to_string(s.time) + " "; }
  void station(station_state state) override {
    heard += state == station_state::ONLINE    ? "online "
             : state == station_state::OFFLINE ? "offline "
                                               : "unknown ";
  }
};

TEST(LiveReads, TimingAndStationStateAsTheOutputsSeeThem) {
  struct Case {
    const char *what;
    int period;
    // S@T good reading at T, F failed read, L connection lost, U open
    // failed, T@T tick at T
    const char *steps;
    const char *heard;
    const char *told = "";  // the lines on standard error, without "kivamet: ", | between
  };
  const Case cases[] = {
      {"a first good reading: online, then the sample", 2, "S@100", "online live@100"},
      {"a tick in the second of the last reading offers it again without a read", 2, "S@100 T@100",
       "online live@100 online live@100"},
      {"a tick in a later second reads first", 2, "S@100 T@101",
       "online live@100 read online live@100"},
      {"before any reading a tick reads and offers the unknown state", 2, "T@50", "read unknown"},
      {"two failed reads are no outage, the third is", 2, "S@100 F F F", "online live@100 offline",
       "station offline: three reads in a row failed"},
      {"offline: ticks neither read nor offer the old sample", 2, "S@100 F F F T@200",
       "online live@100 offline offline", "station offline: three reads in a row failed"},
      {"a good reading brings it back, and failures count afresh", 2, "F F F S@300 F F",
       "offline online live@300",
       "station offline: three reads in a row failed|station back online"},
      {"a lost connection is offline at once and starts the count again", 2, "F F L S@400 F F",
       "offline online live@400", "station offline: connection lost|station back online"},
      {"live reads off: nothing reaches the outputs, the user still hears", 0,
       "S@100 F F F L T@100", "", "station offline: three reads in a row failed"},
      {"an open that fails at every pass is told once", 0, "U U U S@500", "",
       "cannot open the station: tty: why|station back online"},
      {"lost, then the reopen fails: each change once", 2, "S@100 L U U F F F S@200",
       "online live@100 offline online live@200",
       "station offline: connection lost|cannot open the station: tty: why|"
       "station offline: three reads in a row failed|station back online"},
  };
  for (const Case &c : cases) {
    heard.clear();
    liveStart(c.period, [] { heard += "read "; });
    outputsAdd(std::make_unique<FakeOutput>());
    testsupport::StderrCapture told;
    std::istringstream in(c.steps);
    for (std::string step; in >> step;) {
      const time_t at = step.size() > 2 ? std::stol(step.substr(2)) : 0;
      if (step[0] == 'S') liveSample(sampleEmpty(at, 0), at);
      if (step[0] == 'F') liveReadFailed();
      if (step[0] == 'L') liveStationLost(true);
      if (step[0] == 'U') liveStationUnopened("tty: why");
      if (step[0] == 'T') liveTick(at);
    }
    liveStop();
    outputsStop();
    EXPECT_EQ(heard, c.heard + std::string(*c.heard ? " " : "")) << c.what;
    std::string want = *c.told ? "kivamet: " + std::string(c.told) + "\n" : "";
    for (size_t at; (at = want.find('|')) != std::string::npos;) want.replace(at, 1, "\nkivamet: ");
    EXPECT_EQ(told.text(), want) << c.what;
  }
}

// ---- Uploads ------------------------------------------------------------------

TEST(Uploads, CwopReportByteForByte) {
  constexpr time_t AT = 1796812320;  // 2026-12-09 10:32:00 UTC
  struct Case {
    const char *what;
    double latitude, longitude;
    int dir, mph, tenthsF, humidity, barometer;  // below -900: not known
    double rainHour, rainDay, rainToday;         // below 0: not known
    const char *report;
  };
  const Case cases[] = {
      {"north-east, every value", 52.0907, 5.1214, 225, 10, 723, 87, 29921, 0.12, 1.5, 0.5,
       "CW1234>APRS,TCPIP*:@091032z5205.44N/00507.28E_225/010g...t072r012p150P050h87b10132"},
      {"south-west, frost, saturated, north wind, no rain", -33.8688, -151.2093, 0, 3, -52, 100,
       30150, 0, 0, 0,
       "CW1234>APRS,TCPIP*:@091032z3352.13S/15112.56W_360/003g...t-05r000p000P000h00b10210"},
      {"minutes that round up carry into the degrees; -0.4 F is 0", 51.99999, -0.00001, 359, 0,
       -4, 1, 29000, 9.995, -1, -1,
       "CW1234>APRS,TCPIP*:@091032z5200.00N/00000.00W_359/000g...t000r999p...P...h01b09821"},
      {"nothing known", 10, 20, -999, -999, -999, -999, -999, -1, -1, -1,
       "CW1234>APRS,TCPIP*:@091032z1000.00N/02000.00E_.../...g...t...r...p...P...h..b....."},
  };
  for (const Case &c : cases) {
    upload_sample s;
    s.weather = sampleEmpty(AT, 100);
    const std::pair<quantity_field, int> values[] = {{Q_WIND_DIRECTION, c.dir},
                                                     {Q_WIND_SPEED, c.mph},
                                                     {Q_OUTSIDE_TEMP, c.tenthsF},
                                                     {Q_OUTSIDE_HUMIDITY, c.humidity},
                                                     {Q_BAROMETER, c.barometer}};
    for (const auto &[field, v] : values)
      if (v > -900) sampleSet(&s.weather, field, v);
    s.rainHour = c.rainHour;
    s.rainDay = c.rainDay;
    s.rainToday = c.rainToday;
    station_place place;
    place.known = true;
    place.latitude = c.latitude;
    place.longitude = c.longitude;
    EXPECT_EQ(cwopPacket("CW1234", place, s), c.report) << c.what;
  }
}

TEST(Uploads, CwopReportsAtTheMinutesOfTheStationsLastDigit) {
  const time_t HOUR = 1796810400;  // 2026-12-09 10:00:00 UTC
  struct Case {
    const char *station;
    int interval;
    time_t after, slot;  // seconds after the hour
  };
  const Case cases[] = {
      {"CW1234", 600, 0, 4 * 60},            // the first of the hour at minute 4
      {"CW1234", 600, 4 * 60, 14 * 60},      // then every interval
      {"CW1234", 600, 54 * 60, 64 * 60},     // the hour's last, then minute 4 again
      {"CW1234", 600, 55 * 60, 64 * 60},     //
      {"KB1ABC", 600, 0, 10 * 60},           // a letter last: minute 0
      {"EW0003", 420, 59 * 60, 63 * 60},     // 3, 10, ... 59: the next hour starts anew
      {"EW0003", 420, 2 * 60 + 59, 3 * 60},  // a slot is a whole minute
      {"CW1234", 7200, 4 * 60 + 17, 2 * 3600 + 4 * 60},  // above an hour: every other hour
  };
  for (const Case &c : cases)
    EXPECT_EQ(cwopNextSlot(HOUR + c.after, c.station, c.interval) - HOUR, c.slot)
        << c.station << " " << c.interval << " after " << c.after;
}

TEST(Uploads, CatchUpPlanRetryDelayAndStateFile) {
  const time_t T = 1796810400;
  std::vector<time_t> rows;
  for (int m = 0; m < 60; m++)
    if (m < 20 || m > 40) rows.push_back(T + 60 * m);  // kivamet away from minute 20 to 40
  struct Plan {
    time_t due;
    int interval;
    size_t batch;
    std::vector<int> minutes;
  };
  const Plan plans[] = {
      {T + 90, 300, 1, {2}},                       // the first row at or after the due time
      {T + 90, 300, 5, {2, 7, 12, 17, 41}},        // the gap is skipped, spacing starts anew
      {T + 60 * 59, 300, 5, {59}},                 //
      {T + 60 * 60, 300, 5, {}},                   // nothing at or after
      {T, 60, 3, {0, 1, 2}},                       //
  };
  for (const Plan &p : plans) {
    std::vector<int> got;
    for (time_t t : uploadCatchupPlan(rows, p.due, p.interval, p.batch))
      got.push_back(static_cast<int>((t - T) / 60));
    EXPECT_EQ(got, p.minutes) << "due " << p.due - T << " interval " << p.interval;
  }

  std::vector<int> delays;
  for (int failures = 1; failures <= 7; failures++) delays.push_back(uploadRetryDelay(30, failures));
  EXPECT_EQ(delays, (std::vector<int>{30, 60, 120, 240, 480, 600, 600}));
  EXPECT_EQ(uploadRetryDelay(2, 1), 2);
  EXPECT_EQ(uploadRetryDelay(2, 40), 600);

  time_t last = 0;
  ASSERT_TRUE(uploadStateParse(uploadStateText(T), &last));
  EXPECT_EQ(last, T);
  for (const char *bad : {"", "last 0\n", "last 1796810400", "last x\n", "1796810400\n"})
    EXPECT_FALSE(uploadStateParse(bad, &last)) << bad;
}

// ---- The settings file ----------------------------------------------------------

// A table of the kind the uploads declare: a nested name, a secret.
const setting_key UPLOAD_KEYS[] = {
    {"enabled", SETTING_BOOLEAN, "true or false", 0, 0, nullptr, 0},
    {"key", SETTING_TEXT, "the key as a string", 0, 0, nullptr, SETTING_SECRET}};
const settings_table UPLOAD = {"upload.example", UPLOAD_KEYS, 2};

TEST(SettingsFile, GoodFilesAndTheLineEachBadOneGets) {
  settings_tables tables = kivametSettingsTables();
  tables.push_back(&UPLOAD);
  struct Case {
    const char *text;
    const char *result;  // the values read as "table.key=value ...", or the error line
  };
  const Case cases[] = {
      {"", ""},
      {"# all of the daemon's own\n[live]\nseconds = 2\nunits = \"metric\"\n[mqtt]\n"
       "url = \"mqtts://kiva@broker.lan\"\nprefix = \"home/weather\"\nha_prefix = \"ha\"\n"
       "password = \"pw\"\n[station]\nlatitude = -33.9\nlongitude = 151\naltitude = 58.5",
       "live.seconds=2 live.units=metric station.latitude=-33.9 station.longitude=151 "
       "station.altitude=58.5 mqtt.url=mqtts://kiva@broker.lan mqtt.prefix=home/weather "
       "mqtt.ha_prefix=ha mqtt.password=pw"},
      {"live.seconds = 3600  # a dotted key is the same key", "live.seconds=3600"},
      {"[qc]\noutside_temperature = [-40, 130.5]\n[qc.step]\noutside_temperature = 10\n"
       "[upload.example]\nenabled = false\nkey = \"k\"",
       "qc.outside_temperature=[-40,130.5] qc.step.outside_temperature=10 "
       "upload.example.enabled=false upload.example.key=k"},
      {"[live]\nseconds = 1", "kivamet.toml:2: live.seconds takes 2 to 3600 seconds, not 1"},
      {"[live]\nseconds = 2.5",
       "kivamet.toml:2: live.seconds takes 2 to 3600 seconds, not a fraction"},
      {"[live]\nunits = \"si\"", "kivamet.toml:2: live.units takes us or metric, not si"},
      {"[station]\nlatitude = \"52N\"",
       "kivamet.toml:2: station.latitude takes -90 to 90 degrees, not a string"},
      {"[station]\nlongitude = 180.5",
       "kivamet.toml:2: station.longitude takes -180 to 180 degrees, not 180.5"},
      // A URL is never echoed: one with a password in it is what gets refused.
      {"[mqtt]\nurl = \"mqtt://u:pw@broker\"",
       "kivamet.toml:2: mqtt.url takes mqtt://[user@]host[:port] or mqtts://..., without a "
       "password"},
      {"[mqtt]\npassword = 1234",
       "kivamet.toml:2: mqtt.password takes the broker password as a "
       "string, not an integer"},
      {"[qc]\noutside_temperature = [130, -40]",
       "kivamet.toml:2: qc.outside_temperature takes two temperatures from -100 to 200 F, the "
       "lower first, not [130, -40]"},
      {"[qc]\noutside_temperature = [1, 2, 3]",
       "kivamet.toml:2: qc.outside_temperature takes two temperatures from -100 to 200 F, the "
       "lower first, not that array"},
      {"[qc.step]\nbarometer = 0", "kivamet.toml:2: qc.step.barometer takes 0.01 to 5 inHg, not 0"},
      {"[upload.example]\nenabled = \"yes\"",
       "kivamet.toml:2: upload.example.enabled takes true or false, not a string"},
      {"[live]\nsecond = 2", "kivamet.toml:2: unknown key live.second"},
      {"seconds = 2", "kivamet.toml:1: unknown key seconds"},
      {"[live]\nseconds = 2\n[mqt]\nurl = \"x\"", "kivamet.toml:3: unknown table [mqt]"},
      {"[upload.other]", "kivamet.toml:1: unknown table [upload.other]"},
      {"[upload.wunderground]\ninterval = 30",
       "kivamet.toml:2: upload.wunderground.interval takes 60 to 86400 seconds, not 30"},
      {"[upload.cwop]\nserver = \"cwop.aprs.net\"",
       "kivamet.toml:2: upload.cwop.server takes host:port as a string, not cwop.aprs.net"},
      {"[upload.influxdb]\nurl = \"udp://localhost:8089\"",
       "kivamet.toml:2: upload.influxdb.url takes an http:// or https:// URL, not "
       "udp://localhost:8089"},
      {"[[live]]\nseconds = 2", "kivamet.toml:1: [live] is a table, not an array"},
      // Of several faults, the first in the file; keys are not walked in file order.
      {"[live]\nunits = \"si\"\nseconds = 0",
       "kivamet.toml:2: live.units takes us or metric, not si"},
      {"[live]\nseconds = 2\nseconds = 3",
       "kivamet.toml:3: Error while parsing key-value pair: cannot redefine existing integer "
       "'seconds'"},
      {"[live\nseconds = 2",
       "kivamet.toml:1: Error while parsing table header: expected ']', saw '\\n'"},
  };
  for (const Case &c : cases) {
    Settings read;
    std::string why, got;
    if (settingsParse(c.text, "kivamet.toml", tables, &read, &why)) {
      for (const settings_table *t : tables)
        for (size_t i = 0; i < t->count; i++) {
          const setting_value *v = read.find(t->name, t->keys[i].name);
          if (v == nullptr) continue;
          std::ostringstream o;
          o << t->name << "." << t->keys[i].name << "=";
          if (v->type == SETTING_TEXT) o << v->text;
          if (v->type == SETTING_INTEGER || v->type == SETTING_NUMBER) o << v->number;
          if (v->type == SETTING_BOOLEAN) o << (v->boolean ? "true" : "false");
          if (v->type == SETTING_RANGE) o << "[" << v->range[0] << "," << v->range[1] << "]";
          got += (got.empty() ? "" : " ") + o.str();
        }
    } else {
      got = why;
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
  // The example that is installed changes nothing as it stands, and every
  // key it shows is one, with a value that fits.
  std::ifstream f(KIVAMET_SOURCE_DIR "/packaging/kivamet.toml");
  std::string example, uncommented;
  for (std::string line; std::getline(f, line);) {
    example += line + "\n";
    const bool setting = line.size() > 1 && line[0] == '#' && (isalpha(line[1]) || line[1] == '[');
    uncommented += (setting ? line.substr(1) : line) + "\n";
  }
  const settings_tables daemon = kivametSettingsTables();
  Settings read;
  std::string why;
  ASSERT_TRUE(settingsParse(example, "kivamet.toml", daemon, &read, &why)) << why;
  EXPECT_FALSE(read.hasTable("live"));
  ASSERT_TRUE(settingsParse(uncommented, "kivamet.toml", daemon, &read, &why)) << why;
  for (const settings_table *t : daemon)
    for (size_t i = 0; i < t->count; i++)
      EXPECT_NE(read.find(t->name, t->keys[i].name), nullptr) << t->name << "." << t->keys[i].name;
}

}  // namespace
