// For the VM lane: writes the access point's file of a radio from the store
// with the real capability layer, and beside it the copy Debian's hostapd
// runs (the firmware-only keys removed by the one list).
//   wifi_conf_tool RADIO   -> /tmp/RADIO_hostap.conf and /tmp/RADIO_hostap.debian.conf
//   wifi_conf_tool --hostapd IN OUT, --supplicant IN OUT: only the removal,
//   for the stand-in that runs Debian's daemons on the files the
//   configuration sequence wrote.
//   wifi_conf_tool --station IFNAME: the station file the sequence writes
//   for a client radio (/tmp/IFNAME_wpa_supplicant.conf), for the lane's
//   WPA3-SAE station, which the supplicant service's wext path cannot be.
#include <cstdio>
#include <string>

#include "platform/file.h"
#include "wireless/peer_filters.h"
#include "wireless/wifi_files.h"

int main(int argc, char **argv) {
  if (argc == 4) {
    const std::string mode = argv[1];
    auto text = read_file(argv[2]);
    if (!text || (mode != "--hostapd" && mode != "--supplicant")) return 2;
    std::string out =
        mode == "--hostapd" ? wifi_peer::for_debian_hostapd(*text) : wifi_peer::for_debian_supplicant(*text);
    return write_file(argv[3], out, 0600) == 0 ? 0 : 1;
  }
  if (argc == 3 && std::string(argv[1]) == "--station") {
    write_supplicant_config(argv[2], false);
    return read_file("/tmp/" + std::string(argv[2]) + "_wpa_supplicant.conf") ? 0 : 1;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: wifi_conf_tool RADIO | --hostapd|--supplicant IN OUT | --station IFNAME\n");
    return 2;
  }
  const std::string radio = argv[1];
  write_hostapd_config(radio, true, 0);
  auto text = read_file("/tmp/" + radio + "_hostap.conf");
  if (!text) return 1;
  return write_file("/tmp/" + radio + "_hostap.debian.conf", wifi_peer::for_debian_hostapd(*text),
                    0600) == 0
             ? 0
             : 1;
}
