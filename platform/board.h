// Board facts: which board this is, its wireless client interfaces, the
// bridge each interface belongs to by configuration, spanning-tree values,
// the system MAC address and its arithmetic, and the WAN interface and
// address in use. All are read from the store when asked; nothing is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The board number. The early start-up detects the board and stores its
// number in the setting `router_brand` (decimal, 0-2147483647, as long is 32
// bits on the board); unset, not a number or larger means 0, a generic board
// without special rules.
long getRouterBrand();

// Radios are wlan0 ... wlan3. A radio counts unless its `<if>_net_mode` is
// "disabled"; its virtual interfaces are the words of `<if>_vifs`.
// getSTA: the first interface, radio before its virtual interfaces, whose
// `<if>_mode` is "sta" (a client that routes: it carries the WAN).
// getWET: the same for "wet" (a client bridge). "" when there is none.
std::string getSTA();
std::string getWET();
// The first radio interface that exists in the kernel, else "wlan0".
std::string get_wdev();

// The bridge an interface belongs to by configuration: the bridge of the
// first `bridgesif` entry that names it (entries marked "EOP" are not
// attached, so they do not count), else `lan_ifname`, else "br0".
std::string getBridge(std::string_view ifname);

// Spanning tree of a bridge. A `bridges` entry for it gives its type
// (field 1; "Off" is off), forward delay (field 4) and maximum age (field
// 5). Without one, br0 follows `lan_stp` ("1" gives "STP", anything else
// "Off") and any other bridge is "Off". Timers not given, or out of the
// kernel's range (maximum age 6-40 s, forward delay 2-30 s), are 20 and 15.
std::string getBridgeSTPType(std::string_view br);
int getBridgeSTP(std::string_view br);  // 1 on, 0 off
int getBridgeMaxAge(std::string_view br);
int getBridgeForwardDelay(std::string_view br);

// ---- MAC addresses ---------------------------------------------------------

// Six bytes from "aa:bb:cc:dd:ee:ff" (either case) or the twelve hex digits
// without separators that some boards store; nullopt for anything else.
std::optional<uint64_t> mac_parse(std::string_view text);
// "AA:BB:CC:DD:EE:FF" of the low 48 bits.
std::string mac_format(uint64_t mac);
// True for a MAC that can be given to an interface: it parses and is
// neither all zeros nor all ones nor a group (multicast) address.
bool mac_usable(std::string_view text);

// Step a MAC address up or down by one over all 48 bits, carrying between
// bytes (…:FF + 1 = next byte up, …:00 - 1 = borrow); the result is in the
// "AA:BB:…" form. false, with mac unchanged, when it does not parse.
bool MAC_ADD(std::string &mac);
bool MAC_SUB(std::string &mac);

// The board's base address: `et0macaddr` when it is a usable MAC, else the
// address of the first Ethernet port (ixp0, then eth0), else "".
std::string getSystemMac();

// ---- WAN -------------------------------------------------------------------

// Here rather than in network/wan/: the LAN's address tools, DNS and the
// firewall read them too.

// The interface that carries WAN traffic:
//   "pppoe", "pppoe_dual", "pptp", "l2tp", "heartbeat": `pppd_pppifname`
//       when it names an interface, else "ppp0";
//   "3g": "wwan0" when `3gdata` is "qmi", "sierradirectip" or "mbim" (the
//       modem's own data interface), else as for the PPP types;
//   "disabled": the LAN bridge (`lan_ifname`, else "br0");
//   any other: the wireless station (getSTA) when there is one, else
//       `wan_ifname` ("" when that is not an interface name).
std::string safe_get_wan_face();
// The WAN address in use: `pptp_get_ip` for "pptp", `l2tp_get_ip` for
// "l2tp", else `wan_ipaddr`; "0.0.0.0" for "disabled" or when the value is
// not an IPv4 address.
std::string get_wan_ipaddr();

// ---- Switch ----------------------------------------------------------------

// Physical switch port numbers of logical ports 0-5, from the setting
// `port_mapping` (six blank-separated numbers 0-15); the identity when it
// is unset or malformed.
void getPortMapping(int ports[6]);

// ---- Board facts the boot sequence asks for ---------------------------------

// The board's hardware type; 0 for a board without a type of its own (a
// PC), which no fix-up singles out.
int check_hw_type();
// True on a board whose boot loader wants the port priority support off;
// never on a PC.
bool check_now_boot();
// The board's wireless passphrase: the factory value `def_wpa_psk` (when it
// is a valid passphrase, 8-63 printable characters) becomes the passphrase
// of every radio whose `wlanN_wpa_psk` is still empty. True when it set one.
bool setWifiPass();
// Deletes the security keys of WDS link `index` of radio `unit`:
// `wlan<unit>_wds<index>_wsec` (its security suite) and
// `wlan<unit>_wds<index>_wpa_psk` (its passphrase).
void del_wds_wsec(int unit, int index);
