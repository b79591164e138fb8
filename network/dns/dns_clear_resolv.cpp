// Stops the DNS server and leaves the resolver file without servers.
#include <cstdio>

#include "network/dns/dns.h"
#include "platform/file.h"
#include "platform/service_call.h"

int start_dns_clear_resolv() {
  stop_process("dnsmasq", "daemon");
  if (write_file("/tmp/resolv.conf", " ") != 0) perror("/tmp/resolv.conf");
  return 0;
}

// The resolver file is not restored on stop; the next start rewrites it.
int stop_dns_clear_resolv() { return 0; }
