// Port forwards: the UPnP mappings, single-port forwards (forward_spec),
// port-range forwards (forward_port) and the port triggers. Each forward
// gets its translation in nat PREROUTING and its filter rule in the
// deferred lines. Every field is checked by type before it reaches a rule;
// the UPnP mappings come from unauthenticated LAN clients.
#include "firewall/firewall.h"
#include "platform/checks.h"
#include "platform/nvram.h"

namespace {

// Turns forward settings from nvram into rule lines. build_port_forwards reads the lists, a parser
// for each format splits and checks one entry, and the result leaves by two routes: ipt_line takes
// the DNAT line and defer_line the filter line. The filter line names the LAN address and LAN
// port, because filtering sees a packet after its translation. A forward that is switched off gets
// no DNAT, and normally a drop in the filter. An entry that fails a check is left out by itself
// and the loop goes on. build_port_triggers works apart from this and writes trigger_out lines.
bool protocol_ok(std::string_view key, const std::string &proto) {
  if (proto == "tcp" || proto == "udp" || proto == "both") return true;
  check_failed(key, proto, "protocol (tcp, udp or both)");
  return false;
}

// "both" satisfies has_tcp and has_udp alike, so callers test the two one after the other and
// write a rule per protocol; --dport needs a rule with a definite protocol.
bool has_tcp(const std::string &proto) { return proto == "tcp" || proto == "both"; }
bool has_udp(const std::string &proto) { return proto == "udp" || proto == "both"; }

// Cuts text at the first of seps: the piece before it, and text keeps the
// rest. nullopt when no separator is left and the last piece is not wanted.
std::optional<std::string> cut(std::string_view &text, std::string_view seps, bool last_ok) {
  // With seps ":," the text "8080:tcp:on" yields "8080" and leaves "tcp:on". The separator itself
  // is dropped. An empty piece between two separators is returned as an empty string, not as
  // nullopt, so the field checks have to refuse it.
  size_t at = text.find_first_of(seps);
  if (at == std::string_view::npos) {
    if (!last_ok || text.empty()) return std::nullopt;
    std::string piece(text);
    text = {};
    return piece;
  }
  std::string piece(text.substr(0, at));
  text.remove_prefix(at + 1);
  return piece;
}

// "<ext>[-<end>]><host>:<lanport>[-<end>]:<proto>:<state>[:...]"
void upnp_mapping(fw_ruleset &rs, int i, const std::string &value) {
  std::string key = strprintf("forward_port%d", i);
  std::string_view text = value;
  std::optional<std::string> ext = cut(text, ">", false);
  std::optional<std::string> host = ext ? cut(text, ":", false) : std::nullopt;
  std::optional<std::string> lan_port = host ? cut(text, ":,", false) : std::nullopt;
  std::optional<std::string> proto = lan_port ? cut(text, ":,", true) : std::nullopt;
  std::optional<std::string> state = proto ? cut(text, ":,", true) : std::nullopt;
  if (!state) return;
  // Of a port range only the first port counts.
  ext = ext->substr(0, ext->find('-'));
  lan_port = lan_port->substr(0, lan_port->find('-'));
  if (!fw_check_port(key, *ext) || !fw_check_port(key, *lan_port) || !fw_check_ip(key, *host) ||
      !protocol_ok(key, *proto))
    return;
  std::string octet = host->substr(host->rfind('.') + 1);
  // Host numbers 0 and 255 stand for the network and broadcast addresses of a /24, not for a
  // single client.
  if (octet == "0" || octet == "255") return;
  std::string dst = rs.lan_prefix + octet;
  if (!fw_check_ip(key, dst)) return;
  // A LAN client must not open the router itself to the WAN: the
  // translated connection would pass the remote-management accepts of
  // INPUT, and with them the remote_ip limit.
  if (dst == rs.lan_ipaddr) {
    check_failed(key, value, "mapping to a LAN host other than the router");
    return;
  }

  // Without a WAN interface name the rules are still written, bound to br0, since an empty name
  // after -i would break the line.
  const std::string ifn = rs.wan_if.empty() ? std::string("br0") : rs.wan_if;
  // Any state other than "off" counts as on.
  bool on = *state != "off";
  const char *target = on ? rs.accept_target.c_str() : rs.drop_target.c_str();
  for (const char *p : {"tcp", "udp"}) {
    if (std::string_view(p) == "tcp" ? !has_tcp(*proto) : !has_udp(*proto)) continue;
    if (on)
      ipt_line(rs, "-A upnp", "-i %s -p %s -d %s --dport %s -j DNAT --to-destination %s:%s", ifn.c_str(), p,
               rs.wan_addr.c_str(), ext->c_str(), dst.c_str(), lan_port->c_str());
    // Written for both states: an enabled mapping is accepted here, a disabled one is dropped
    // without having been translated.
    defer_line(rs, "-A upnp -i %s -p %s -m %s -d %s --dport %s -j %s\n", ifn.c_str(), p, p, dst.c_str(),
               lan_port->c_str(), target);
  }
}

void forward_spec_entry(fw_ruleset &rs, const std::string &entry) {
  // Field 1 is the state, 2 the protocol, 3 the external port, 4 the LAN address, 5 the LAN port
  // and 6 the source. Field 0 must be present but is not used.
  std::optional<std::string> f[7];
  for (int i = 0; i < 7; i++) f[i] = getentrybyidx(entry, i);
  // The loop stops before the seventh field because the source is optional; without it the forward
  // is open to any sender.
  for (int i = 0; i < 6; i++)
    if (!f[i]) return;
  const std::string &proto = *f[2], &ext = *f[3], &lan = *f[4], &lan_port = *f[5];
  std::string source = f[6].value_or("");
  if (!protocol_ok("forward_spec", proto) || !fw_check_port("forward_spec", ext) ||
      !fw_check_ip("forward_spec", lan) || !fw_check_port("forward_spec", lan_port) ||
      (!source.empty() && !fw_check_cidr("forward_spec", source)))
    return;
  bool off = *f[1] == "off";
  if (has_tcp(proto)) emit_port_forward(rs, "tcp", source, ext, lan, lan_port, off);
  if (has_udp(proto)) emit_port_forward(rs, "udp", source, ext, lan, lan_port, off);
}

void forward_port_entry(fw_ruleset &rs, const std::string &entry) {
  std::optional<std::string> f[6];
  for (int i = 0; i < 6; i++)
    if (!(f[i] = getentrybyidx(entry, i))) return;
  const std::string &proto = *f[2], &first = *f[3], &last = *f[4];
  std::string dst = *f[5];
  // The target may be a bare host number: "37" with the prefix "192.168.1." becomes 192.168.1.37.
  // A full address is kept as it is.
  if (!valid_ipv4(dst) && valid_int(dst, 1, 254)) dst = rs.lan_prefix + dst;
  if (!protocol_ok("forward_port", proto) || !fw_check_port("forward_port", first) ||
      !fw_check_port("forward_port", last) || !fw_check_ip("forward_port", dst))
    return;
  // Two ports can be valid one by one and still form no range, such as 90 and 80.
  if (!valid_port_range(first + ":" + last)) {
    check_failed("forward_port", first + ":" + last, "port range");
    return;
  }
  // The filter rules below name the interface with -i, so nothing is written while there is no WAN
  // interface.
  if (rs.wan_if.empty()) return;
  bool off = *f[1] == "off";
  const char *w = rs.wan_if.c_str(), *d = dst.c_str(), *a = first.c_str(), *b = last.c_str();
  // The drop of a disabled forward would also hit these ports on the DMZ host, so it is left out
  // there. dmz_ipaddr is compared both as a full address and as a host number.
  if (off && rs.dmz_active) {
    std::string dmz = nvram_safe_get("dmz_ipaddr");
    if (dst == dmz || dst == rs.lan_prefix + dmz) return;
  }
  bool dual = fw_dual_access();
  if (has_tcp(proto)) {
    if (!off) {
      // The DNAT target has no port, so iptables keeps the destination port: with the range
      // 5000:5010, a packet to 5004 reaches port 5004 of the LAN host.
      ipt_line(rs, "-A PREROUTING", "-p tcp -d %s --dport %s:%s -j DNAT --to-destination %s", rs.wan_addr.c_str(),
               a, b, d);
      // With dual access a second rule matches by interface instead of by wan_addr, so it also
      // catches packets to another address that arrive on that interface.
      if (dual) ipt_line(rs, "-A PREROUTING", "-i %s -p tcp --dport %s:%s -j DNAT --to-destination %s", w, a, b, d);
    }
    defer_line(rs, "-A FORWARD -i %s -p tcp -m tcp -d %s --dport %s:%s -j %s\n", w, d, a, b,
               off ? rs.drop_target.c_str() : rs.accept_target.c_str());
  }
  if (has_udp(proto)) {
    if (!off) {
      ipt_line(rs, "-A PREROUTING", "-p udp -d %s --dport %s:%s -j DNAT --to-destination %s", rs.wan_addr.c_str(),
               a, b, d);
      if (dual) ipt_line(rs, "-A PREROUTING", "-i %s -p udp -m udp --dport %s:%s -j DNAT --to-destination %s", w, a, b, d);
      defer_line(rs, "-A FORWARD -i %s -p udp -m udp -d %s --dport %s:%s -j %s\n", w, d, a, b,
                 rs.accept_target.c_str());
    } else {
      defer_line(rs, "-A FORWARD -i %s  -p udp -m udp -d %s --dport %s:%s -j %s\n", w, d, a, b,
                 rs.drop_target.c_str());
    }
  }
}

}  // namespace

void emit_port_forward(fw_ruleset &rs, std::string_view protocol, std::string_view source,
                       std::string_view external_port, std::string_view lan_address, std::string_view lan_port,
                       bool off) {
  // The views need not end in a null byte, so they are copied before c_str() passes them to the
  // formatter.
  std::string p(protocol), src(source), ext(external_port), lan(lan_address), port(lan_port);
  const char *target = off ? rs.drop_target.c_str() : rs.accept_target.c_str();
  const char *w = rs.wan_if.c_str();
  // After translation to the router's own address a packet goes through INPUT and not FORWARD. The
  // rule is inserted with -I there, so that it comes ahead of rules already in the chain.
  bool to_router = lan == rs.lan_ipaddr;
  if (!off) {
    if (!src.empty())
      ipt_line(rs, "-A PREROUTING", "-p %s -m %s -s %s -d %s --dport %s -j DNAT --to-destination %s:%s", p.c_str(),
               p.c_str(), src.c_str(), rs.wan_addr.c_str(), ext.c_str(), lan.c_str(), port.c_str());
    else
      ipt_line(rs, "-A PREROUTING", "-p %s -m %s -d %s --dport %s -j DNAT --to-destination %s:%s", p.c_str(),
               p.c_str(), rs.wan_addr.c_str(), ext.c_str(), lan.c_str(), port.c_str());
    // This translation does not look at the source; the source limit is then held by the filter
    // line below.
    if (fw_dual_access() && !rs.wan_if.empty())
      ipt_line(rs, "-A PREROUTING", "-i %s -p %s -m %s --dport %s -j DNAT --to-destination %s:%s", w, p.c_str(),
               p.c_str(), ext.c_str(), lan.c_str(), port.c_str());
  }
  // A rule with a source needs no interface match and is written even when wan_if is empty.
  // Without a source the interface is what limits the rule, so with neither of them no filter line
  // is written.
  if (!src.empty()) {
    defer_line(rs, "%s -p %s -m %s -s %s -d %s --dport %s -j %s\n", to_router ? "-I INPUT" : "-A FORWARD", p.c_str(),
               p.c_str(), src.c_str(), lan.c_str(), port.c_str(), target);
  } else if (!rs.wan_if.empty()) {
    defer_line(rs, "%s -i %s -p %s -m %s -d %s --dport %s -j %s\n", to_router ? "-I INPUT" : "-A FORWARD", w,
               p.c_str(), p.c_str(), lan.c_str(), port.c_str(), target);
  }
}

// Single ports come before ranges. The first matching DNAT in a chain wins, so a single-port
// forward takes precedence over a range that covers its port.
void build_port_forwards(fw_ruleset &rs) {
  if (nvram_matchi("upnp_enable", 1)) {
    // The numbered keys forward_port0 to forward_port49 hold the UPnP mappings; the key
    // forward_port without a number is the list of ranges read further down. Empty slots are
    // passed over, so gaps do no harm.
    for (int i = 0; i < 50; i++) {
      std::string v = nvram_nget("forward_port%d", i);
      if (!v.empty()) upnp_mapping(rs, i, v);
    }
  }
  for (const std::string &entry : split_words(nvram_safe_get("forward_spec"))) forward_spec_entry(rs, entry);
  for (const std::string &entry : split_words(nvram_safe_get("forward_port"))) forward_port_entry(rs, entry);
}

void build_port_triggers(fw_ruleset &rs) {
  for (const std::string &entry : split_words(nvram_safe_get("port_trigger"))) {
    std::optional<std::string> f[7];
    bool complete = true;
    // Fields 3 and 4 are the ports that set off the trigger, 5 and 6 the ports it opens. Reading
    // stops at the first missing field, and an incomplete entry is skipped without a log line.
    for (int i = 0; i < 7; i++) complete = complete && (f[i] = getentrybyidx(entry, i)).has_value();
    if (!complete || *f[1] == "off") continue;
    const std::string &proto = *f[2];
    bool ok = protocol_ok("port_trigger", proto);
    for (int i = 3; i < 7 && ok; i++) ok = fw_check_port("port_trigger", *f[i]);
    // A reversed range is refused by the loader, and with it the table.
    for (int i = 3; i < 7 && ok; i += 2) {
      ok = valid_port_range(*f[i] + ":" + *f[i + 1]);
      if (!ok) check_failed("port_trigger", *f[i] + ":" + *f[i + 1], "port range");
    }
    // Without the TRIGGER extension the entry is left out even when its fields are valid.
    if (!ok || !fw_has_ext(rs, EXT_TRIGGER)) continue;
    const char *t1 = f[3]->c_str(), *t2 = f[4]->c_str(), *r1 = f[5]->c_str(), *r2 = f[6]->c_str();
    // "both" is no protocol for iptables: it becomes a tcp and a udp rule, each with the trigger
    // protocol "all", so that either one opens the related ports for both.
    if (proto == "both") {
      for (const char *p : {"tcp", "udp"})
        ipt_line(rs, "-A",
                 "trigger_out -p %s --dport %s:%s -j TRIGGER --trigger-type out --trigger-proto all "
                 "--trigger-match %s-%s --trigger-relate %s-%s",
                 p, t1, t2, t1, t2, r1, r2);
    } else {
      ipt_line(rs, "-A",
               "trigger_out -p %s -m %s --dport %s:%s -j TRIGGER --trigger-type out --trigger-proto %s "
               "--trigger-match %s-%s --trigger-relate %s-%s",
               proto.c_str(), proto.c_str(), t1, t2, proto.c_str(), t1, t2, r1, r2);
    }
  }
}
