// Hardware tools run as main routines: read or set a GPIO pin, and drive a
// buzzer or an LED from the signal quality of the first associated station.
// Each loop waits in every round, so none of them spins the CPU.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/gpio.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

constexpr unsigned poll_interval_us = 50000;
// A round with nothing to switch (no usable reading, or a level held).
constexpr unsigned idle_round_us = 1000000;
// Assumed when the driver reports no noise floor for the channel in use.
constexpr int default_noise_dbm = -95;

bool parse_pin(const char *s, int &pin) {
  if (!valid_int(s, 0, 4095)) return false;
  pin = atoi(s);
  return true;
}

std::optional<std::string> iw_output(const std::string &ifname, const char *what) {
  // A fresh name of our own: /tmp is shared, and the output is written as
  // root, so a name that others can guess could be a planted link.
  std::string path = "/tmp/.snr_XXXXXX";
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  close(fd);
  int st = _evalpid({"iw", "dev", ifname, what, "dump"}, (">" + path).c_str(), 5, nullptr);
  auto text = read_file(path);
  remove_file(path.c_str());
  if (st != 0) return std::nullopt;
  return text;
}

// First integer after "key:" on a line of text, from pos on.
std::optional<int> field_after(const std::string &text, const char *key, size_t pos = 0) {
  size_t at = text.find(key, pos);
  if (at == std::string::npos) return std::nullopt;
  const char *p = text.c_str() + at + std::string_view(key).size();
  char *end = nullptr;
  long v = strtol(p, &end, 10);
  if (end == p) return std::nullopt;
  return static_cast<int>(v);
}

// Signal minus noise of the first station, in dB; nullopt when none is
// associated.
std::optional<int> station_snr(const std::string &ifname) {
  auto stations = iw_output(ifname, "station");
  if (!stations) return std::nullopt;
  size_t first = stations->find("Station ");
  if (first == std::string::npos) return std::nullopt;
  auto signal = field_after(*stations, "signal:", first);
  if (!signal) return std::nullopt;
  int noise = default_noise_dbm;
  if (auto survey = iw_output(ifname, "survey")) {
    size_t in_use = survey->find("[in use]");
    if (in_use != std::string::npos)
      if (auto n = field_after(*survey, "noise:", in_use)) noise = *n;
  }
  return *signal - noise;
}

// Waits until a station is associated; its SNR.
int wait_for_snr(const std::string &ifname) {
  while (true) {
    if (auto snr = station_snr(ifname)) return *snr;
    fprintf(stderr, "not associated, wait 5 seconds\n");
    kv_sleep(5);
  }
}

}  // namespace

int gpio_main(int argc, char **argv) {
  int pin = 0;
  if (argc != 3 || !parse_pin(argv[2], pin)) {
    fprintf(stderr, "%s <poll | enable | disable> <pin>\n", argv[0]);
    return 1;
  }
  std::string_view cmd = argv[1];
  if (cmd == "poll") {
    int last = -2;
    while (true) {
      int level = get_gpio(pin);
      if (level != last) {
        printf("%02X\n", static_cast<unsigned>(level) & 0xff);
        fflush(stdout);
        last = level;
      }
      kv_usleep(poll_interval_us);
    }
  }
  if (cmd == "init") get_gpio(pin);
  if (cmd == "enable") set_gpio(pin, 1);
  if (cmd == "disable") set_gpio(pin, 0);
  return 0;
}

int beep_main(int argc, char **argv) {
  int pin = 0;
  if (argc != 4 || !valid_ifname(argv[1]) || !parse_pin(argv[2], pin)) {
    fprintf(stderr, "%s <interface> <gpio> <polarity>\n", argv[0]);
    return 1;
  }
  std::string ifname = argv[1];
  int polarity = atoi(argv[3]) ? 1 : 0;
  while (true) {
    int snr = wait_for_snr(ifname);
    if (snr < 0) {
      printf("snr is %d, invalid\n", snr);
      fflush(stdout);
      kv_usleep(idle_round_us);
      continue;
    }
    if (snr > 30) {
      printf("snr perfect, full beep (%d)\n", snr);
      fflush(stdout);
      set_gpio(pin, 1 - polarity);
      kv_usleep(idle_round_us);
      continue;
    }
    int interval_ms = (31 - snr) * 66;
    printf("snr is %d, beep interval %d\n", snr, interval_ms);
    fflush(stdout);
    set_gpio(pin, 1 - polarity);
    kv_usleep(static_cast<unsigned>(interval_ms) * 1000);
    set_gpio(pin, polarity);
    kv_usleep(static_cast<unsigned>(interval_ms) * 1000);
  }
}

int ledtracking_main(int argc, char **argv) {
  int pin = 0;
  if (argc < 5 || !valid_ifname(argv[1]) || !parse_pin(argv[2], pin)) {
    fprintf(stderr, "%s <interfacex> <gpio> <polarity> <snr-max>\n", argv[0]);
    return 1;
  }
  std::string ifname = argv[1];
  int polarity = atoi(argv[3]) ? 1 : 0;
  int snr_max = atoi(argv[4]);
  int test_snr = 0;
  if (argc == 6) {
    test_snr = atoi(argv[5]);
    printf("use testsnr %d\n", test_snr);
  }
  int snr_min = snr_max / 6;
  int state = 0;
  while (true) {
    int snr = test_snr != 0 ? test_snr : wait_for_snr(ifname);
    if (snr < 0) {
      printf("snr is %d, invalid\n", snr);
      fflush(stdout);
      kv_usleep(idle_round_us);
      continue;
    }
    // 64 bits: with a large maximum, level * 875 passes 2^31.
    long long level = std::max(0LL, static_cast<long long>(snr) - snr_min);
    long long range = static_cast<long long>(snr_max) - snr_min;
    int t;
    // The blink half-period runs from 500 ms at the minimum down to 62.5 ms
    // near the maximum; at or above it the LED is held.
    if (range > level) {
      printf("else\n");
      t = static_cast<int>(1000 - level * 875 / range);
      state = !state;
    } else {
      printf("snr >= snr_max - snr_min\n");
      t = 100;
      state = polarity;
    }
    fflush(stdout);
    kv_usleep(static_cast<unsigned>(t) * 500);
    set_gpio(pin, state);
    fprintf(stderr, "%d,%d\n", pin, state);
  }
}
