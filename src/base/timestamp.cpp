/*
 * Turns clock readings into RFC 3339 or log text and reads RFC 3339 text back. Both formatters go
 * through ToCivil, which applies the UTC offset before the calendar split, so date and hour agree.
 * The parser walks the text with one shared position that ReadDigits and Expect advance, checks
 * the date and time ranges once the text is read, and only then does the arithmetic.
 */
#include "base/timestamp.h"

#include <fmt/format.h>

#include <cstdint>

namespace orbika {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

struct Civil {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<nanoseconds> time;
};

// Splits a wall time shifted by `offset` into calendar date and time of day.
Civil ToCivil(WallTime t, seconds offset) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()) + offset;
  // Rounding down rather than toward zero keeps moments before 1970 right: -1 ns falls in day -1,
  // leaving 23:59:59.999999999 as the time of day.
  const auto day = std::chrono::floor<days>(ns);
  return {std::chrono::year_month_day(sys_days(day)), std::chrono::hh_mm_ss<nanoseconds>(ns - day)};
}

std::string FormatCivil(const Civil& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(c.date.year()),
                     static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()), c.time.hours().count(),
                     c.time.minutes().count(), c.time.seconds().count());
}

std::string Fraction(nanoseconds subseconds) {
  auto n = subseconds.count();
  // Returning early on zero also leaves a nonzero digit for the trimming loop to stop at:
  // 250000000 becomes .250000000 and then .25.
  if (n == 0) return {};
  std::string digits = fmt::format(".{:09}", n);
  while (digits.back() == '0') digits.pop_back();
  return digits;
}

std::string Offset(seconds offset) {
  if (offset == seconds::zero()) return "Z";
  const char sign = offset < seconds::zero() ? '-' : '+';
  // The sign is already taken, so the division works on the magnitude: -19800 seconds give 330
  // minutes, written -05:30.
  const auto minutes = std::abs(offset.count()) / 60;
  return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

// The position moves only on success; after a failure `out` has no meaning.
bool ReadDigits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char ch = text[pos + i];
    if (ch < '0' || ch > '9') return false;
    out = out * 10 + (ch - '0');
  }
  pos += count;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char want) {
  if (pos >= text.size() || (text[pos] != want && !(want == 'T' && text[pos] == 't'))) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatRFC3339(WallTime t, seconds utcOffset) {
  const Civil c = ToCivil(t, utcOffset);
  return FormatCivil(c) + Fraction(c.time.subseconds()) + Offset(utcOffset);
}

std::string FormatRFC3339UTC(WallTime t) { return FormatRFC3339(t, seconds::zero()); }

Result<WallTime> ParseRFC3339(std::string_view text) {
  const auto bad = [&] { return Error::New(fmt::format("invalid time stamp \"{}\"", text)); };
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  // The fields are read strictly left to right and the chain stops at the first mismatch; past it,
  // all six numbers are set.
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, day) || !Expect(text, pos, 'T') ||
      !ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, minute) ||
      !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, second)) {
    return bad();
  }
  std::int64_t fractionNs = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth digit is refused rather than rounded away.
      if (digits == 9) return bad();
      fractionNs = fractionNs * 10 + (text[pos++] - '0');
      ++digits;
    }
    if (digits == 0) return bad();
    // Scales the digits to nanoseconds: .25 was read as 25 with two digits, and seven
    // multiplications make it 250000000.
    for (int i = digits; i < 9; ++i) fractionNs *= 10;
  }
  int offsetSeconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!ReadDigits(text, pos, 2, oh) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    offsetSeconds = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // Text left over after the offset is refused, as are dates such as 30 February and a leap second
  // written as 60.
  if (pos != text.size() || !date.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  // Subtracting the offset gives UTC: 10:04:05 at +04:00 becomes 06:04:05.
  const auto since = sys_days(date).time_since_epoch() + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                     seconds(second) - seconds(offsetSeconds);
  // The clock's nanoseconds reach only from 1677 to 2262; a stamp beyond would overflow them.
  constexpr auto kLimit = std::chrono::duration_cast<seconds>(WallTime::duration::max()) - seconds(1);
  // The comparison is in whole seconds, ahead of the conversion; the second held back by kLimit
  // leaves room for the fraction.
  if (since > kLimit || since < -kLimit) return bad();
  return WallTime(std::chrono::duration_cast<WallTime::duration>(since + nanoseconds(fractionNs)));
}

std::string FormatLogStamp(WallTime t, seconds utcOffset) {
  const Civil c = ToCivil(t, utcOffset);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", static_cast<int>(c.date.year()),
                     static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()), c.time.hours().count(),
                     c.time.minutes().count(), c.time.seconds().count());
}

}  // namespace orbika
