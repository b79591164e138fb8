// A small generic-netlink layer: family lookup, requests and dumps, and a
// bounded walk over attributes. The boards have no netlink library to link,
// and nl80211 (radio capabilities, scan results, surveys) is all we need.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One attribute: its type (flags masked off) and its payload.
struct nl_attr {
  uint16_t type = 0;
  std::string_view data;
};

// The attributes in data, in order. The walk stops at the first one whose
// header or length does not fit in what remains, so it never reads past
// data; a length below the header's size ends it too.
std::vector<nl_attr> nla_list(std::string_view data);
// The payloads indexed by type, 0..maxtype; later duplicates win, types
// above maxtype are ignored.
std::vector<std::optional<std::string_view>> nla_parse(std::string_view data, uint16_t maxtype);
// Fixed-size payloads in host order; nullopt when the payload is shorter.
std::optional<uint8_t> nla_u8(std::optional<std::string_view> a);
std::optional<uint16_t> nla_u16(std::optional<std::string_view> a);
std::optional<uint32_t> nla_u32(std::optional<std::string_view> a);
std::optional<uint64_t> nla_u64(std::optional<std::string_view> a);

// Appends one attribute (header, payload, padding to 4 bytes) to a message.
void nla_put(std::string &msg, uint16_t type, std::string_view payload);
void nla_put_u32(std::string &msg, uint16_t type, uint32_t value);

// A generic-netlink socket, closed when it goes out of scope.
class genl_socket {
 public:
  genl_socket();
  ~genl_socket();
  genl_socket(const genl_socket &) = delete;
  genl_socket &operator=(const genl_socket &) = delete;
  bool ok() const { return fd_ >= 0; }
  // The numeric id of a family ("nl80211"); nullopt when the kernel has none.
  std::optional<uint16_t> family(std::string_view name);
  // Sends cmd with the given attributes (a dump when dump is true) and calls
  // each reply's attributes (after the generic header) with fn. Returns 0
  // when the request ended well, else a negative errno. Waits at most
  // timeout_ms for each read.
  int request(uint16_t family, uint8_t cmd, std::string_view attrs, bool dump,
              const std::function<void(std::string_view attrs)> &fn, int timeout_ms = 5000);

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};
