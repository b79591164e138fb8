// The forwarding engines as data, played on a model of the kernel (loaded
// modules and the values of its files), and get_nfmark's answers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "platform/qos.h"
#include "platform/shell.h"

namespace {

// As the kernel does it: a module that is loaded already keeps the
// parameters it was loaded with.
struct kernel_model {
  std::map<std::string, std::string> modules;  // name, then its parameters
  std::map<std::string, std::string> files;
  void play(const std::vector<sfe_step> &steps) {
    for (const sfe_step &s : steps) {
      std::string name = s.what.substr(0, s.what.find(' '));
      if (s.kind == sfe_step::load) modules.emplace(name, s.what);
      if (s.kind == sfe_step::load_all)
        for (const std::string &m : split_words(s.what)) modules.emplace(m, m);
      if (s.kind == sfe_step::unload) modules.erase(name);
      if (s.kind == sfe_step::write) files[s.what] = s.value;
    }
  }
  std::string engine() const {
    std::string out;
    for (const auto &[name, word] : modules) out += word + " ";
    return out + "ctf=" + file("/proc/ctf") + " redirect=" + file("/proc/sys/dev/nss/general/redirect");
  }
  std::string file(const std::string &path) const {
    auto it = files.find(path);
    return it == files.end() ? "-" : it->second;
  }
};

// Every engine from every other: what a start leaves does not depend on
// what ran before, and a stop leaves none.
TEST(Sfe, EachModeLeavesItsEngineWhateverRanBefore) {
  struct mode {
    const char *value;
    const char *engine;
  };
  const mode modes[] = {
      {"1", "fast-classifier ipv6 shortcut-fe shortcut-fe-ipv6 ctf=0 redirect=0"},
      {"2", "ctf=1 redirect=0"},
      {"3", "ecm front_end_selection=1 hyfi-bridging qca-nss-sfe ctf=0 redirect=1"},
      {"4", "ecm front_end_selection=2 hyfi-bridging qca-nss-sfe ctf=0 redirect=0"},
      {"5", "ecm front_end_selection=4 hyfi-bridging qca-nss-sfe ctf=0 redirect=1"},
      {"0", "ctf=0 redirect=0"},
      {"", "ctf=0 redirect=0"},
      {"9", "ctf=0 redirect=0"},
  };
  for (const mode &before : modes)
    for (const mode &m : modes) {
      kernel_model k;
      k.play(sfe_start_steps(before.value));
      k.play(sfe_start_steps(m.value));
      k.modules.erase("ipv6");  // never unloaded: the rest of the system needs it
      std::string want = m.engine;
      if (want.starts_with("fast-classifier ipv6 ")) want.replace(0, 21, "fast-classifier ");
      EXPECT_EQ(k.engine(), want) << before.value << " then " << m.value;

      kernel_model stopped = k;
      stopped.play(sfe_stop_steps());
      EXPECT_EQ(stopped.engine(), "ctf=0 redirect=0") << m.value << " then stop";
      EXPECT_EQ(stopped.file("/proc/ctf"), "0");
      EXPECT_EQ(stopped.file("/proc/sys/dev/nss/general/redirect"), "0");
    }
}

// The front end is one parameter word of the load; the stop unloads the
// module by its name.
TEST(Sfe, OffloadFrontEndIsOneParameterOfTheLoad) {
  const std::pair<const char *, const char *> cases[] = {{"3", "1"}, {"4", "2"}, {"5", "4"}};
  for (const auto &[mode, fe] : cases) {
    bool found = false;
    for (const sfe_step &s : sfe_start_steps(mode))
      if (s.kind == sfe_step::load && s.what.starts_with("ecm")) {
        EXPECT_EQ(s.what, std::string("ecm front_end_selection=") + fe);
        found = true;
      }
    EXPECT_TRUE(found) << mode;
  }
  bool unloads_ecm = false;
  for (const sfe_step &s : sfe_stop_steps()) unloads_ecm |= s.kind == sfe_step::unload && s.what == "ecm";
  EXPECT_TRUE(unloads_ecm);
}

TEST(Sfe, StopThenCtfLeavesShortcutOffAndCtfOn) {
  kernel_model k;
  k.play(sfe_start_steps("1"));
  k.play(sfe_stop_steps());
  k.play(sfe_start_steps("2"));
  for (const char *m : {"shortcut-fe", "shortcut-fe-ipv6", "fast-classifier"}) EXPECT_FALSE(k.modules.count(m)) << m;
  EXPECT_EQ(k.file("/proc/ctf"), "1");
}

struct nfmark_case {
  std::vector<std::string> args;
  int status;
  std::string out;  // standard output
  bool usage;       // the usage text on standard error
};

TEST(GetNfmark, ExitCodesAndMarks) {
  const nfmark_case cases[] = {
      {{}, 1, "", true},
      {{"QOS"}, 1, "", true},
      {{"QOS", "10"}, 0, qos_nfmark(10) + "\n", false},
      {{"QOS", "0"}, 0, "0x0/0xffff\n", false},
      {{"FORWARD", "1"}, 0, "0x10000/0xf0000\n", false},
      {{"HOTSPOT", "2"}, 0, "0x2000000/0xff000000\n", false},
      {{"HOTSPOT", "256"}, 2, "", false},
      {{"FORWARD", "16"}, 2, "", false},
      {{"QOS", "-1"}, 2, "", false},
      {{"QOS", "ten"}, 2, "", false},
      {{"QOS", "10x"}, 2, "", false},
      {{"WAN", "1"}, 2, "", false},
  };
  for (const nfmark_case &c : cases) {
    std::vector<std::string> words = {"get_nfmark"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = get_nfmark_main(static_cast<int>(words.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
    std::string name = words.size() > 1 ? words[1] : "(none)";
    EXPECT_EQ(status, c.status) << name;
    EXPECT_EQ(out, c.out) << name;
    EXPECT_EQ(err.starts_with("usage: get_nfmark <service> <mark>\n"), c.usage) << name << ": " << err;
  }
}

// No service's mark reaches the firewall's WAN bit or another's field.
TEST(GetNfmark, ServiceMasksKeepClearOfTheWanBitAndEachOther) {
  auto mask_of = [](const std::string &m) { return std::stoul(m.substr(m.find('/') + 1), nullptr, 16); };
  unsigned long qos = mask_of(get_NFServiceMark("QOS", 1)), fwd = mask_of(get_NFServiceMark("FORWARD", 1)),
                hot = mask_of(get_NFServiceMark("HOTSPOT", 1));
  for (unsigned long m : {qos, fwd, hot}) EXPECT_EQ(m & 0x100000u, 0u);
  EXPECT_EQ(qos & fwd, 0u);
  EXPECT_EQ(qos & hot, 0u);
  EXPECT_EQ(fwd & hot, 0u);
}

}  // namespace
