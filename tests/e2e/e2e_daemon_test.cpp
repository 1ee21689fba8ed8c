// End-to-end: start-up and settings, sensor requests, control commands,
// signals and a misbehaving station, with the real daemon, hub, station
// simulator and weather stub.
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "harness.h"

namespace {

using e2e::milliseconds;
using e2e::seconds;
using e2e::XplMsg;

int readingsAfter(const e2e::XplPeer &peer, size_t from) {
  int n = 0;
  for (size_t i = from; i < peer.messages().size(); i++)
    if (peer.messages()[i].schema == "sensor.basic") n++;
  return n;
}

std::string fileText(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A message of the configured daemon with the schema, after a mark.
bool fromDaemon(e2e::Rig &rig, const std::string &schema, size_t from, milliseconds limit) {
  return rig.peer.waitFor(
             [&](const XplMsg &m) { return m.source == rig.target() && m.schema == schema; }, limit,
             from) != nullptr;
}

// The signal ends the daemon with status 0 after its goodbye heartbeat.
void expectCleanStop(e2e::Rig &rig, int sig) {
  const size_t from = rig.peer.mark();
  ASSERT_TRUE(rig.daemon.proc().signal(sig));
  EXPECT_EQ(rig.daemon.proc().wait(seconds(20)), 0);
  EXPECT_TRUE(fromDaemon(rig, "hbeat.end", from, seconds(5)));
}

const char *const kProbe = "57 52 44 12 4d 0d";  // model code, one nibble at 0x4D

// ---- Start-up, configuration and shutdown ---------------------------------

TEST(Startup, FirstStartUnconfiguredThenConfiguredOverXplThenRestart) {
  e2e::Rig rig;
  ASSERT_TRUE(rig.startNetworkAndStation());
  const e2e::DaemonConfig wanted = rig.config;
  const size_t simFrom = rig.sim.outMark();
  const size_t first = rig.peer.mark();
  ASSERT_TRUE(rig.startDaemon(false));

  const XplMsg *beat = rig.peer.waitFor([](const XplMsg &m) { return m.isFrom("quorvel-davis"); },
                                        seconds(5), first);
  ASSERT_NE(beat, nullptr);
  EXPECT_EQ(beat->schema, "config.app");
  EXPECT_EQ(beat->get("interval"), "1");
  EXPECT_EQ(beat->get("version"), "1.0");
  const std::string unconfigured = beat->source;

  // The six items with their defaults, in declaration order.
  size_t from = rig.peer.mark();
  rig.peer.send("xpl-cmnd", unconfigured, "config.list", {{"command", "request"}});
  const XplMsg *list = rig.peer.waitFor([](const XplMsg &m) { return m.schema == "config.list"; },
                                        seconds(10), from);
  ASSERT_NE(list, nullptr);
  const std::vector<std::pair<std::string, std::string>> items = {
      {"reconf", "newconf"},     {"reconf", "interval"}, {"option", "group[255]"},
      {"option", "filter[255]"}, {"reconf", "type"},     {"option", "device"},
      {"option", "net-address"}, {"option", "net-port"}, {"reconf", "location"},
      {"reconf", "rrddir"}};
  EXPECT_EQ(list->body, items);

  from = rig.peer.mark();
  rig.peer.send("xpl-cmnd", unconfigured, "config.current", {{"command", "request"}});
  const XplMsg *current = rig.peer.waitFor(
      [](const XplMsg &m) { return m.schema == "config.current"; }, seconds(10), from);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->get("rrddir"), "/var/www/html/weather");
  for (const char *empty : {"type", "device", "net-address", "net-port", "location"}) {
    EXPECT_TRUE(current->has(empty)) << empty;
    EXPECT_EQ(current->get(empty), "") << empty;
  }

  // No station yet: nothing was sent to it, and a request (ID included)
  // gets no reply.
  EXPECT_TRUE(rig.sim.rx(simFrom).empty());
  from = rig.peer.mark();
  rig.peer.sensorRequest(unconfigured, "ID");
  EXPECT_TRUE(rig.daemon.waitErr("no station connection: ID not read", seconds(10)));
  ASSERT_TRUE(rig.peer.roundTrip(unconfigured));
  EXPECT_EQ(readingsAfter(rig.peer, from), 0);

  // Configure over xPL, with a new instance name.
  auto body = wanted.items();
  body.insert(body.begin(), {"newconf", wanted.instance});
  from = rig.peer.mark();
  const size_t simBefore = rig.sim.outMark();
  rig.peer.send("xpl-cmnd", unconfigured, "config.response", body);
  EXPECT_TRUE(fromDaemon(rig, "hbeat.app", from, seconds(10)));
  EXPECT_TRUE(rig.sim.waitForRx(kProbe, seconds(10), simBefore));
  EXPECT_EQ(rig.reading("ID"), "wizard3");
  const std::string stored = fileText(rig.daemon.dir() + "/kivamet.xml");
  EXPECT_NE(stored.find("newconf=e2etest\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("net-port=" + wanted.netPort + "\n"), std::string::npos) << stored;

  expectCleanStop(rig, SIGTERM);

  // A restart comes up configured from kivamet.xml and opens the station.
  e2e::Daemon &again = rig.daemon;
  const size_t simRestart = rig.sim.outMark();
  from = rig.peer.mark();
  ASSERT_TRUE(again.start(rig.web.hostPort()));
  beat = rig.peer.waitFor([&](const XplMsg &m) { return m.source == rig.target(); }, seconds(30),
                          from);
  ASSERT_NE(beat, nullptr);
  EXPECT_EQ(beat->schema, "hbeat.app");
  EXPECT_EQ(beat->get("interval"), "5");
  EXPECT_TRUE(rig.sim.waitForRx(kProbe, seconds(5), simRestart));
  EXPECT_EQ(rig.reading("ID"), "wizard3");

  expectCleanStop(rig, SIGINT);
}

TEST(Startup, UnknownOptionOrBadValuePrintsUsageAndExits1) {
  const std::vector<std::vector<std::string>> rows = {
      {"-d", "-d", "-x"},
      {"--live", "1"},     // 2 to 3600 seconds
      {"--live", "3601"},  //
      {"--live", "10s"},
      {"--live"},  // no value
      {"--units", "si"},
      {"--mqtt", "mqtt://kiva:secret@127.0.0.1"},  // the password comes from the environment
      {"--mqtt", "http://127.0.0.1"},
      {"--mqtt-prefix", "weather/#"},
      {"--ha-prefix", ""},
      {"--locked=yes"},       // takes no value
      {"-d", "weather.rrd"},  // no positional arguments
      {"--live", "2", "10"},
      {"-interface", ""},  // names no interface (rather than the default one)
  };
  for (const auto &args : rows) {
    e2e::Daemon daemon;
    ASSERT_TRUE(daemon.start("127.0.0.1:9", args));
    EXPECT_EQ(daemon.proc().wait(seconds(20)), 1) << args[0];
    EXPECT_NE(daemon.proc().err().find("usage: kivamet [-d]\n"), std::string::npos)
        << daemon.proc().err();
  }
}

TEST(Startup, HelpAndVersionOnStandardOutput) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      // Every option, the first line as it always was.
      {"--help", "usage: kivamet [-d]\n       [-interface NAME] [-xpldebug] [--config FILE]"},
      {"--version", "kivamet "},  // and the version
  };
  for (const auto &[option, out] : rows) {
    e2e::Daemon daemon;
    ASSERT_TRUE(daemon.start("127.0.0.1:9", {option}));
    EXPECT_EQ(daemon.proc().wait(seconds(20)), 0) << option;
    EXPECT_EQ(daemon.proc().out().rfind(out, 0), 0u) << daemon.proc().out();
    EXPECT_EQ(daemon.proc().err(), "") << option;
  }
}

// ---- Sensor requests -------------------------------------------------------

class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.startNetworkAndStation());
    // Known values where the simulator's own would do as well, so the
    // expected texts do not depend on its weather.
    ASSERT_TRUE(rig.sim.poke("station", 0x100, {0xE1, 0x74}));           // BARDTA 29921
    ASSERT_TRUE(rig.sim.poke("station", 0x08A, {0x2F, 0xFD}));           // DEWDTA -721
    ASSERT_TRUE(rig.sim.poke("station", 0x078, {0x36}));                 // BARFLAG nibble 0x79 = 3
    ASSERT_TRUE(rig.sim.poke("station", 0x180, {0xC8}));                 // HM1DTA 200
    ASSERT_TRUE(rig.sim.poke("station", 0x11A, {0x10}));                 // BARALM, one byte
    ASSERT_TRUE(rig.sim.poke("link", 0x1A6, {0x14, 0x05, 0x31, 0x0C}));  // ATIMESTAMP
    ASSERT_TRUE(rig.sim.poke("link", 0x15E,
                             {0x00, 0x1F, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                              0x0B, 0x0C, 0x0D, 0x0E, 0xFF}));  // WDIRS
    ASSERT_TRUE(rig.startDaemon());
  }
  e2e::Rig rig;
};

std::string bcdTime(const std::vector<unsigned char> &b, bool seconds) {
  char t[16];
  auto bcd = [](unsigned char c) { return (c >> 4) * 10 + (c & 0x0F); };
  if (seconds)
    snprintf(t, sizeof t, "%02d:%02d:%02d", bcd(b[0]), bcd(b[1]), bcd(b[2]));
  else
    snprintf(t, sizeof t, "%d/%d", b[1] & 0x0F, bcd(b[0]));
  return t;
}

TEST_F(Requests, EveryDataTypeAgainstTheSimulatorsValues) {
  struct Case {
    const char *device;
    const char *current;
  };
  const Case cases[] = {
      {"bardta", "29.921"},  // barometer; the request's letter case comes back
      {"DEWDTA", "-72.10"},  // tenths
      {"BARFLAG", "steady"},
      {"HM1DTA", "-56"},  // signed two-nibble row
      {"ATIMESTAMP", "14:05 12/31"},
      {"WDIRS", "0,1f,2,3,4,5,6,7,8,9,a,b,c,d,e,ff"},  // four link reads
      {"ID", "wizard3"},
      {"BARALM", "0.016"},  // one byte read after BARDTA's two: no stale byte
  };
  for (const Case &c : cases) EXPECT_EQ(rig.reading(c.device), c.current) << c.device;

  // WDIRS's 32 nibbles travel as four link reads, the first 8 nibbles last.
  const size_t simFrom = rig.sim.outMark();
  EXPECT_FALSE(rig.reading("WDIRS").empty());
  const std::vector<std::string> linkReads = {"52 52 44 01 66 07 0d", "52 52 44 01 6e 07 0d",
                                              "52 52 44 01 76 07 0d", "52 52 44 01 5e 07 0d"};
  EXPECT_EQ(rig.sim.rx(simFrom), linkReads);

  // The ticking clock: the answer matches the cell just before or after.
  for (bool isTime : {true, false}) {
    const char *device = isTime ? "TIME" : "DATE";
    const unsigned addr = isTime ? 0x1BE : 0x1C8;
    std::vector<unsigned char> before, after;
    ASSERT_TRUE(rig.sim.peek("station", addr, isTime ? 6 : 4, &before));
    const std::string got = rig.reading(device);
    ASSERT_TRUE(rig.sim.peek("station", addr, isTime ? 6 : 4, &after));
    EXPECT_TRUE(got == bcdTime(before, isTime) || got == bcdTime(after, isTime))
        << device << " " << got;
  }

  // The reply goes to the requester as a status message with two items.
  const size_t from = rig.peer.mark();
  rig.peer.send("xpl-cmnd", rig.target(), "sensor.request",
                {{"request", "CURRENT"}, {"device", "ID"}, {"device", "BARDTA"}});
  const XplMsg *m = rig.peer.waitForReading("ID", seconds(20), from);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->target, rig.peer.source());
  EXPECT_EQ(m->source, rig.target());
  const std::vector<std::pair<std::string, std::string>> body = {{"device", "ID"},
                                                                 {"current", "wizard3"}};
  EXPECT_EQ(m->body, body);
}

TEST_F(Requests, UnanswerableRequestsAndControlCommandsGetNoReply) {
  const std::string longName(1000, 'B');
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> body;
    std::string target;  // empty: the daemon
  };
  const std::vector<Case> cases = {
      {"MONTH has no text form", {{"request", "current"}, {"device", "MONTH"}}, ""},
      {"no such row", {{"request", "current"}, {"device", "RAINFALL"}}, ""},
      {"request other than current", {{"request", "high"}, {"device", "BARDTA"}}, ""},
      {"no request item", {{"device", "BARDTA"}}, ""},
      {"empty device", {{"request", "current"}, {"device", ""}}, ""},
      {"1000-character device", {{"request", "current"}, {"device", longName}}, ""},
      {"letters outside ASCII", {{"request", "current"}, {"device", "BARDT\xC3\x84"}}, ""},
      {"another instance", {{"request", "current"}, {"device", "BARDTA"}}, "quorvel-davis.other"},
  };
  const size_t simFrom = rig.sim.outMark();
  const size_t errFrom = rig.daemon.errMark();
  const size_t from = rig.peer.mark();
  for (const Case &c : cases)
    rig.peer.send("xpl-cmnd", c.target.empty() ? rig.target() : c.target, "sensor.request", c.body);
  // A binary device item is invisible to the request.
  rig.peer.sendRaw("xpl-cmnd\n{\nhop=1\nsource=" + rig.peer.source() + "\ntarget=" + rig.target() +
                   "\n}\nsensor.request\n{\nrequest=current\ndevice!4241524454\n}\n");
  ASSERT_TRUE(rig.peer.roundTrip(rig.target()));
  EXPECT_EQ(readingsAfter(rig.peer, from), 0);
  EXPECT_TRUE(rig.daemon.waitErr("unknown DTYPE_INT size: 1 for MONTH\n", seconds(5), errFrom));
  // Only MONTH reached the station: one read of its one nibble at 0x1CA.
  EXPECT_EQ(rig.sim.rx(simFrom), std::vector<std::string>{"57 52 44 14 ca 0d"});

  // control.basic changes nothing, reads nothing and answers nothing.
  const size_t simControl = rig.sim.outMark();
  const size_t fromControl = rig.peer.mark();
  rig.peer.send("xpl-cmnd", rig.target(), "control.basic",
                {{"device", "HRALM"}, {"type", "variable"}, {"current", "7"}});
  rig.peer.send("xpl-cmnd", rig.target(), "control.basic", {{"type", "variable"}});
  ASSERT_TRUE(rig.peer.roundTrip(rig.target()));
  EXPECT_TRUE(rig.sim.rx(simControl).empty());
  for (size_t i = fromControl; i < rig.peer.messages().size(); i++)
    EXPECT_NE(rig.peer.messages()[i].schema, "control.basic");
  EXPECT_EQ(readingsAfter(rig.peer, fromControl), 0);
  EXPECT_EQ(rig.reading("BARDTA"), "29.921");
}

// ---- Requests sharing station reads --------------------------------------

// An answer carries the device name in the letter case it was asked in, so
// each request of a burst asks in a case of its own.
std::string spelling(const std::string &device, int n) {
  std::string s = device;
  for (size_t i = 0; i < s.size(); i++)
    if (((n >> i) & 1) && s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] + 32);
  return s;
}

// A held request keeps the daemon inside a read while the station is
// silent; a burst sent meanwhile waits in its socket, arrived after that
// read began, until the station answers again.
TEST_F(Requests, WaitingRequestsShareOneReadAValue) {
  const std::string bardta = "57 52 44 44 00 0d", tp2dta = "57 52 44 44 56 0d",
                    hm1dta = "57 52 44 24 80 0d", time = "57 52 44 64 be 0d",
                    hm2dta = "57 52 44 24 98 0d";
  struct Case {
    const char *what;
    const char *held;
    std::vector<const char *> burst;
    std::vector<std::string> reads;  // once the station answers again, held one first
  };
  const Case cases[] = {
      {"fifty for one value: one read",
       "TIME",
       std::vector<const char *>(50, "BARDTA"),
       {time, bardta}},
      {"mixed: one read a value, in the order first asked; ID needs none",
       "TIME",
       {"TP2DTA", "BARDTA", "ID", "TP2DTA", "HM1DTA", "BARDTA", "ID", "HM1DTA", "TP2DTA"},
       {time, tp2dta, bardta, hm1dta}},
      {"come during a read of its value: not answered from it",
       "BARDTA",
       {"BARDTA"},
       {bardta, bardta}},
  };
  const int port = rig.daemonPort();
  ASSERT_NE(port, 0);
  auto request = [&](const std::string &device) {
    return rig.peer.sendRawTo(
        e2e::xplText("xpl-cmnd", rig.peer.source(), rig.target(), "sensor.request",
                     {{"request", "current"}, {"device", device}}),
        port);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const size_t from = rig.peer.mark();
    ASSERT_TRUE(rig.sim.command("silent on"));
    const size_t held = rig.sim.outMark();
    ASSERT_TRUE(request(c.held));
    ASSERT_TRUE(rig.sim.waitForRx(c.reads.front(), seconds(10), held));
    std::map<std::string, int> asked = {{c.held, 1}};
    for (size_t i = 0; i < c.burst.size(); i++) {
      const std::string name = spelling(c.burst[i], static_cast<int>(i) + 1);
      ASSERT_TRUE(request(name));
      asked[name]++;
    }
    const size_t answering = rig.sim.outMark();
    ASSERT_TRUE(rig.sim.command("silent off"));
    for (const auto &a : asked) {
      const XplMsg *m = rig.peer.waitForReading(a.first, seconds(30), from);
      ASSERT_NE(m, nullptr) << a.first;
      if (strcasecmp(a.first.c_str(), "BARDTA") == 0) {
        EXPECT_EQ(m->get("current"), "29.921");
      }
    }
    // A request behind them all is read after them: no answer twice before it.
    ASSERT_FALSE(rig.reading("HM2DTA").empty());
    std::vector<std::string> reads = c.reads;
    reads.push_back(hm2dta);
    EXPECT_EQ(rig.sim.rx(answering), reads);
    for (const auto &a : asked) {
      int answers = 0;
      for (size_t i = from; i < rig.peer.messages().size(); i++)
        answers += rig.peer.messages()[i].get("device") == a.first;
      EXPECT_EQ(answers, a.second) << a.first;
    }
  }
}

// ---- A misbehaving station ----------------------------------------------

TEST_F(Requests, SilentStationHoldsARequestBoundedlyThenAnswersAgain) {
  const size_t simFrom = rig.sim.outMark();
  const size_t errFrom = rig.daemon.errMark();
  const size_t from = rig.peer.mark();
  ASSERT_TRUE(rig.sim.command("silent on"));
  rig.peer.sensorRequest(rig.target(), "BARDTA");
  // Two full station reads of five attempts each, then the request is dropped.
  ASSERT_TRUE(rig.daemon.waitErr("cannot read BARDTA from the station\n", seconds(60), errFrom));
  int attempts = 0;
  for (const std::string &frame : rig.sim.rx(simFrom)) attempts += frame == "57 52 44 44 00 0d";
  EXPECT_EQ(attempts, 10);
  EXPECT_EQ(readingsAfter(rig.peer, from), 0);

  // Still alive and announcing itself.
  const size_t beatFrom = rig.peer.mark();
  rig.peer.send("xpl-cmnd", "*", "hbeat.request", {{"command", "request"}});
  EXPECT_TRUE(fromDaemon(rig, "hbeat.app", beatFrom, seconds(10)));

  ASSERT_TRUE(rig.sim.command("silent off"));
  EXPECT_EQ(rig.reading("BARDTA"), "29.921");
}

TEST(Station, FailingReadsWriteNothingAndRequestsTryTwice) {
  e2e::Rig rig;
  ASSERT_TRUE(rig.startNetworkAndStation());
  // Every reply acknowledged wrongly: nothing the daemon reads arrives.
  ASSERT_TRUE(rig.sim.command("fault ack 100000"));
  const size_t simFrom = rig.sim.outMark();
  ASSERT_TRUE(rig.startDaemon());
  EXPECT_TRUE(rig.daemon.waitErr(
      "station model unknown; calibration and clock check left to the logging pass\n", seconds(5)));

  const size_t requestFrom = rig.sim.outMark();
  const size_t from = rig.peer.mark();
  rig.peer.sensorRequest(rig.target(), "BARDTA");
  ASSERT_TRUE(rig.daemon.waitErr("cannot read BARDTA from the station\n", seconds(30)));
  int attempts = 0;
  for (const std::string &frame : rig.sim.rx(requestFrom)) attempts += frame == "57 52 44 44 00 0d";
  EXPECT_EQ(attempts, 10);
  ASSERT_TRUE(rig.peer.roundTrip(rig.target()));
  EXPECT_EQ(readingsAfter(rig.peer, from), 0);

  // No offset and no clock were written from buffers that were never filled.
  for (const std::string &frame : rig.sim.rx(simFrom))
    EXPECT_NE(frame.compare(0, 8, "57 57 52"), 0) << frame;
  EXPECT_TRUE(rig.sim.writes(simFrom).empty());
  EXPECT_EQ(rig.web.requests().size(), 0u);
}

// ---- Settings -----------------------------------------------------------

// A type in any letter case picks its connection kind, and a configuration
// that leaves the connection's settings empty keeps the earlier ones.
TEST(Settings, TypeInAnyCaseAndEmptyConnectionSettingsKeepTheStation) {
  struct Case {
    const char *what;
    bool tcp;
    const char *type;
    std::function<void(e2e::DaemonConfig &)> leaveEmpty;
  };
  const Case cases[] = {
      {"serial line, mixed case, device left empty", false, "DeViCe",
       [](e2e::DaemonConfig &c) { c.device = ""; }},
      {"TCP, capitals, address and port left empty", true, "NET-ADDRESS",
       [](e2e::DaemonConfig &c) { c.netAddress = c.netPort = ""; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    e2e::Rig rig;
    rig.simOptions.tcp = c.tcp;
    ASSERT_TRUE(rig.startNetworkAndStation());
    rig.config.type = c.type;
    ASSERT_TRUE(rig.startDaemon());
    EXPECT_EQ(rig.reading("ID"), "wizard3");

    e2e::DaemonConfig next = rig.config;
    c.leaveEmpty(next);
    next.location = "KTS2";
    const size_t simFrom = rig.sim.outMark();
    ASSERT_TRUE(rig.reconfigure(next));
    const std::vector<std::string> frames = rig.sim.rx(simFrom);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), kProbe);
    EXPECT_EQ(rig.reading("ID"), "wizard3");
  }
}

}  // namespace
