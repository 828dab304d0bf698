/*
 * Converts between system_clock times and the date texts of the store protocols. The formatters
 * break the time down with the reentrant gmtime_r or localtime_r, so threads can call them
 * concurrently. English day and month names come from fixed tables, and ParseHttpDate looks months
 * up in the same table that HttpDate writes from.
 */
#include "cloudio/http_date.h"

#include <cstdio>
#include <ctime>

namespace ruxo::cloudio {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Meant for numeric formats, which do not depend on the locale. A result that does not fit the
// buffer comes back empty, as strftime then returns 0.
std::string FormatUtc(SystemTime t, const char* fmt) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string AmzDate(SystemTime t) { return FormatUtc(t, "%Y%m%dT%H%M%SZ"); }

// strftime's %a and %b follow the locale; the protocol wants English names.
std::string HttpDate(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string UnixDateLocal(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %s %04d", kDays[tm.tm_wday], kMonths[tm.tm_mon],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_zone ? tm.tm_zone : "UTC",
                tm.tm_year + 1900);
  return buf;
}

std::optional<SystemTime> ParseHttpDate(std::string_view text) {
  std::string s(text);
  char wday[4] = {}, mon[4] = {}, zone[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  // All eight fields must be read. The weekday is read but not compared with the date.
  if (std::sscanf(s.c_str(), "%3[^,], %d %3s %d %d:%d:%d %3s", wday, &day, mon, &year, &hh, &mm, &ss, zone) != 8) {
    return std::nullopt;
  }
  std::tm tm{};
  // Marks an unknown month, since 0 is January.
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(mon) == kMonths[i]) tm.tm_mon = i;
  }
  if (tm.tm_mon < 0 || std::string_view(zone) != "GMT") return std::nullopt;
  tm.tm_mday = day;
  // tm counts years from 1900, so 2013 is stored as 113.
  tm.tm_year = year - 1900;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace ruxo::cloudio
