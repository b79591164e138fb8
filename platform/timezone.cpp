// The time zone, for this process, the daemons it starts and the C
// libraries that read /etc/TZ.
#include "platform/timezone.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/checks.h"
#include "platform/file.h"
#include "platform/shell.h"

namespace {

constexpr const char *tz_file = "/etc/TZ";

// /etc/TZ itself, or the file its link names (followed once, so a rename
// replaces the file in /tmp rather than the link in a read-only /etc).
std::string tz_target() {
  // lstat looks at the link itself; stat would follow it, and the S_ISLNK test could not succeed.
  // A missing or ordinary file is used under its own name.
  struct stat st;
  if (lstat(tz_file, &st) != 0 || !S_ISLNK(st.st_mode)) return tz_file;
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the byte count it returns sets the length of the string
  // below.
  ssize_t n = readlink(tz_file, buf, sizeof buf - 1);
  if (n <= 0) return tz_file;
  std::string target(buf, static_cast<size_t>(n));
  // A relative link counts from the folder that holds it: "../tmp/TZ" becomes "/etc/../tmp/TZ".
  if (!target.starts_with('/')) target = "/etc/" + target;
  return target;
}

}  // namespace

// Checks length and characters, not grammar: a text may pass here and still be unreadable to
// tz_offset, which then falls back to UTC or to standard time.
bool valid_posix_tz(std::string_view v) {
  if (v.empty() || v.size() > 64 || v.front() == ':') return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("+-,.:/<>", c) != nullptr;
    if (!ok) return false;
  }
  // Single dots and slashes have to pass for rules such as "M10.5.0/3", so the parent-folder form
  // ".." is refused separately.
  return v.find("..") == std::string_view::npos;
}

std::string router_timezone() {
  return setting_checked("time_zone", valid_posix_tz, "POSIX time zone").value_or("UTC0");
}

std::string update_timezone() {
  std::string tz = router_timezone();
  std::string path = tz_target();
  std::string current = read_file(path).value_or("");
  // The file is written only when its text differs, newline included; an unreadable file counts as
  // "" and is therefore written. A failed write is logged, and TZ is still set below.
  if (current != tz + "\n" && write_file(path, tz + "\n") != 0)
    kv_loginfo("service", "cannot write %s: %s", path.c_str(), strerror(errno));
  // For the daemons started after this; the program itself keeps no local
  // time (no tzset: it would bring glibc's time-zone reader in).
  setenv("TZ", tz.c_str(), 1);
  return tz;
}

namespace {

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March, so
// the leap day falls at the end and month lengths follow one formula. For 1970-01-01 the year
// becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
long long days_from_civil(long long y, int m, int d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; yoe then
  // stays within 0 to 399.
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil. It sets year, month and day only; the caller fills in the time
// and weekday.
void civil_from_days(long long z, local_clock_t &c) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  // Takes the leap days out of the day count before dividing by 365, so that the last day of a
  // leap year does not spill into the next year.
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February; these belong to the next
  // calendar year, hence the 1 added to the year below.
  long long mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2));
}

// Day 0 was a Thursday, which is 4. Adding 7 after the first remainder keeps earlier days in
// range: day -1 gives (-1 + 7 + 4) % 7 = 3, Wednesday.
int weekday(long long days) { return static_cast<int>(((days % 7) + 7 + 4) % 7); }

// A cursor that eats the text from the front. Once ok is false no method sets it back, so a caller
// may read several parts and test it once at the end.
struct tz_reader {
  std::string_view s;
  bool ok = true;

  // Skips a zone name without keeping it: either a "<...>" form, such as "<+03>", or a run of at
  // least three letters.
  bool name() {
    if (!s.empty() && s.front() == '<') {
      size_t end = s.find('>');
      if (end == std::string_view::npos) return ok = false;
      s.remove_prefix(end + 1);
      return true;
    }
    size_t n = 0;
    while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z'))) n++;
    if (n < 3) return ok = false;
    s.remove_prefix(n);
    return true;
  }
  // Reads at most three digits, so the value cannot overflow; a fourth digit stays in the text and
  // upsets the next step. The value is returned even when it is too large, so ok has to be tested
  // before it is used.
  int number(int max) {
    int v = 0, digits = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9' && digits < 3) {
      v = v * 10 + (s.front() - '0');
      s.remove_prefix(1);
      digits++;
    }
    if (digits == 0 || v > max) ok = false;
    return v;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  long long hms(int max_hours) {
    int sign = 1;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      sign = s.front() == '-' ? -1 : 1;
      s.remove_prefix(1);
    }
    // The sign covers the minutes and seconds too: "-3:30" is -(10800 + 1800) = -12600.
    long long v = static_cast<long long>(number(max_hours)) * 3600;
    for (int part = 0; part < 2 && !s.empty() && s.front() == ':'; part++) {
      s.remove_prefix(1);
      v += static_cast<long long>(number(59)) * (part == 0 ? 60 : 1);
    }
    return sign * v;
  }
  bool starts(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
};

// One switch between standard and daylight time. For 'M' the three numbers are month, week and
// weekday; the other kinds use only the first. The time is in seconds of local time and stays at
// 02:00 when the text gives none.
struct tz_rule {
  char kind = 'M';  // 'M' month.week.day, 'J' Julian 1-365 without leap days, 'N' 0-365
  int a = 0, b = 0, c = 0;
  long long time = 7200;
};

bool read_rule(tz_reader &r, tz_rule &rule) {
  if (r.starts('M')) {
    rule.kind = 'M';
    rule.a = r.number(12);
    if (!r.starts('.')) return false;
    rule.b = r.number(5);
    if (!r.starts('.')) return false;
    rule.c = r.number(6);
    // number() checks only the upper limit, so a month or week of 0 is refused here.
    if (rule.a < 1 || rule.b < 1) return false;
  } else if (r.starts('J')) {
    rule.kind = 'J';
    rule.a = r.number(365);
    if (rule.a < 1) return false;
  } else {
    rule.kind = 'N';
    rule.a = r.number(365);
  }
  // The hour may be signed and run to 167, so a switch can fall days before or after the day the
  // rule names.
  if (r.starts('/')) rule.time = r.hms(167);
  return r.ok;
}

// The local day number of the rule in year y.
long long rule_day(const tz_rule &rule, int y) {
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  long long jan1 = days_from_civil(y, 1, 1);
  // J60 is 1 March in every year: day offset 59 in 2023, and 60 in 2024, where 29 February is
  // stepped over.
  if (rule.kind == 'J') return jan1 + rule.a - 1 + (leap && rule.a >= 60 ? 1 : 0);
  if (rule.kind == 'N') return jan1 + rule.a;
  long long first = days_from_civil(y, rule.a, 1);
  long long next = rule.a == 12 ? days_from_civil(y + 1, 1, 1) : days_from_civil(y, rule.a + 1, 1);
  // Finds the first such weekday of the month, then adds whole weeks; week 5 means the last one,
  // so the loop steps back when the month is overrun. M10.5.0 in 2024: 1 October is a Tuesday, the
  // first Sunday is the 6th, four weeks on is 3 November, and one step back gives 27 October.
  long long day = first + (rule.c - weekday(first) + 7) % 7 + static_cast<long long>(rule.b - 1) * 7;
  while (day >= next) day -= 7;
  return day;
}

// Seconds east of UTC at utc.
long long tz_offset(std::string_view tz, long long utc) {
  tz_reader r{tz};
  if (!r.name()) return 0;
  // POSIX offsets count west of UTC, hence the minus: "CET-1" gives +3600.
  long long std_off = -r.hms(24);
  if (!r.ok) return 0;
  if (r.s.empty()) return std_off;
  if (!r.name()) return std_off;
  // Daylight time is one hour ahead of standard time unless the text gives its own offset.
  long long dst_off = std_off + 3600;
  if (!r.s.empty() && r.s.front() != ',') dst_off = -r.hms(24);
  tz_rule start, end;
  if (r.s.empty()) {
    start = {'M', 3, 2, 0, 7200};  // the US rules, as the C library assumes
    end = {'M', 11, 1, 0, 7200};
  } else if (!r.starts(',') || !read_rule(r, start) || !r.starts(',') || !read_rule(r, end) || !r.s.empty()) {
    return std_off;
  }
  // Catches a bad daylight offset with no rules after it: "EST5EDT99" leaves nothing to read and
  // would otherwise get the default rules.
  if (!r.ok) return std_off;
  local_clock_t c;
  // The rules are applied to the year of the local standard date; the correction rounds the day
  // down for times before 1970.
  civil_from_days((utc + std_off) / 86400 - ((utc + std_off) % 86400 < 0 ? 1 : 0), c);
  // The start is given in standard time and the end in daylight time, so each has its own offset
  // removed. For "CET-1CEST,M3.5.0,M10.5.0/3" these are 7200 - 3600 and 10800 - 7200, so both
  // switches come at 01:00 UTC.
  long long on = rule_day(start, c.year) * 86400 + start.time - std_off;
  long long off = rule_day(end, c.year) * 86400 + end.time - dst_off;
  // South of the equator daylight time runs across the new year, so its start lies after its end
  // within one year and the test becomes "after the start or before the end".
  bool dst = on < off ? (utc >= on && utc < off) : (utc >= on || utc < off);
  return dst ? dst_off : std_off;
}

}  // namespace

local_clock_t local_clock(std::string_view tz, long long utc) {
  long long t = utc + tz_offset(tz, utc);
  long long days = t / 86400, secs = t % 86400;
  // A negative remainder borrows one day: -1 becomes 23:59:59 of the day before.
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  local_clock_t c;
  civil_from_days(days, c);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.wday = weekday(days);
  return c;
}
