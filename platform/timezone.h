// The router's time zone: the setting time_zone, a POSIX TZ text such as
// "CET-1CEST,M3.5.0,M10.5.0/3" (unset or refused: "UTC0").
#pragma once

#include <string>
#include <string_view>

// A POSIX TZ text: 1-64 bytes of letters, digits and "+-,.:/<>", not
// starting with ':' (a file name, which the board's C library cannot read).
bool valid_posix_tz(std::string_view v);
// Writes it to /etc/TZ (through the link when /etc/TZ is one: /etc is read
// only on the board) and makes it this process's TZ, so the daemons started
// after it inherit it and local times here use it. Returns the text.
std::string update_timezone();

// The checked time_zone setting, or "UTC0".
std::string router_timezone();
// The local wall clock at utc seconds under a POSIX TZ text (offsets and
// the DST rules Mm.w.d, Jn and n), without the C library's zone reader;
// a text it cannot read counts as UTC.
struct local_clock_t {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int wday = 4;  // 0 Sunday
};
local_clock_t local_clock(std::string_view tz, long long utc);
