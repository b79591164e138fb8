// The address tools against an independent computation (Python's ipaddress
// module), and their error paths and exit statuses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "network/lan/lan.h"

namespace {

// Runs the main routines of ipfmt, getmask and getipmask inside the test process and checks their
// exit status, standard output and error text. call() builds the argument vector and returns all
// three in this struct. For valid input the expected values come from Python through
// python_answers(), which gives one answer line per input line in the same order. Error and usage
// cases compare against fixed texts, and the last test calls the conversion functions directly.
struct result {
  int status;
  std::string out;
  std::string err;
};

// Runs a main routine with argv {"name", args...}, catching its output.
result call(int (*main_fn)(int, char **), std::vector<std::string> args) {
  // The pointers lead into the strings of args, which is this function's own copy and lives until
  // the routine returns. The closing null pointer is not counted in argc, as for a real main.
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = main_fn(static_cast<int>(args.size()), argv.data());
  fflush(stdout);
  result r{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return r;
}

// Address/mask or address/prefix cases, each answered by Python as
// "broadcast network cidr netmask".
const std::vector<std::string> cidr_cases = {
    "192.168.1.77/24", "10.1.2.3/8",     "172.16.5.4/12", "0.0.0.0/0",     "1.2.3.4/0",
    "255.255.255.255/32", "192.168.1.1/32", "192.168.1.6/31", "100.64.0.1/10", "8.8.8.8/29",
    "192.168.100.254/23", "203.0.113.200/27"};
// These pairs reach ipfmt as two separate arguments, while the cases above are a single one.
const std::vector<std::pair<std::string, std::string>> mask_cases = {
    {"192.168.1.77", "255.255.255.0"}, {"10.20.30.40", "255.0.0.0"},
    {"172.31.255.1", "255.255.240.0"}, {"1.1.1.1", "0.0.0.0"},
    {"9.9.9.9", "255.255.255.255"},    {"192.0.2.130", "255.255.255.128"},
    {"198.51.100.7", "255.255.255.252"}};

// Returns an empty list if Python or its ipaddress module can't be used or no directory can be
// made, so callers must check for that before using an index.
std::vector<std::string> python_answers(const std::vector<std::string> &lines) {
  if (system("python3 -c 'import ipaddress' >/dev/null 2>&1") != 0) return {};
  // mkdtemp writes the chosen name over the XXXXXX in this string's own buffer, so afterwards dir
  // holds the real path.
  std::string dir = (std::filesystem::temp_directory_path() / "ipfmt-XXXXXX").string();
  if (!mkdtemp(dir.data())) return {};
  std::string in = dir + "/in";
  {
    // The stream lives in its own block so that it is flushed and closed before Python opens the
    // file.
    std::ofstream f(in);
    for (const std::string &l : lines) f << l << "\n";
  }
  // The shell sees the script inside single quotes, so the script itself may use only double
  // quotes. The path after the closing quote becomes sys.argv[1].
  std::string cmd =
      "python3 -c '\n"
      "import ipaddress, sys\n"
      "for line in open(sys.argv[1]):\n"
      "    words = line.split()\n"
      "    i = ipaddress.IPv4Interface(words[0] if len(words) == 1 else words[0] + \"/\" + words[1])\n"
      "    n = i.network\n"
      "    print(n.broadcast_address, n.network_address, \"%s/%d\" % (i.ip, n.prefixlen), n.netmask)\n"
      "' " + in;
  std::vector<std::string> out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) {
      // fgets keeps the line end, which has to go before the answers are compared.
      std::string s(buf);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    pclose(p);
  }
  std::filesystem::remove_all(dir);
  return out;
}

TEST(Ipfmt, AgreesWithPythonIpaddress) {
  std::vector<std::string> lines(cidr_cases);
  for (const auto &[a, m] : mask_cases) lines.push_back(a + " " + m);
  std::vector<std::string> want = python_answers(lines);
  // setup.sh installs python3: without it this check must fail, not pass quietly.
  ASSERT_FALSE(want.empty()) << "python3 with ipaddress is not available";
  // If the script stops early it gives fewer lines; this check keeps want[i] below within range.
  ASSERT_EQ(want.size(), lines.size());

  for (size_t i = 0; i < lines.size(); ++i) {
    std::istringstream fields(lines[i]), expect(want[i]);
    // The "x" only holds the place of the option letter, which the inner loop replaces while the
    // address arguments stay the same.
    std::vector<std::string> args{"ipfmt", "x"};
    for (std::string w; fields >> w;) args.push_back(w);
    std::string b, n, c, N;
    expect >> b >> n >> c >> N;
    const std::pair<char, std::string> options[] = {{'b', b}, {'n', n}, {'c', c}, {'N', N}};
    for (const auto &[opt, value] : options) {
      args[1] = std::string(1, opt);
      result r = call(ipfmt_main, args);
      EXPECT_EQ(r.status, 0) << lines[i] << " " << opt;
      EXPECT_EQ(r.out, value + "\n") << lines[i] << " " << opt;
      EXPECT_EQ(r.err, "");
    }
  }
}

// Fixed answers that don't depend on Python: under /24 the last byte, 77, becomes 0 for the
// network and 255 for the broadcast address.
TEST(Ipfmt, HostAddressWithPrefixGivesItsSubnet) {
  EXPECT_EQ(call(ipfmt_main, {"ipfmt", "b", "192.168.1.77/24"}).out, "192.168.1.255\n");
  EXPECT_EQ(call(ipfmt_main, {"ipfmt", "n", "192.168.1.77/24"}).out, "192.168.1.0\n");
  EXPECT_EQ(call(ipfmt_main, {"ipfmt", "N", "192.168.1.77/24"}).out, "255.255.255.0\n");
}

TEST(Ipfmt, ErrorsAndUsage) {
  // err_start is compared with the whole error text, not just its beginning.
  struct c {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_start;
  };
  // Too few arguments print this on standard output with one more line end and status 0. An
  // unknown option prints it on standard error after a message, with status 1.
  const std::string usage =
      "ipfmt <print option> <addr> <netmask>\nipfmt <print option> <addr/cidr>\n\nprint "
      "options:\n        b  : broadcast\n        n  : network\n        c  : cidr\n        N  : "
      "netmask\n\n";
  // With a separate netmask the first argument must be a plain address, so "1.2.3/8" is an invalid
  // address there and not an invalid cidr string.
  const c cases[] = {
      {{"ipfmt"}, 0, usage + "\n", ""},
      {{"ipfmt", "b"}, 0, usage + "\n", ""},
      {{"ipfmt", "b", "192.168.1.1"}, 1, "", "invalid cidr string\n"},
      {{"ipfmt", "b", "192.168.1.1/33"}, 1, "", "invalid cidr string\n"},
      {{"ipfmt", "b", "192.168.1.256/24"}, 1, "", "invalid cidr string\n"},
      {{"ipfmt", "b", "192.168.1.1/"}, 1, "", "invalid cidr string\n"},
      {{"ipfmt", "b", "1.2.3/8", "255.0.0.0"}, 1, "", "invalid address\n"},
      {{"ipfmt", "b", "1.2.3.4", "255.0.255.0"}, 1, "", "invalid netmask\n"},
      {{"ipfmt", "b", "1.2.3.4", "x"}, 1, "", "invalid netmask\n"},
      // An unknown option prints nothing and fails.
      {{"ipfmt", "x", "192.168.1.77/24"}, 1, "", "invalid option\n" + usage},
      {{"ipfmt", "B", "1.2.3.4", "255.0.0.0"}, 1, "", "invalid option\n" + usage},
  };
  for (const c &k : cases) {
    result r = call(ipfmt_main, k.args);
    EXPECT_EQ(r.status, k.status) << testing::PrintToString(k.args);
    EXPECT_EQ(r.out, k.out) << testing::PrintToString(k.args);
    EXPECT_EQ(r.err, k.err_start) << testing::PrintToString(k.args);
  }
}

TEST(Getmask, AgreesWithPrefixLengthAndHasNoLineEnd) {
  // Covers every prefix length, including 0 and 32. The exact comparison also fails if a line end
  // follows the number.
  for (int len = 0; len <= 32; ++len) {
    std::string mask = inet_text(prefix_to_mask(len));
    result r = call(getmask_main, {"getmask", mask});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::to_string(len)) << mask;
  }
  std::vector<std::string> masks;
  // Python needs an address in front of the mask. Steps of 3 give the eleven lengths from 0 to 30.
  for (int len = 0; len <= 32; len += 3) masks.push_back("0.0.0.0 " + inet_text(prefix_to_mask(len)));
  std::vector<std::string> want = python_answers(masks);
  // setup.sh installs python3: without it this check must fail, not pass quietly.
  ASSERT_FALSE(want.empty()) << "python3 with ipaddress is not available";
  ASSERT_EQ(want.size(), masks.size());
  for (size_t i = 0; i < masks.size(); ++i) {
    std::istringstream w(want[i]);
    std::string b, n, cidr;
    w >> b >> n >> cidr;  // "0.0.0.0/<len>"
    EXPECT_EQ(call(getmask_main, {"getmask", masks[i].substr(8)}).out, cidr.substr(8));
  }
}

TEST(Getmask, Errors) {
  result usage = call(getmask_main, {"getmask"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "getmask <netmask>\n");
  EXPECT_EQ(call(getmask_main, {"getmask", "a", "b"}).status, 1);
  // The first two are well-formed addresses but their one bits are not contiguous; the others are
  // not complete dotted addresses.
  for (const char *bad : {"255.0.255.0", "255.255.255.1", "x", "", "255.255.255"}) {
    result r = call(getmask_main, {"getmask", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
  }
}

TEST(Getipmask, UsageAndUnknownInterface) {
  result usage = call(getipmask_main, {"getipmask"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "getipmask <ifname>\n");
  result none = call(getipmask_main, {"getipmask", "nosuchif0"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  // A name with path parts must print nothing; its exit status is not checked here.
  EXPECT_EQ(call(getipmask_main, {"getipmask", "../../x"}).out, "");
}

TEST(CidrHelpers, ParseAndFormat) {
  uint32_t a = 0, m = 0;
  EXPECT_EQ(inet_cidr_to_addr("10.0.0.1/8", a, m), 0);
  EXPECT_EQ(a, 0x0a000001u);
  EXPECT_EQ(m, 0xff000000u);
  // The prefix must be there and be a plain decimal number, so a sign, a leading zero as in "/08"
  // and a second slash are all refused.
  for (const char *bad : {"10.0.0.1", "10.0.0.1/", "10.0.0.1/x", "10.0.0.1/-1", "10.0.0.1/08",
                          "10.0.0/8", "/8", "10.0.0.1/8/8"})
    EXPECT_EQ(inet_cidr_to_addr(bad, a, m), -22) << bad;
  EXPECT_EQ(inet_addr_to_cidr(0xc0a8014du, 0xffffff00u), "192.168.1.77/24");
  EXPECT_EQ(getmask("255.255.255.0"), 24);
  EXPECT_EQ(getmask("0.0.0.0"), 0);
  // A mask with a gap gives -1 because 0 is already the valid length of 0.0.0.0.
  EXPECT_EQ(getmask("255.0.255.0"), -1);
}

}  // namespace
