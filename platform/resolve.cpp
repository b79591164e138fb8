// Host name lookup without glibc's resolver (see resolve.h).
#include "platform/resolve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/checks.h"
#include "platform/file.h"
#include "platform/shell.h"

namespace {

// glibc's defaults: 5 s for a reply, two rounds over the servers.
constexpr int kTimeoutMs = 5000;
constexpr int kTries = 2;
// A DNS header is 12 bytes: the id, the flags and four 16-bit counts. The question starts right
// behind it.
constexpr size_t kHeader = 12;

// Folds ASCII letters only, whatever the locale. It also compares questions in wire form: their
// length bytes are at most 63, below 'A' (65), so folding leaves them alone.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A line's words, up to a '#' comment.
std::vector<std::string> line_words(std::string_view line) {
  // Without a '#', find gives npos and substr keeps the whole line.
  line = line.substr(0, line.find('#'));
  return split_words(line, " \t\r");
}

// Network byte order. There is no bounds check, so the caller must know that at + 1 lies inside p.
// The casts keep bytes from 0x80 up from being sign-extended.
unsigned be16(std::string_view p, size_t at) {
  return static_cast<unsigned>(static_cast<unsigned char>(p[at])) << 8 |
         static_cast<unsigned char>(p[at + 1]);
}

// The offset just past the (possibly compressed) name at at, or 0.
size_t skip_name(std::string_view p, size_t at) {
  // Steps from length byte to length byte: for "\x03www\x00" at 20 it goes to 24, finds the 0 and
  // returns 25. Running off the end gives 0, which no real name yields, as names start behind the
  // header.
  while (at < p.size()) {
    auto len = static_cast<unsigned char>(p[at]);
    if (len == 0) return at + 1;
    // A compression pointer takes two bytes and ends the name. It is not followed, so a pointer
    // loop cannot trap the walk.
    if ((len & 0xc0) == 0xc0) return at + 2 <= p.size() ? at + 2 : 0;
    if (len & 0xc0) return 0;
    at += 1 + len;
  }
  return 0;
}

uint16_t query_id() {
  uint16_t id = 0;
  // GRND_NONBLOCK keeps a lookup early in the boot from hanging until the kernel's random pool is
  // ready; the process id and the time serve instead.
  if (getrandom(&id, sizeof id, GRND_NONBLOCK) != sizeof id)
    id = static_cast<uint16_t>(getpid() ^ time(nullptr));
  return id;
}

long long monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sends query to server and waits for its reply; a reply that does not
// belong to the query is dropped and the wait goes on.
dns_outcome ask(const std::string &server, const std::string &query, std::string &address) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
  // Only numeric addresses are accepted, so finding a server never needs a lookup itself.
  if (inet_pton(AF_INET, server.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(53);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, server.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(53);
    len = sizeof *v6;
  } else {
    return dns_outcome::failed;
  }
  int fd = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return dns_outcome::failed;
  // Connected: the kernel passes on only the server's datagrams, and a
  // server that is not there answers at once with ECONNREFUSED.
  dns_outcome out = dns_outcome::failed;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), len) == 0 &&
      send(fd, query.data(), query.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(query.size())) {
    // The deadline is fixed once, so dropped replies and interrupted waits do not extend it: a
    // stray datagram after 1200 ms leaves 3800 ms. The monotonic clock keeps this true when the
    // system time is set meanwhile.
    const long long deadline = monotonic_ms() + kTimeoutMs;
    for (long long left = kTimeoutMs; left > 0; left = deadline - monotonic_ms()) {
      pollfd pfd{fd, POLLIN, 0};
      int r = poll(&pfd, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      char buf[1500];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      std::string_view reply(buf, static_cast<size_t>(n));
      // The length test must come first, since be16 reads unchecked.
      if (reply.size() < kHeader || be16(reply, 0) != be16(query, 0)) continue;
      out = dns_read_reply(query, reply, address);
      break;
    }
  }
  close(fd);
  return out;
}

}  // namespace

resolv_conf parse_resolv_conf(std::string_view text) {
  resolv_conf conf;
  for (const std::string &line : split_words(text, "\n")) {
    std::vector<std::string> w = line_words(line);
    if (w.size() >= 2 && w[0] == "nameserver" && (valid_ipv4(w[1]) || valid_ipv6(w[1]))) {
      conf.servers.push_back(w[1]);
    } else if (w.size() >= 2 && (w[0] == "search" || w[0] == "domain")) {
      // The last of them wins, as in glibc.
      conf.search.assign(w.begin() + 1, w.end());
    }
  }
  // Leaves resolve_ipv4 with at least one server to ask.
  if (conf.servers.empty()) conf.servers.emplace_back("127.0.0.1");
  return conf;
}

std::optional<std::string> hosts_lookup(std::string_view hosts, std::string_view name) {
  for (const std::string &line : split_words(hosts, "\n")) {
    std::vector<std::string> w = line_words(line);
    // Lines with an IPv6 address are passed over, so a name listed under both kinds still gets its
    // IPv4 address.
    if (w.size() < 2 || !valid_ipv4(w[0])) continue;
    for (size_t i = 1; i < w.size(); ++i)
      if (same_name(w[i], name)) return w[0];
  }
  return std::nullopt;
}

std::vector<std::string> dns_candidates(std::string_view name, const std::vector<std::string> &search) {
  if (name.ends_with('.')) return {std::string(name.substr(0, name.size() - 1))};
  std::vector<std::string> out;
  bool dotted = name.find('.') != std::string_view::npos;
  // With the search list "lan home", "nas" gives nas.lan, nas.home, nas, while "nas.office" gives
  // nas.office first, then nas.office.lan and nas.office.home.
  if (dotted) out.emplace_back(name);
  for (const std::string &domain : search)
    if (!domain.empty()) out.push_back(std::string(name) + "." + domain);
  if (!dotted) out.emplace_back(name);
  return out;
}

std::string dns_query(uint16_t id, std::string_view name) {
  // 253 characters of text become 255 bytes on the wire, the protocol's limit: one more length
  // byte in front and the root's zero at the end.
  if (name.empty() || name.size() > 253) return {};
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  // The explicit length is needed because the literal holds zero bytes. With the id this makes the
  // 12 bytes of kHeader.
  q += std::string_view("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD, one question
  for (size_t start = 0; start <= name.size();) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return {};
    q += static_cast<char>(len);
    q += name.substr(start, len);
    start = dot + 1;
  }
  q += std::string_view("\x00\x00\x01\x00\x01", 5);  // root, type A, class IN
  return q;
}

dns_outcome dns_read_reply(std::string_view query, std::string_view reply, std::string &address) {
  // These lengths keep the header reads and both substr calls below in range.
  if (query.size() <= kHeader || reply.size() < query.size()) return dns_outcome::failed;
  if (be16(reply, 0) != be16(query, 0)) return dns_outcome::failed;
  unsigned flags = be16(reply, 2);
  if (!(flags & 0x8000) || (flags & 0x7800) != 0) return dns_outcome::failed;  // a reply, a query's
  unsigned rcode = flags & 0x000f;
  // Code 3 (NXDOMAIN) is a verdict on the name; other errors, such as 2 (SERVFAIL), concern the
  // server, so another one may still know.
  if (rcode == 3) return dns_outcome::no_name;
  if (rcode != 0) return dns_outcome::failed;
  // The question comes back as it was asked, up to the case of its letters.
  if (be16(reply, 4) != 1 || !same_name(reply.substr(kHeader, query.size() - kHeader),
                                        query.substr(kHeader)))
    return dns_outcome::failed;
  unsigned answers = be16(reply, 6);
  // The query ends with its question, so the answers start at the same offset in the reply.
  size_t at = query.size();
  for (unsigned i = 0; i < answers; ++i) {
    at = skip_name(reply, at);
    // Ten fixed bytes follow the owner's name: type, class, a four-byte TTL and the data length,
    // hence the + 8 below.
    if (at == 0 || at + 10 > reply.size()) return dns_outcome::failed;
    unsigned type = be16(reply, at), cls = be16(reply, at + 2), rdlen = be16(reply, at + 8);
    at += 10;
    if (at + rdlen > reply.size()) return dns_outcome::failed;
    // The owner's name is not compared, as behind a CNAME the address record carries the alias's
    // target.
    if (type == 1 && cls == 1 && rdlen == 4) {
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, reply.data() + at, text, sizeof text) == nullptr) return dns_outcome::failed;
      address = text;
      return dns_outcome::found;
    }
    at += rdlen;  // a CNAME on the way, or another type
  }
  // A cut reply may have lost the record; a whole one says there is none.
  return (flags & 0x0200) ? dns_outcome::failed : dns_outcome::no_name;
}

std::optional<std::string> resolve_ipv4(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // The hosts file is searched without the final dot, but dns_candidates gets name as given,
  // because there the dot switches the search list off.
  std::string_view bare = name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
  if (auto hosts = read_file("/etc/hosts"))
    if (auto ip = hosts_lookup(*hosts, bare)) return ip;
  resolv_conf conf = parse_resolv_conf(read_file("/etc/resolv.conf").value_or(""));
  for (const std::string &candidate : dns_candidates(name, conf.search)) {
    std::string query = dns_query(query_id(), candidate);
    if (query.empty()) continue;
    // Every server twice, unless one of them knows the answer.
    bool answered = false;
    // With two silent servers, one candidate takes up to 2 x 2 x 5 s = 20 s, and each further
    // candidate as long again.
    for (int round = 0; round < kTries && !answered; ++round) {
      for (const std::string &server : conf.servers) {
        std::string address;
        dns_outcome o = ask(server, query, address);
        if (o == dns_outcome::found) return address;
        if (o == dns_outcome::no_name) {
          // Ends both loops for this candidate only; the next one is still tried.
          answered = true;
          break;
        }
      }
    }
  }
  return std::nullopt;
}
