#include "platform/autostart.h"

#include <string>
#include <system_error>

#include "base/path.h"
#include "base/utf8.h"
#include "platform/agent_lock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

// An XDG autostart entry in the user's autostart directory, which every freedesktop.org session
// starts at logon.
namespace orbika::platform::service {
namespace fs = std::filesystem;
namespace {

constexpr const char* kEntryName = "orbika-agent.desktop";
constexpr const char* kLegacyEntryName = "orbika-print-agent.desktop";
constexpr const char* kProgramName = "orbika-agent";
constexpr const char* kLegacyProgramName = "orbika-print-agent";

Result<fs::path> AutostartDir() {
  auto base = UserConfigBase();
  if (!base) return base.error();
  return *base / "autostart";
}

// Only characters a string value can carry: UTF-8 without control characters, except those the
// value escapes.
bool Representable(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7f) return false;
  }
  return utf8::IsValid(text);
}

// One argument of an Exec key. Inside quotes only these four stay special; '%' starts a field code
// anywhere, so a literal one is doubled.
std::string QuoteExecArg(std::string_view arg) {
  std::string out = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
    } else if (c == '%') {
      out += '%';
    }
    out += c;
  }
  return out + '"';
}

// Readers undo these string escapes before they split Exec into arguments, so a backslash of the
// quoting above ends up doubled again.
std::string EscapeValue(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UnescapeValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (const char c = value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\', out += c;
    }
  }
  return out;
}

std::string EntryFor(const fs::path& programPath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orbika Agent\n"
         "Comment=Orbika printing and card payments\n"
         "Exec=" +
         EscapeValue(QuoteExecArg(PathText(programPath)) + " --hidden") +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// The unescaped Exec value of the entry's main group; empty when there is none.
std::string ExecOf(std::string_view entry) {
  bool mainGroup = false;
  while (!entry.empty()) {
    const auto end = entry.find('\n');
    std::string_view line = entry.substr(0, end);
    entry.remove_prefix(end == std::string_view::npos ? entry.size() : end + 1);
    if (line.starts_with('[')) {
      mainGroup = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!mainGroup || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (key.ends_with(' ')) key.remove_suffix(1);
    if (key != "Exec") continue;
    std::string_view value = line.substr(eq + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    return UnescapeValue(value);
  }
  return {};
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return !a.empty() && !b.empty() && fs::equivalent(a, b, ec);
}

// Older installations registered a command ending in " run"; their installed program goes. Unlike
// Windows, Linux lets a running program's file be deleted, so ours is spared explicitly. Their
// running copies are not hunted down by name: the agent lock already keeps a second copy idle, and
// a name match could hit unrelated processes.
void RemoveLegacyProgram(const fs::path& programPath, const fs::path& localDir) {
  const fs::path installed = BinaryPath(localDir);
  if (SameFile(installed, programPath) || SameFile(installed, ExecutablePath())) return;
  std::error_code ignored;
  fs::remove(installed, ignored);
}

}  // namespace

::orbika::Status EnableApp(const fs::path& programPath, const fs::path& localDir) {
  if (!Representable(PathText(programPath))) return Error::New("program path cannot be written to a desktop entry");
  auto dir = AutostartDir();
  if (!dir) return dir.error();
  const fs::path path = *dir / kEntryName;
  const std::string entry = EntryFor(programPath);

  if (auto current = ReadFile(path)) {
    if (*current == entry) return Ok();
    if (ExecOf(*current).ends_with(" run")) RemoveLegacyProgram(programPath, localDir);
  }
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return Error::FromErrorCode("mkdir " + PathText(*dir), ec);
  return WriteFileAtomic(path, entry);
}

::orbika::Status DisableApp() {
  auto dir = AutostartDir();
  if (!dir) return Ok();
  std::error_code ec;
  fs::remove(*dir / kLegacyEntryName, ec);
  const fs::path path = *dir / kEntryName;
  fs::remove(path, ec);  // a missing file is no error
  if (ec) return Error::FromErrorCode("remove " + PathText(path), ec);
  return Ok();
}

std::string_view AutostartState(const fs::path& configDir) {
  auto dir = AutostartDir();
  if (!dir || !ReadFile(*dir / kEntryName)) return kNotInstalled;
  return lock::IsHeld(configDir) ? kRunning : kInstalledNotRunning;
}

fs::path BinaryPath(const fs::path& localDir) {
  const fs::path current = localDir / kProgramName;
  std::error_code ec;
  if (fs::exists(current, ec) || !fs::exists(localDir / kLegacyProgramName, ec)) return current;
  return localDir / kLegacyProgramName;
}

}  // namespace orbika::platform::service
