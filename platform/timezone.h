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
