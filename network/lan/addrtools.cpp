// IPv4 address arithmetic and the small tools that print address facts for
// shell scripts. Their output has no line end where scripts take it through
// command substitution.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "network/lan/lan.h"
#include "platform/board.h"
#include "platform/checks.h"

namespace {

constexpr const char *ipfmt_usage =
    "ipfmt <print option> <addr> <netmask>\n"
    "ipfmt <print option> <addr/cidr>\n"
    "\n"
    "print options:\n"
    "        b  : broadcast\n"
    "        n  : network\n"
    "        c  : cidr\n"
    "        N  : netmask\n"
    "\n";

int leading_ones(uint32_t mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  return n;
}

bool contiguous(uint32_t mask) { return prefix_to_mask(leading_ones(mask)) == mask; }

// One ioctl address of an interface, host order.
std::optional<uint32_t> if_ipv4(int fd, unsigned long request, const std::string &ifname) {
  ifreq ifr{};
  // At most one byte less than the field holds is copied; the zeroed ifr supplies the terminator.
  memcpy(ifr.ifr_name, ifname.data(), std::min(ifname.size(), sizeof ifr.ifr_name - 1));
  ifr.ifr_addr.sa_family = AF_INET;
  if (ioctl(fd, request, &ifr) < 0) return std::nullopt;
  sockaddr_in sin;
  // The netmask request answers in the same union as the address request, so one copy serves both.
  memcpy(&sin, &ifr.ifr_addr, sizeof sin);
  return ntohl(sin.sin_addr.s_addr);
}

}  // namespace

std::optional<uint32_t> inet_parse(std::string_view dotted) { return ipv4_value(dotted); }

std::string inet_text(uint32_t addr) {
  char out[16];
  snprintf(out, sizeof out, "%u.%u.%u.%u", addr >> 24, addr >> 16 & 0xff, addr >> 8 & 0xff,
           addr & 0xff);
  return out;
}

uint32_t prefix_to_mask(int len) {
  // Both ends are answered before the shift, which is undefined for a negative count or for 32.
  // For 24 the shift leaves 0xff, and its complement is 0xffffff00.
  if (len <= 0) return 0;
  if (len >= 32) return 0xffffffffu;
  return ~(0xffffffffu >> len);
}

int getmask(std::string_view netmask) {
  auto m = inet_parse(netmask);
  if (!m || !contiguous(*m)) return -1;
  return leading_ones(*m);
}

// addr and mask are written only on success; after an error they keep what the caller put there.
int inet_cidr_to_addr(std::string_view text, uint32_t &addr, uint32_t &mask) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return -22;
  auto a = inet_parse(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  if (!a || !valid_prefix_len(len, 32)) return -22;
  addr = *a;
  // std::stoi throws on text that is no number, so the length check has to come first.
  mask = prefix_to_mask(std::stoi(std::string(len)));
  return 0;
}

uint32_t inet_netaddr_of(uint32_t addr, uint32_t mask) { return addr & mask; }

uint32_t inet_bcastaddr_of(uint32_t net, uint32_t mask) { return net | ~mask; }

std::string inet_addr_to_cidr(uint32_t addr, uint32_t mask) {
  return inet_text(addr) + "/" + std::to_string(leading_ones(mask));
}

std::string get_ipfrominterface(std::string_view ifname) {
  if (!valid_ifname(ifname)) return {};
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string name(ifname);
  auto addr = if_ipv4(fd, SIOCGIFADDR, name);
  auto mask = addr ? if_ipv4(fd, SIOCGIFNETMASK, name) : std::nullopt;
  // Closed before the results are tested, so failure and success both release the socket.
  close(fd);
  if (!addr || !mask) return {};
  return inet_addr_to_cidr(*addr, *mask);
}

int ipfmt_main(int argc, char **argv) {
  if (argc < 3) {
    printf("%s\n", ipfmt_usage);
    return 0;
  }
  // Only the first character counts; an empty argument yields the terminator and ends in the
  // default case.
  char option = argv[1][0];
  uint32_t addr = 0, mask = 0;
  if (argc == 3) {
    if (inet_cidr_to_addr(argv[2], addr, mask) != 0) {
      fputs("invalid cidr string\n", stderr);
      return 1;
    }
  } else {
    auto a = inet_parse(argv[2]);
    if (!a) {
      fputs("invalid address\n", stderr);
      return 1;
    }
    auto m = inet_parse(argv[3]);
    if (!m || !contiguous(*m)) {
      fputs("invalid netmask\n", stderr);
      return 1;
    }
    addr = *a;
    mask = *m;
  }
  switch (option) {
    case 'b':
      printf("%s\n", inet_text(inet_bcastaddr_of(inet_netaddr_of(addr, mask), mask)).c_str());
      return 0;
    case 'n':
      printf("%s\n", inet_text(inet_netaddr_of(addr, mask)).c_str());
      return 0;
    case 'c':
      printf("%s\n", inet_addr_to_cidr(addr, mask).c_str());
      return 0;
    case 'N':
      printf("%s\n", inet_text(mask).c_str());
      return 0;
    default:
      // A script must see that nothing was printed.
      fprintf(stderr, "invalid option\n%s", ipfmt_usage);
      return 1;
  }
}

int getmask_main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "%s <netmask>\n", argv[0]);
    return 1;  // the exit status of the call
  }
  int len = getmask(argv[1]);
  if (len < 0) {
    fputs("invalid netmask\n", stderr);
    return 1;
  }
  printf("%d", len);
  return 0;
}

int getipmask_main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "%s <ifname>\n", argv[0]);
    return 1;  // the exit status of the call
  }
  std::string text = get_ipfrominterface(argv[1]);
  fputs(text.c_str(), stdout);
  return text.empty() ? 1 : 0;
}

int get_wanface_main(int, char **) {
  fputs(safe_get_wan_face().c_str(), stdout);
  return 0;
}

// The status is 0 even for an empty text, unlike getipmask_main, so a script has to test the
// output.
int get_wanip_main(int, char **) {
  fputs(get_wan_ipaddr().c_str(), stdout);
  return 0;
}
