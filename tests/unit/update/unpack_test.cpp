/*
 * Checks that one program comes out of a tar.gz or zip archive intact, and that unsuitable or
 * damaged archives end in an error. Archives are built in memory from lists of entries, so the
 * same list can be tried in both formats. Extract collects what ExtractProgram hands to its sink
 * and turns the outcome into either the bytes or the error.
 */
#include "update/unpack.h"

#include <gtest/gtest.h>

#include "archives.h"

namespace orbika::update {
namespace {

using testing::ArchiveEntry;
using Type = ArchiveEntry::Type;

// 1 MiB, well above the programs used here, so that the limit matters just where a test passes a
// smaller one.
constexpr std::uint64_t kMax = 1 << 20;

Result<std::string> Extract(const std::string& archive, ArchiveKind kind, std::uint64_t max = kMax) {
  std::string out;
  // The sink may be called with a part of the program at a time, so it appends. Bytes collected
  // before a failure are dropped with `out`.
  auto status = ExtractProgram(MemorySource(archive), kind, "orbika-agent", max, [&out](std::string_view bytes) {
    out.append(bytes);
    return Ok();
  });
  if (!status) return status.error();
  return out;
}

TEST(UnpackTest, TakesTheProgramOrTheOnlyFile) {
  const std::string program(200'000, 'P');
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
    std::string result;  // the program's bytes, or the error's text
  };
  // A single file is taken whatever its name, but among several one must be called orbika-agent. A
  // bad entry spoils the whole archive even when the program itself is fine, as in "link beside
  // the program".
  const Case cases[] = {
      {"in a folder",
       {{.name = "agent-1.3/", .type = Type::kFolder},
        {.name = "agent-1.3/README", .content = "read me"},
        {.name = "agent-1.3/orbika-agent", .content = program}},
       program},
      {"the only file", {{.name = "bin/", .type = Type::kFolder}, {.name = "bin/agent", .content = "only"}}, "only"},
      {"no program among several",
       {{.name = "a", .content = "1"}, {.name = "b", .content = "2"}},
       "updater: archive holds no orbika-agent"},
      {"empty", {}, "updater: archive holds no orbika-agent"},
      {"dot-dot",
       {{.name = "x/../../orbika-agent", .content = "p"}},
       "updater: unsafe name in archive: x/../../orbika-agent"},
      {"absolute",
       {{.name = "/usr/bin/orbika-agent", .content = "p"}},
       "updater: unsafe name in archive: /usr/bin/orbika-agent"},
      {"drive", {{.name = "C:\\orbika-agent", .content = "p"}}, "updater: unsafe name in archive: C:\\orbika-agent"},
      {"link",
       {{.name = "orbika-agent", .content = "/bin/sh", .type = Type::kSymlink}},
       "updater: archive holds a link: orbika-agent"},
      {"link beside the program",
       {{.name = "orbika-agent", .content = "p"}, {.name = "lib", .content = "/etc", .type = Type::kSymlink}},
       "updater: archive holds a link: lib"},
      {"special file",
       {{.name = "orbika-agent", .type = Type::kFifo}},
       "updater: archive holds a special file: orbika-agent"},
  };
  for (const Case& c : cases) {
    for (const auto kind : {ArchiveKind::kTarGz, ArchiveKind::kZip}) {
      SCOPED_TRACE(c.name + (kind == ArchiveKind::kZip ? " (zip)" : " (tar.gz)"));
      const std::string archive = kind == ArchiveKind::kZip ? testing::Zip(c.entries) : testing::TarGz(c.entries);
      const auto out = Extract(archive, kind);
      // Success and failure share one expected string, so an unexpected error shows its text in
      // the failure message.
      EXPECT_EQ(out ? *out : out.error().Text(), c.result);
    }
  }
  const auto stored = Extract(testing::Zip({{.name = "orbika-agent", .content = program}}, false), ArchiveKind::kZip);
  EXPECT_EQ(stored ? *stored : stored.error().Text(), program);
}

TEST(UnpackTest, RefusesDamageAndBombs) {
  const std::string program(100'000, 'P');
  const std::vector<ArchiveEntry> entries = {{.name = "orbika-agent", .content = program}};
  for (const auto kind : {ArchiveKind::kTarGz, ArchiveKind::kZip}) {
    SCOPED_TRACE(kind == ArchiveKind::kZip ? "zip" : "tar.gz");
    const std::string archive = kind == ArchiveKind::kZip ? testing::Zip(entries) : testing::TarGz(entries);
    // One byte short: 99,999 allowed for 100,000 bytes. The archive itself is far smaller, so the
    // limit has to count unpacked bytes.
    const auto tooBig = Extract(archive, kind, program.size() - 1);
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error().Text(), "updater: archive unpacks to too many bytes");
    // Nothing, a fragment of the header, half, and all but the last byte. The last must fail too:
    // both formats end in a record that is then incomplete.
    for (const std::size_t cut : {std::size_t{0}, std::size_t{10}, archive.size() / 2, archive.size() - 1}) {
      EXPECT_FALSE(Extract(archive.substr(0, cut), kind)) << "cut at " << cut;
    }
    std::string flipped = archive;
    // XOR with a value other than zero is sure to change the byte, whatever it was.
    flipped[flipped.size() / 2] ^= 0x55;
    EXPECT_FALSE(Extract(flipped, kind));
  }
  EXPECT_EQ(ArchiveKindOf("TGZ"), ArchiveKind::kTarGz);
  EXPECT_EQ(ArchiveKindOf("zip"), ArchiveKind::kZip);
  EXPECT_EQ(ArchiveKindOf("exe"), ArchiveKind::kNone);
}

}  // namespace
}  // namespace orbika::update
