// The traffic-control layer that quality of service builds on: queueing
// disciplines and classes made with `tc` argument vectors, the packet marks
// of the classes, and the ingress devices imq0/imq1.
//
// Marks. One 32-bit packet mark carries several users' fields, each under
// its own mask, so that setting one keeps the others:
//   bits  0-15  QoS class (0: not classified yet)       QOS_MARK_MASK
//   bits 16-19  FORWARD service marks (NAT loopback)    0x000f0000
//   bit  20     the firewall's WAN bit                  0x00100000
//   bits 24-31  HOTSPOT service marks                   0xff000000
// A class number is written as the flow id "1:<number>" with the same digits
// (tc reads the minor as hex; every class and filter here uses the same
// text, so they agree), so class numbers are at most 9999.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr unsigned QOS_MARK_MASK = 0xffff;
inline constexpr int QOS_MAX_CLASS = 9999;

// The mark of a class for --set-mark and --mark: "0x64/0xffff". Class 0 is
// the mark of packets not yet classified.
std::string qos_nfmark(int cls);
// The two words after `match mark` in a u32 filter: which 1 gives the
// value ("0x64"), 2 the mask ("0xffff").
std::string get_tcfmark(int cls, int which);
// The mark a firewall service uses for number n: "FORWARD", "HOTSPOT" or
// "QOS" (the class mark). "" for another name or a number out of range.
std::string get_NFServiceMark(std::string_view service, long n);

// The kernel's default queueing discipline: svqos_aqd when it is "codel",
// "fq_codel" or "pie", else "sfq"; "fq_codel" under TCP BBR. The early
// initialisation and QoS both use this, so neither overwrites the other.
void set_default_qdisc();
// The discipline set_default_qdisc loads, without TCP BBR's override
// (which needs no module of its own): "sfq", "codel", "fq_codel" or "pie".
std::string default_qdisc();

// Whether the kernel and iptables have the IMQ target and devices. Found
// once per run by a real load of one rule; without it imq0 and imq1 are IFB
// devices fed by ingress redirection (qos_redirect), logged once.
bool qos_have_imq();

// What shaping works with: the devices ("" or "xx" means none), the
// scheduler ("htb" or "hfsc"), the rates in kbit/s, the MTU and the leaf
// discipline (a checked svqos_aqd word).
struct qos_devices {
  std::string wan, imq0, imq1;
  std::string type = "htb";
  long uplink = 0, downlink = 0;
  int mtu = 1500;
  std::string aqd = "sfq";
};
// Leaf disciplines QoS knows; svqos_aqd is one of them or means "sfq".
bool valid_qos_aqd(std::string_view v);

// Root disciplines, the parent class at the rate and the classes 1:10,
// 1:20, 1:30, 1:40 and 1:100 with leaf disciplines of kind aqd, on each
// named device that exists: the WAN device at the uplink rate, imq0 and
// imq1 at the downlink rate. False (logged) when a device's scheduler could
// not be set up, as on a kernel without it.
bool init_qos(const qos_devices &devs);
// `tc filter add dev <dev> protocol <proto> parent 1: prio <prio> u32
// match mark <value> <mask> flowid 1:<cls>`: packets with the class's mark
// go to that class.
// A kernel without the u32 mark key would take such a filter as one that
// matches everything; the first filter is read back, and on such a kernel
// none is added (logged once) and qos_u32_marks() turns false: then the
// mangle rules set the class itself (CLASSIFY), which the scheduler takes
// before any filter.
void qos_mark_filter(const std::string &dev, const char *proto, int prio, int cls);
bool qos_u32_marks();
// Takes shaping off the devices (errors ignored).
void deinit_qos(const qos_devices &devs);
// Short TCP acknowledgements on the device go to the top class.
void init_ackprio(std::string_view dev);

// With IMQ: nothing (the mangle rules hand packets over). Without: the
// ingress traffic of dev is redirected to the IFB device todev, with its
// connection's mark restored first where the kernel can.
void qos_redirect(std::string_view dev, std::string_view todev);
// imq0/imq1 exist: with IMQ the module made them; without, an IFB device of
// that name is created.
void qos_ingress_device(std::string_view name);
// Whether a mangle rule with an extension the firmware's kernel has (the
// layer7 match, ipp2p) loads here; asked once per run and rule, and a
// missing one is logged once under its name.
bool qos_mangle_ext(std::string_view name, std::string_view rule);
// Takes every ingress redirection and the IFB devices away again.
void qos_remove_redirects();

// Per-client classes. A client with class base b gets the class 1:b below
// the parent, at rate up (WAN device), down (imq0) and lan (imq1), kbit/s,
// 0 meaning the parent's rate, and the leaves b+1 .. b+4, b+3 being the
// client's default; prio is the service class of the client's default leaf.
void add_client_classes(const qos_devices &devs, int base, long up, long down, long lan, long prio);
// The client leaf that a service class maps to: 100 and 10 go to b+1, 20 to
// b+2, 30 to b+3, 40 to b+4; any other to b+3.
int client_class(int base, long service_class);

// One entry of the built-in table of named filters: protocol counts from 1
// into "tcp", "udp", "both", "l7", "dpi", "p2p", "risk".
struct qos_filter {
  std::string name;
  int protocol;
  int first_port, last_port;
};
std::vector<qos_filter> get_filters_list();
// The protocol word of a filter's index, nullptr outside 1-7.
const char *qos_filter_protocol(int index);
