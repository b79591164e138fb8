// The access-point daemon's and the supplicant's files: the writers that
// the radio set-up calls, and the pieces the tests check on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// /tmp/<radio>_hostap.conf: first writes the file anew with the radio
// header; otherwise appends the section of BSS `<radio>.<index>`.
void write_hostapd_config(std::string_view radio, bool first, int index);
// The text write_hostapd_config adds to the file.
std::string hostapd_config_text(std::string_view radio, bool first, int index);
// Stops the hostapd of /var/run/<ifname>_hostapd.pid and starts one on conf.
void start_hostapd(const std::string &conf, std::string_view ifname);
// deny_mac_file/accept_mac_file lines of one BSS; writes the list file.
std::string setMacFilter(std::string_view bss);
// Six bytes of "aa:bb:cc:dd:ee:ff"; 0, or -1 when it is not one.
int parse_mac(std::string_view text, unsigned char bytes[6]);
bool regulatory_override(std::string_view radio);

// The 802.1X lines of a BSS that authenticates through RADIUS.
std::string hostapd_radius_text(std::string_view bss);
// The WPA/RSN section of one BSS of a hostapd file.
std::string hostapd_security_text(std::string_view bss, bool first);
// Blank-separated cipher names from the interface's cipher flags.
struct cipher_lists {
  std::string pairwise, group;
};
cipher_lists build_cipher_lists(std::string_view ifname, bool no_tkip);

// /tmp/<if>_wpa_supplicant.conf of a station, ad-hoc or mesh interface;
// removed when the suites give none. The text, or nullopt for none.
std::optional<std::string> supplicant_config_text(std::string_view ifname, bool adhoc);
void write_supplicant_config(std::string_view ifname, bool adhoc);
// A legacy (wext) station: its file and its supplicant.
std::optional<std::string> wext_supplicant_text(std::string_view ifname,
                                                std::optional<std::string> ssid);
void setup_wext_supplicant(std::string_view ifname, std::optional<std::string> ssid);

// Security of a legacy (madwifi) access point: its own hostapd file and
// daemon, the RADIUS MAC authenticator, or keys off.
void setup_legacy_ap_security(std::string_view ifname);
// The hostapd file of a legacy access point; nullopt when it has none.
std::optional<std::string> legacy_ap_text(std::string_view ifname);

// Values as the two files want them: a setting's text when it is plain text
// (no control bytes), else nullopt, logged naming the key.
std::optional<std::string> conf_text(std::string_view key, std::string_view def = "");
// A number the daemons read: def when unset or empty; nullopt (logged) for
// a value that is not a number in [min, max], which leaves its line out.
std::optional<long long> conf_int(std::string_view key, long long min, long long max,
                                  long long def);
// "ssid=..." when the SSID is plain printable ASCII, else "ssid2=<hex>".
std::string hostapd_ssid_line(std::string_view ssid);
// The supplicant's form: "\"text\"" or the bare hex.
std::string supplicant_ssid_value(std::string_view ssid);
