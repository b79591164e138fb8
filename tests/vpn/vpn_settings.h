// Settings of a working OpenVPN client and server, shared by the unit and
// sandbox tests, and the one place that knows how openvpn.conf is split
// into options.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nvram.h"

namespace vpncase {

using settings = std::map<std::string, std::string>;

// Returned by value, so a test can change or add keys in its own copy before passing it to apply.
inline settings client_base() {
  return {{"openvpncl_enable", "1"},
          {"openvpncl_tls_btn", "1"},
          {"openvpncl_tuntap", "tun"},
          {"openvpncl_proto", "udp"},
          {"openvpncl_remoteip", "10.99.0.1"},
          {"openvpncl_remoteport", "1194"},
          {"openvpncl_cipher", "AES-256-GCM"},
          {"openvpncl_auth", "SHA256"},
          {"openvpncl_lzo", "off"},
          {"openvpncl_scramble", "off"},
          {"openvpncl_nobind", "1"},
          {"openvpncl_certtype", "1"},
          {"openvpncl_tlscip", "0"},
          {"openvpncl_ca", "ca"},
          {"openvpncl_client", "crt"},
          {"openvpncl_key", "key"},
          {"openvpncl_tlsauth", "ta"},
          {"openvpncl_spbr", "0"},
          {"openvpncl_nat", "1"},
          {"wan_proto", "dhcp"}};
}

// Holds the routed network (openvpn_net, openvpn_tunmask) as well as an address range inside the
// LAN (openvpn_startip to openvpn_endip), so a test can change openvpn_tuntap without adding
// addresses.
inline settings server_base() {
  return {{"openvpn_enable", "1"},
          {"openvpn_onwan", "1"},
          {"openvpn_switch", "1"},
          {"openvpn_tls_btn", "1"},
          {"openvpn_tuntap", "tun"},
          {"openvpn_proto", "udp"},
          {"openvpn_port", "1194"},
          {"openvpn_cipher", "AES-256-GCM"},
          {"openvpn_auth", "SHA256"},
          {"openvpn_lzo", "off"},
          {"openvpn_scramble", "off"},
          {"openvpn_tlscip", "0"},
          {"openvpn_dh_btn", "1"},
          {"openvpn_ca", "ca"},
          {"openvpn_crt", "crt"},
          {"openvpn_key", "key"},
          {"openvpn_tlsauth", "ta"},
          {"openvpn_net", "10.8.0.0"},
          {"openvpn_tunmask", "255.255.255.0"},
          {"openvpn_dupcn", "0"},
          {"openvpn_proxy", "0"},
          {"openvpn_mtu", "0"},
          {"openvpn_gateway", "192.168.1.1"},
          {"openvpn_mask", "255.255.255.0"},
          {"openvpn_startip", "192.168.1.200"},
          {"openvpn_endip", "192.168.1.220"},
          {"lan_ipaddr", "192.168.1.1"},
          {"lan_netmask", "255.255.255.0"}};
}

// Sets every pair; an empty value unsets the key.
inline void apply(const settings &s) {
  // Keys that the map does not name keep their value, so settings from an earlier apply remain
  // unless they are listed as empty.
  for (const auto &[k, v] : s) v.empty() ? nvram_unset(k) : nvram_set(k, v);
}

// The options of an openvpn.conf: the first word of each line that is no
// comment, in order.
inline std::vector<std::string> options(std::string_view conf) {
  std::vector<std::string> out;
  while (!conf.empty()) {
    size_t nl = conf.find('\n');
    // On a last line without a line end nl is npos, and substr then takes all that is left.
    std::string_view line = conf.substr(0, nl);
    conf.remove_prefix(nl == std::string_view::npos ? conf.size() : nl + 1);
    size_t b = line.find_first_not_of(" \t");
    // Blank lines are skipped, and so are comments that begin after blanks or tabs.
    if (b == std::string_view::npos || line[b] == '#' || line[b] == ';') continue;
    line.remove_prefix(b);
    out.emplace_back(line.substr(0, line.find_first_of(" \t")));
  }
  return out;
}

// Compares whole words: "tls" is not found in a line that begins with "tls-auth", and an option
// that is commented out does not count.
inline bool has_option(std::string_view conf, std::string_view opt) {
  for (const std::string &o : options(conf))
    if (o == opt) return true;
  return false;
}

}  // namespace vpncase
