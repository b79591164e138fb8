// The dialled links' files: pppd options and secrets, xl2tpd.conf and the
// heartbeat client's file. Each builder reads the store and returns the
// whole text; a value that fails its check leaves out its line (logged
// once, naming the key). Writing them is the caller's job (0600 all).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/checks.h"

// The folder of pppd's scripts, options and links: root's own.
inline constexpr const char kPppDir[] = "/tmp/ppp";

// A modem's tty ("/dev/ttyUSB0"): a plain /dev node name.
bool valid_tty(std::string_view v);

// What a PPPoE options file is for: the PPPoE link, or dual access.
enum class pppoe_kind { single, dual };
std::string pppoe_options(pppoe_kind kind, std::string_view nic);
// PPTP over the tunnel to server (an address or host name).
std::string pptp_options(std::string_view server);
std::string l2tp_options();
std::string xl2tpd_conf();
// The mobile modem over pppd on its data device, dialling dial.
std::string modem_options(std::string_view dial, bool with_secrets);
// "<user> * <password> *" for pap-secrets and chap-secrets; nullopt when
// either value is refused (or the user is unset).
std::optional<std::string> ppp_secrets(std::string_view user_key = "ppp_username",
                                       std::string_view pass_key = "ppp_passwd");
// The heartbeat client's file for that server and domain (domain may be
// empty).
std::string bpalogin_conf(std::string_view server, std::string_view domain);

// The modem's dial string by the index in wan_dial.
std::string_view modem_dial_string(long long index);
// The modem profile suffix from wan_select: "" for empty or "1", else
// "_<n>".
std::string modem_suffix();

// The server names for the tunnels: a host name or an IPv4 address.
bool valid_server(std::string_view v);

// The heartbeat provider's login server label, and whether a domain is one
// of its regional login domains.
std::string_view heartbeat_server();
bool heartbeat_domain(std::string_view domain);
