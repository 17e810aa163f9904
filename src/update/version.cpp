/*
 * Orders version strings by semantic version precedence to decide whether an offered release is
 * newer than the running one. CompareVersions parses both sides and compares the three core
 * numbers, then the pre-release lists; IsNewer turns the result into yes or no. Parsed identifiers
 * are views into the caller's text, so a SemVer must not outlive it.
 */
#include "update/version.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orbika::update {
namespace {

struct SemVer {
  std::uint64_t core[3] = {0, 0, 0};
  std::vector<std::string_view> pre;  // the dot-separated pre-release identifiers
};

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsIdentifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A decimal number without leading zeros and small enough to hold.
std::optional<std::uint64_t> Number(std::string_view s) {
  // Eighteen digits always fit in 64 bits, so the loop below cannot overflow.
  if (!IsDigits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(separator);
    // There is always at least one part; empty ones, as in "1..2", are left for the callers to
    // reject.
    parts.push_back(s.substr(0, at));
    if (at == s.npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::optional<SemVer> Parse(std::string_view text) {
  text = WithoutV(text);
  // Build metadata is cut off first because it may hold a '-', as in "1.0.0+a-b". It is checked
  // but not stored, so it does not affect the order.
  if (const auto plus = text.find('+'); plus != text.npos) {
    for (auto id : Split(text.substr(plus + 1), '.')) {
      if (!IsIdentifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer v;
  if (const auto dash = text.find('-'); dash != text.npos) {
    v.pre = Split(text.substr(dash + 1), '.');
    for (auto id : v.pre) {
      // Refusing "01" here means that an identifier which fails Number in ComparePre is
      // alphanumeric.
      if (!IsIdentifier(id) || (IsDigits(id) && !Number(id))) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  const auto parts = Split(text, '.');
  // Missing parts stay 0, so "1.2" equals "1.2.0".
  if (parts.size() > 3) return std::nullopt;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = Number(parts[i]);
    if (!n) return std::nullopt;
    v.core[i] = *n;
  }
  return v;
}

int Order(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Numeric identifiers compare as numbers and sort before alphanumeric ones, which compare in ASCII
// order; a shorter list that is a prefix of a longer one sorts first.
int ComparePre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) return Order(a.empty(), b.empty());  // a release outranks its pre-releases
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const auto na = Number(a[i]);
    const auto nb = Number(b[i]);
    int c = 0;
    if (na && nb) {
      c = Order(*na, *nb);
    } else if (na || nb) {
      c = na ? -1 : 1;
    } else {
      c = a[i].compare(b[i]);
      c = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // Reached when the shared identifiers are equal: "rc" sorts before "rc.1".
  return Order(a.size(), b.size());
}

}  // namespace

std::string_view WithoutV(std::string_view version) {
  if (!version.empty() && (version[0] == 'v' || version[0] == 'V')) version.remove_prefix(1);
  return version;
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  const auto va = Parse(a);
  const auto vb = Parse(b);
  if (!va || !vb) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (const int c = Order(va->core[i], vb->core[i]); c != 0) return c;
  }
  return ComparePre(va->pre, vb->pre);
}

bool IsNewer(std::string_view offered, std::string_view running) {
  // With no running version, even an offer that does not parse counts as newer; otherwise an
  // unreadable version on either side means no.
  if (running.empty()) return true;
  const auto c = CompareVersions(offered, running);
  return c && *c > 0;
}

}  // namespace orbika::update
