// The VHT capability string the access point's file would carry, for the
// web interface.
#include <cstdio>
#include <string>

#include "platform/checks.h"
#include "platform/nvram.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"

// Turns one interface's nvram settings into a capability string on standard output; the name is
// checked first because it prefixes each key read.
int vhtcaps_main(int argc, char **argv) {
  if (argc < 2 || !valid_ifname(argv[1])) {
    std::fprintf(stderr, "usage: vhtcaps IFNAME\n");
    return 1;
  }
  const std::string i = argv[1];
  const int w = wifi_width(nvram_safe_get(i + "_channelbw"));
  // Width 160 sets the first and second width flags, 8080 the first and third, 80 only the first;
  // an unset _shortgi counts as "1".
  std::string v = mac80211_get_vhtcaps(i, nvram_default_match(i + "_shortgi", "1", "1"),
                                       w == 80 || w == 160 || w == 8080, w == 160, w == 8080,
                                       nvram_match(i + "_subf", "1"), nvram_match(i + "_mubf", "1"));
  std::printf("%s: caps = %s\n", argv[0], v.c_str());
  return 0;
}
