// Pieces the configuration sequence shares with supervision, the mesh
// parameters and the radio switches.
#pragma once

#include <string>
#include <string_view>

// The modes served by wpa_supplicant (tdma by none) rather than hostapd.
bool is_client_mode(std::string_view mode);
// Radio N's phy, looked up by its index ("" when there is no radio N).
std::string radio_phy(int n);
// Every radio: the phys first, then the legacy ones.
int wifi_radio_count();
// Radio N of a driver that is not mac80211.
bool is_legacy_radio(int n);
void configure_legacy_radio(int n);
// The width word iw wants for an interface: NOHT, HT20, HT40+, HT40-,
// 80MHz, 160MHz or 80+80MHz.
std::string gethtmode(std::string_view ifname);
std::string upper_mac(std::string mac);
// The interfaces of one phy (all phys when phy is empty), out of their
// bridges, down and deleted.
void delete_ath9k_devices(std::string_view phy);
void configure_wifi();
void deconfigure_wifi();
// K of a radio: the position in its vif list of the access point a client
// radio also runs (0 for none).
int ap_vif_position(const std::string &radio);
void routed_setup(const std::string &ifname);

// The wireless lock: flock on /tmp/.wifi_lock, waited for at most 60 s,
// taken again at once by the process that holds it (supervision runs the
// whole sequence under its own take).
struct wifi_lock {
  wifi_lock();
  ~wifi_lock();
  wifi_lock(const wifi_lock &) = delete;
  wifi_lock &operator=(const wifi_lock &) = delete;
  bool taken = false;
};
