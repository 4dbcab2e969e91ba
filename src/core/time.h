// Wall-clock instants as the index files and the configuration record them:
// nanosecond resolution plus the UTC offset of the zone the instant was taken
// in. The zero value (0001-01-01 00:00:00 UTC) means "not set".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorix::core {

class Time {
 public:
  // Seconds from 0001-01-01 to 1970-01-01.
  static constexpr int64_t kUnixToInternal = 62135596800LL;

  Time() = default;  // the zero time

  static Time Now();  // local zone
  // The instant `unix_sec`.`nsec` in the machine's local zone.
  static Time FromUnix(int64_t unix_sec, int32_t nsec = 0);
  // The instant with an explicit zone offset (seconds east of UTC).
  static Time FromUnixWithOffset(int64_t unix_sec, int32_t nsec, int32_t offset_sec);
  // The instant given in the internal form (see InternalSeconds()); `utc`
  // marks a value that carries no zone.
  static Time FromInternal(int64_t internal_sec, int32_t nsec, int32_t offset_sec, bool utc) {
    Time t;
    t.sec_ = internal_sec;
    t.nsec_ = nsec;
    t.offset_ = utc ? 0 : offset_sec;
    t.utc_ = utc;
    return t;
  }
  // Parses RFC 3339 with optional fractional seconds ("2024-05-01T10:00:00.5+02:00", "...Z").
  static Result<Time> ParseRFC3339(std::string_view text);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const { return sec_ - kUnixToInternal; }
  int32_t Nanosecond() const { return nsec_; }
  int64_t UnixNano() const { return Unix() * 1000000000LL + nsec_; }
  // Seconds since 0001-01-01 UTC (the zero time is 0).
  int64_t InternalSeconds() const { return sec_; }
  int32_t OffsetSeconds() const { return offset_; }
  // True when the value carries no zone (UTC as written by a "Z" or the zero time).
  bool IsUTC() const { return utc_; }

  // RFC 3339 with as many fractional digits as needed ("2006-01-02T15:04:05.999999999Z07:00").
  std::string FormatRFC3339Nano() const;
  // "2006-01-02 15:04:05" in the value's own zone.
  std::string FormatDateTime() const;

  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool operator<(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o < *this; }
  bool Before(const Time& o) const { return *this < o; }
  // Same instant and same zone offset.
  bool Identical(const Time& o) const { return *this == o && offset_ == o.offset_ && utc_ == o.utc_; }

 private:
  int64_t sec_ = 0;      // seconds since 0001-01-01 UTC
  int32_t nsec_ = 0;     // [0, 1e9)
  int32_t offset_ = 0;   // seconds east of UTC
  bool utc_ = true;      // no zone attached
};

// Offset of the local zone at the given Unix second.
int32_t LocalOffsetAt(int64_t unix_sec);

}  // namespace quorix::core
