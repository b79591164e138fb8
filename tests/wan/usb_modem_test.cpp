// The mobile modem's detection: the modem table's lines, and fake
// /sys/bus/usb/devices trees with the ports a modem's drivers make.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lan/store_fixture.h"
#include "network/wan/wan.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "support/check_log.h"

namespace fs = std::filesystem;

namespace {

// One USB device of a fixture: its id files and, per interface number, the
// entries its drivers leave in the interface's folder ("ttyUSB0",
// "tty/ttyACM0", "net/wwan0", or nothing for a storage interface).
struct fake_iface {
  // The last part of the interface's folder name: 4 gives 1-1:1.4. The modem's ports are put in
  // order by this number.
  int number;
  // Paths below the interface's folder; one with a slash makes nested folders, as cdc-acm and
  // network drivers do.
  std::vector<std::string> entries;
};
struct fake_device {
  std::string name, vendor, product;
  std::vector<fake_iface> ifaces;
};

// Creates the missing folders first, as the stream would not open otherwise, and replaces a file
// that is already there.
void write(const fs::path &p, const std::string &text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Builds one device folder with its id files, each ending in a line break as in sysfs, and a
// folder for each interface. The ids are written as given, so a case can use upper case.
void add_device(const fs::path &root, const fake_device &d) {
  const fs::path dev = root / d.name;
  write(dev / "idVendor", d.vendor + "\n");
  write(dev / "idProduct", d.product + "\n");
  for (const fake_iface &i : d.ifaces) {
    const std::string iface = d.name + ":1." + std::to_string(i.number);
    fs::create_directories(dev / iface);
    // sysfs lists each interface beside the devices too.
    fs::create_directories(root / iface);
    // Ports are made as folders: the detection goes by their names, so they need no contents.
    for (const std::string &e : i.entries) fs::create_directories(dev / iface / e);
  }
}

// The columns are the USB id, the control port, the data port, the variant and the mode switch,
// with "-" for none. A port is a position among the modem's own serial ports, counted from 0,
// while hso, qmi and sierradirectip are kinds without such a number. Tests below rely on the order
// and on there being seven entries.
constexpr const char kTable[] =
    "# a table of the tests' own\n"
    "12d1:1001 2 0 - -      # three ports\n"
    "12d1:1446 - - - huawei # its CD-ROM mode\n"
    "19d2:0031 1 2 1 -\n"
    "0af0:6971 hso - - -\n"
    "2c7c:0125 2 qmi - -\n"
    "1199:68a3 3 sierradirectip - -\n"
    "1546:1102 0 1 - -      # cdc-acm\n";

class UsbModem : public StoreTest {
 protected:
  // The base class runs first because root_ is used right after it. The device tree starts empty,
  // and each test adds the devices it needs.
  void SetUp() override {
    StoreTest::SetUp();
    usb_ = root_ + "/usb";
    fs::create_directories(usb_);
    table_ = parse_modem_table(kTable);
  }
  std::string usb_;
  std::vector<usb_modem_entry> table_;
};

fake_iface serial(int n, const char *tty) { return {n, {tty}}; }

TEST_F(UsbModem, TableLinesAreCheckedAndRefusedOnesLogged) {
  ASSERT_EQ(table_.size(), 7u);
  EXPECT_EQ(table_[2].variant, "1");
  EXPECT_TRUE(table_[3].hso);
  EXPECT_EQ(table_[1].modeswitch, "huawei");
  const char *refused[] = {
      "12d1:1001 2 0 -",              // a field missing
      "12d1:1001 2 0 - - extra",      // one too many
      "12d1:100 2 0 - -",             // short id
      "12d1-1001 2 0 - -",            // no colon
      "12D1:1001 2 0 - -",            // the table is lower case
      "12d1:1002 16 0 - -",           // no such port
      "12d1:1002 - 0 - -",            // a modem needs a control port
      "12d1:1002 2 ppp - -",          // unknown data kind
      "12d1:1002 2 0 0 -",            // variant 1-99
      "12d1:1002 2 0 - reboot",       // unknown switch
      "12d1:1002 2 - - eject",        // a CD-ROM mode has no ports
      "12d1:1001 1 0 - -",            // listed before (below kTable)
  };
  // Each bad line follows the whole good table, so a count that stays at seven shows that one
  // refused line costs none of the others. The last line needs the table before it, since it is
  // refused only as a repeat.
  for (const char *line : refused) {
    check_log log;
    std::vector<usb_modem_entry> t = parse_modem_table(std::string(kTable) + line + "\n");
    EXPECT_EQ(t.size(), 7u) << line;
    EXPECT_EQ(check_log::about("usb_modems").size(), 1u) << line;
  }
}

TEST_F(UsbModem, ShippedTableParsesWhole) {
  // The path is taken from this source file's own place, so the test needs the source tree when it
  // runs.
  std::ifstream in(fs::path(__FILE__).parent_path() / "../../data/wan/usb_modems");
  ASSERT_TRUE(in) << "data/wan/usb_modems";
  std::stringstream text;
  text << in.rdbuf();
  check_log log;
  std::vector<usb_modem_entry> t = parse_modem_table(text.str());
  // The first log line is read only when the check fails, so an empty log is no problem here.
  EXPECT_TRUE(check_log::lines().empty()) << check_log::lines().front();
  EXPECT_GE(t.size(), 10u);
}

TEST_F(UsbModem, PortsAreCountedInInterfaceOrder) {
  struct tree_case {
    const char *what;
    std::vector<fake_device> devices;
    std::optional<usb_modem_found> found;
  };
  // The table gives this id control port 2 and data port 0, hence ttyUSB2 and ttyUSB0 in the first
  // case.
  const fake_device e169{"1-1", "12d1", "1001",
                         {serial(0, "ttyUSB0"), serial(1, "ttyUSB1"), serial(2, "ttyUSB2")}};
  // Each case holds a device tree and the result expected from it. In the case with interface 10
  // the ports in order are ttyUSB6, ttyUSB7, ttyUSB8 and ttyUSB9, so positions 1 and 2 are ttyUSB7
  // and ttyUSB8; interface 1 has no port and takes no position. In the last case only two names
  // are accepted, so position 2 does not exist and the modem counts as not found.
  const tree_case cases[] = {
      {"three ports", {e169}, usb_modem_found{"12d1:1001", "/dev/ttyUSB2", "/dev/ttyUSB0", "", ""}},
      {"upper-case id files",
       {{"1-1", "12D1", "1001", {serial(0, "ttyUSB0"), serial(1, "ttyUSB1"), serial(2, "ttyUSB2")}}},
       usb_modem_found{"12d1:1001", "/dev/ttyUSB2", "/dev/ttyUSB0", "", ""}},
      // Another serial adapter took ttyUSB0 and ttyUSB1: the modem's own
      // ports count, not the names.
      {"after another adapter",
       {{"1-1", "0403", "6001", {serial(0, "ttyUSB0")}},
        {"1-2", "12d1", "1001", {serial(0, "ttyUSB1"), serial(1, "ttyUSB2"), serial(2, "ttyUSB3")}}},
       usb_modem_found{"12d1:1001", "/dev/ttyUSB3", "/dev/ttyUSB1", "", ""}},
      // Interface 10 sorts before 2 by name; a storage interface has no port.
      {"interface numbers, not names",
       {{"2-1.4", "19d2", "0031",
         {{10, {"ttyUSB9"}}, serial(0, "ttyUSB6"), {1, {}}, serial(2, "ttyUSB7"), serial(3, "ttyUSB8")}}},
       usb_modem_found{"19d2:0031", "/dev/ttyUSB7", "/dev/ttyUSB8", "1", ""}},
      {"cdc-acm ports one level down",
       {{"1-1", "1546", "1102", {{0, {"tty/ttyACM0"}}, {2, {"tty/ttyACM1"}}}}},
       usb_modem_found{"1546:1102", "/dev/ttyACM0", "/dev/ttyACM1", "", ""}},
      {"hso", {{"1-1", "0af0", "6971", {{0, {"net/hso0"}}, serial(1, "ttyHS0")}}},
       usb_modem_found{"0af0:6971", "hso", "", "", ""}},
      {"QMI", {{"1-1", "2c7c", "0125", {serial(0, "ttyUSB0"), serial(1, "ttyUSB1"), serial(2, "ttyUSB2"),
                                        serial(3, "ttyUSB3"), {4, {"net/wwan0", "usbmisc/cdc-wdm0"}}}}},
       usb_modem_found{"2c7c:0125", "/dev/ttyUSB2", "qmi", "", ""}},
      {"CD-ROM mode", {{"1-1", "12d1", "1446", {{0, {}}}}}, usb_modem_found{"12d1:1446", "", "", "", "huawei"}},
      {"unknown id", {{"1-1", "12d1", "9999", {serial(0, "ttyUSB0")}}}, std::nullopt},
      {"no bus at all", {}, std::nullopt},
      // Names that are no port, or would not be safe in /dev, are skipped.
      {"odd entries",
       {{"1-1", "12d1", "1001",
         {{0, {"ttyUSB0"}}, {1, {"ttyUSB1 x", "ttyUSB", "ttyUSBa", "ttyS1", "ttyUSB1234"}}, serial(2, "ttyUSB2")}}},
       std::nullopt},
  };
  for (const tree_case &c : cases) {
    // The tree is built anew for each case, or a modem from the case before could be found
    // instead.
    fs::remove_all(usb_);
    fs::create_directories(usb_);
    for (const fake_device &d : c.devices) add_device(usb_, d);
    std::optional<usb_modem_found> got = find_usb_modem(usb_, table_);
    // This check must stop the test: once it holds, either both results are empty and the loop
    // goes on, or both can be read below.
    ASSERT_EQ(got.has_value(), c.found.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->usb_id, c.found->usb_id) << c.what;
    EXPECT_EQ(got->control, c.found->control) << c.what;
    EXPECT_EQ(got->data, c.found->data) << c.what;
    EXPECT_EQ(got->variant, c.found->variant) << c.what;
    EXPECT_EQ(got->modeswitch, c.found->modeswitch) << c.what;
  }
}

// The switch: usb_modeswitch is recorded, and "the modem comes back"
// under its modem id with its ports.
std::vector<argv_t> g_runs;
// The fake below is a free function and cannot see the fixture, so SetUp leaves the tree's path
// here.
std::string g_usb;
// Stands in for running a program. Every command is recorded and reported as a success, but only
// product 0x1446 comes back as a modem with ports; another device keeps its CD-ROM mode although
// its switch returned 0.
int fake_modeswitch(const argv_t &argv, const char *, int, pid_t *) {
  g_runs.push_back(argv);
  if (argv[0] == "usb_modeswitch" && argv[4] == "0x1446") {
    fs::remove_all(g_usb + "/1-1");
    add_device(g_usb, {"1-1", "12d1", "1001", {serial(0, "ttyUSB0"), serial(1, "ttyUSB1"), serial(2, "ttyUSB2")}});
  }
  return 0;
}

class UsbModemSettings : public UsbModem {
 protected:
  void SetUp() override {
    UsbModem::SetUp();
    g_runs.clear();
    g_usb = usb_;
    // The hooks belong to the whole process, so TearDown has to clear them. With the sleep
    // replaced, waiting for the modem to return takes no real time.
    platform_hooks().run = fake_modeswitch;
    platform_hooks().sleep_us = [](unsigned) {};
    table_path_ = root_ + "/usb_modems";
    write(table_path_, kTable);
  }
  void TearDown() override {
    platform_hooks().run = nullptr;
    platform_hooks().sleep_us = nullptr;
    UsbModem::TearDown();
  }
  std::string table_path_;
};

TEST_F(UsbModemSettings, FoundModemSetsTheSettings) {
  // The table line is "1 2 1 -": port 1 for control, port 2 for data, variant 1, and no switch, so
  // no program may run.
  add_device(usb_, {"1-1", "19d2", "0031", {serial(0, "ttyUSB0"), serial(1, "ttyUSB1"), serial(2, "ttyUSB2")}});
  EXPECT_EQ(get3GControlDevice_at(usb_, table_path_), 0);
  EXPECT_EQ(nvram_safe_get("3gcontrol"), "/dev/ttyUSB1");
  EXPECT_EQ(nvram_safe_get("3gdata"), "/dev/ttyUSB2");
  EXPECT_EQ(nvram_safe_get("3gnmvariant"), "1");
  EXPECT_TRUE(g_runs.empty());
  // The next modem has no variant: the last one's goes.
  fs::remove_all(usb_ + "/1-1");
  // An hso modem stores the word hso as its control and an empty data port, not the ttyHS0 that
  // the device has.
  add_device(usb_, {"1-1", "0af0", "6971", {serial(0, "ttyHS0")}});
  EXPECT_EQ(get3GControlDevice_at(usb_, table_path_), 0);
  EXPECT_EQ(nvram_safe_get("3gcontrol"), "hso");
  EXPECT_EQ(nvram_safe_get("3gdata"), "");
  EXPECT_FALSE(nvram_exists("3gnmvariant"));
}

TEST_F(UsbModemSettings, CdromModeIsSwitchedAndTheModemUsed) {
  add_device(usb_, {"1-1", "12d1", "1446", {{0, {}}}});
  // One call does it all: it finds the CD-ROM id, runs the switch, looks again and stores the
  // ports of the new id 12d1:1001, 2 for control and 0 for data.
  EXPECT_EQ(get3GControlDevice_at(usb_, table_path_), 0);
  ASSERT_EQ(g_runs.size(), 1u);
  // Vendor and product come from the table's id, each with 0x before it; the huawei switch is -J.
  EXPECT_EQ(g_runs[0], (argv_t{"usb_modeswitch", "-v", "0x12d1", "-p", "0x1446", "-J"}));
  EXPECT_EQ(nvram_safe_get("3gcontrol"), "/dev/ttyUSB2");
  EXPECT_EQ(nvram_safe_get("3gdata"), "/dev/ttyUSB0");
}

// Settings from an earlier modem or from the user must outlive a failed search, so they are filled
// in first and checked after each case.
TEST_F(UsbModemSettings, NothingFoundLeavesTheSettings) {
  nvram_set("3gcontrol", "/dev/ttyUSB5");
  nvram_set("3gnmvariant", "2");
  struct none_case {
    const char *what;
    std::string table;
    fake_device device;
  };
  const none_case cases[] = {
      {"unknown modem", table_path_, {"1-1", "1234", "5678", {serial(0, "ttyUSB0")}}},
      {"no table", root_ + "/missing", {"1-1", "19d2", "0031", {serial(0, "ttyUSB0"), serial(1, "ttyUSB1")}}},
      // The switch runs but the device stays in its CD-ROM mode.
      {"switch without effect", table_path_, {"1-1", "19d2", "2000", {{0, {}}}}},
  };
  // Replaces the table that SetUp wrote with one that also knows a CD-ROM device which the fake
  // does not bring back.
  write(table_path_, std::string(kTable) + "19d2:2000 - - - eject\n");
  for (const none_case &c : cases) {
    fs::remove_all(usb_);
    fs::create_directories(usb_);
    add_device(usb_, c.device);
    EXPECT_EQ(get3GControlDevice_at(usb_, c.table), -1) << c.what;
    EXPECT_EQ(nvram_safe_get("3gcontrol"), "/dev/ttyUSB5") << c.what;
    EXPECT_EQ(nvram_safe_get("3gnmvariant"), "2") << c.what;
  }
  // Only the third case gets as far as a switch, and it is tried once, not again and again. The
  // eject kind ends in -K.
  ASSERT_EQ(g_runs.size(), 1u);
  EXPECT_EQ(g_runs[0].back(), "-K");
}

}  // namespace
