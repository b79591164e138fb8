// Generic netlink by hand: the messages are small and few, and each reply
// is walked with bounds before anything is read from it.
#include "platform/genl.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Builds generic netlink messages as byte strings, sends them over one socket and hands the
// attributes of the replies to a callback. A caller first resolves a family name to its number,
// which is itself a request to the kernel's controller family, and then uses that number for its
// own requests. The attribute readers return views into the caller's bytes, so those bytes must
// outlive them. The socket keeps a sequence number that ties replies to the latest request, so
// requests on it must not overlap.
constexpr size_t kAttrHeader = 4;

// Rounds up to a multiple of four: 9 becomes 12, and 12 stays 12.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

template <typename T>
std::optional<T> fixed(std::optional<std::string_view> a) {
  if (!a || a->size() < sizeof(T)) return std::nullopt;
  T v;
  // Copied rather than cast, as a view gives no promise of alignment. A longer payload is accepted
  // and its first bytes are used.
  std::memcpy(&v, a->data(), sizeof v);
  return v;
}

}  // namespace

std::vector<nl_attr> nla_list(std::string_view data) {
  std::vector<nl_attr> out;
  while (data.size() >= kAttrHeader) {
    uint16_t len, type;
    std::memcpy(&len, data.data(), 2);
    std::memcpy(&type, data.data() + 2, 2);
    // len counts the header too. Below 4 the subtraction further down would wrap, and a length of
    // 0 would never advance the walk.
    if (len < kAttrHeader || len > data.size()) break;
    out.push_back({static_cast<uint16_t>(type & NLA_TYPE_MASK),
                   data.substr(kAttrHeader, len - kAttrHeader)});
    // The last attribute may come without its padding, so the step is cut to what remains.
    data.remove_prefix(std::min(align4(len), data.size()));
  }
  return out;
}

std::vector<std::optional<std::string_view>> nla_parse(std::string_view data, uint16_t maxtype) {
  std::vector<std::optional<std::string_view>> tb(size_t{maxtype} + 1);
  for (const nl_attr &a : nla_list(data))
    if (a.type <= maxtype) tb[a.type] = a.data;
  return tb;
}

std::optional<uint8_t> nla_u8(std::optional<std::string_view> a) { return fixed<uint8_t>(a); }
std::optional<uint16_t> nla_u16(std::optional<std::string_view> a) { return fixed<uint16_t>(a); }
std::optional<uint32_t> nla_u32(std::optional<std::string_view> a) { return fixed<uint32_t>(a); }
std::optional<uint64_t> nla_u64(std::optional<std::string_view> a) { return fixed<uint64_t>(a); }

void nla_put(std::string &msg, uint16_t type, std::string_view payload) {
  // The stored length leaves the padding out: a payload of 5 bytes gives 9, followed by 3 zero
  // bytes.
  uint16_t len = static_cast<uint16_t>(kAttrHeader + payload.size());
  msg.append(reinterpret_cast<const char *>(&len), 2);
  msg.append(reinterpret_cast<const char *>(&type), 2);
  msg.append(payload);
  msg.append(align4(len) - len, '\0');
}

void nla_put_u32(std::string &msg, uint16_t type, uint32_t value) {
  nla_put(msg, type, std::string_view(reinterpret_cast<const char *>(&value), sizeof value));
}

genl_socket::genl_socket() {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (fd_ < 0) return;
  sockaddr_nl sa{};
  // The port id stays 0, which lets the kernel choose a unique one at bind.
  sa.nl_family = AF_NETLINK;
  if (::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

genl_socket::~genl_socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint16_t> genl_socket::family(std::string_view name) {
  std::string attrs;
  // The terminating zero is part of the payload: "nl80211" goes out as 8 bytes.
  nla_put(attrs, CTRL_ATTR_FAMILY_NAME, std::string(name) + '\0');
  std::optional<uint16_t> id;
  int r = request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, attrs, false, [&](std::string_view a) {
    if (auto v = nla_u16(nla_parse(a, CTRL_ATTR_FAMILY_ID)[CTRL_ATTR_FAMILY_ID])) id = *v;
  });
  return r == 0 ? id : std::nullopt;
}

int genl_socket::request(uint16_t family, uint8_t cmd, std::string_view attrs, bool dump,
                         const std::function<void(std::string_view)> &fn, int timeout_ms) {
  if (fd_ < 0) return -EBADF;
  // Room for both headers is set aside first, because nlmsg_len needs the final size. They are
  // copied in once the attributes are appended.
  std::string msg(NLMSG_HDRLEN + GENL_HDRLEN, '\0');
  msg += attrs;
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(msg.size());
  h.nlmsg_type = family;
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (dump ? NLM_F_DUMP : 0);
  // Replies still queued from an earlier request that timed out carry an older number and are
  // skipped in the loop below.
  h.nlmsg_seq = ++seq_;
  genlmsghdr g{};
  g.cmd = cmd;
  g.version = 1;
  std::memcpy(msg.data(), &h, sizeof h);
  std::memcpy(msg.data() + NLMSG_HDRLEN, &g, sizeof g);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) < 0)
    return -errno;
  std::vector<char> buf(32768);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int pr = ::poll(&p, 1, timeout_ms);
    if (pr == 0) return -ETIMEDOUT;
    if (pr < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    std::string_view rest(buf.data(), static_cast<size_t>(n));
    while (rest.size() >= NLMSG_HDRLEN) {
      nlmsghdr r;
      std::memcpy(&r, rest.data(), sizeof r);
      if (r.nlmsg_len < NLMSG_HDRLEN || r.nlmsg_len > rest.size()) break;
      std::string_view body = rest.substr(NLMSG_HDRLEN, r.nlmsg_len - NLMSG_HDRLEN);
      // Advanced before the checks that follow, so that their continue statements move on to the
      // next message.
      rest.remove_prefix(std::min<size_t>(NLMSG_ALIGN(r.nlmsg_len), rest.size()));
      if (r.nlmsg_seq != seq_) continue;
      if (r.nlmsg_type == NLMSG_DONE) return 0;
      if (r.nlmsg_type == NLMSG_ERROR) {
        int err = 0;
        if (body.size() >= sizeof err) std::memcpy(&err, body.data(), sizeof err);
        // An error of 0 is the acknowledgement. It ends a plain request, while a dump goes on
        // until NLMSG_DONE.
        if (err != 0 || !dump) return err;
        continue;
      }
      // The view points into buf, which the next recv overwrites, so fn must copy what it wants to
      // keep.
      if (body.size() >= GENL_HDRLEN) fn(body.substr(GENL_HDRLEN));
    }
  }
}
