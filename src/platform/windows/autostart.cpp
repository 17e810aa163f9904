/*
 * Registers the program to start at logon by writing its quoted path with --hidden into the user's
 * Run key, and reports or removes that entry. Registry access goes through RunKey, which holds the
 * open key for one call and closes it on return. Enabling reads the present value first: an
 * identical command ends the call, and a legacy one has its processes stopped and a program file
 * removed before the new command replaces it. The reported state combines the registry value with
 * the agent's lock, so nothing is cached between calls.
 */
#include "platform/autostart.h"

#include <windows.h>

#include <optional>
#include <string>
#include <system_error>

#include "platform/agent_lock.h"
#include "platform/windows/wide.h"

// A value under the user's Run key, which Windows starts at logon.
namespace orbika::platform::service {
namespace fs = std::filesystem;
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"OrbikaAgent";
constexpr const wchar_t* kLegacyValueName = L"OrbikaPrintAgent";
constexpr const wchar_t* kProgramName = L"orbika-agent.exe";
constexpr const wchar_t* kLegacyProgramName = L"orbika-print-agent.exe";
// Older installations registered a command ending in " run".
constexpr std::wstring_view kLegacyCommandEnd = L" run";

class RunKey {
 public:
  // Opens the key with just the rights asked for; with create a missing key is made, otherwise it
  // counts as a failure. The reason for an empty result is left in status.
  static std::optional<RunKey> Open(REGSAM access, bool create, LSTATUS& status) {
    HKEY key = nullptr;
    status = create ? ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, access, nullptr, &key, nullptr)
                    : ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, &key);
    if (status != ERROR_SUCCESS) return std::nullopt;
    return RunKey(key);
  }
  // The moved-from object keeps a null key, so the handle is closed once.
  RunKey(RunKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  RunKey(const RunKey&) = delete;
  RunKey& operator=(const RunKey&) = delete;
  RunKey& operator=(RunKey&&) = delete;
  ~RunKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }

  // Gives nothing when the value is missing, is not a plain string or cannot be read; callers
  // can't tell these apart.
  std::optional<std::wstring> String(const wchar_t* name) const {
    for (;;) {
      // The first call only asks for the size in bytes, terminator included: a value of two
      // characters needs 6, so three characters are allocated, and the terminator is stripped
      // again after the second call.
      DWORD bytes = 0;
      if (::RegGetValueW(key_, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
      }
      std::wstring value(bytes / sizeof(wchar_t), L'\0');
      const LSTATUS status = ::RegGetValueW(key_, nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
      if (status == ERROR_MORE_DATA) continue;  // it grew in between
      if (status != ERROR_SUCCESS) return std::nullopt;
      value.resize(bytes / sizeof(wchar_t));
      while (!value.empty() && value.back() == L'\0') value.pop_back();
      return value;
    }
  }

  LSTATUS SetString(const wchar_t* name, const std::wstring& value) const {
    // The stored size is in bytes and includes the terminator: 10 characters are written as 22
    // bytes.
    return ::RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }

  LSTATUS Delete(const wchar_t* name) const { return ::RegDeleteValueW(key_, name); }

 private:
  explicit RunKey(HKEY key) : key_(key) {}
  HKEY key_;
};

// Ends every running copy of the legacy program except this process, as the legacy installation's
// program file cannot be deleted while it runs. The system's own taskkill, never one found on PATH.
void StopLegacyCopies() {
  wchar_t system[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  // A result of MAX_PATH or more is the size that would have been needed, and the buffer then
  // holds no path.
  if (n == 0 || n >= MAX_PATH) return;
  const std::wstring program = std::wstring(system, n) + L"\\taskkill.exe";
  // The command line needs a writable buffer, as CreateProcessW may change it in place.
  std::wstring command = L"\"" + program + L"\" /F /IM " + kLegacyProgramName + L" /FI \"PID ne " +
                         std::to_wstring(::GetCurrentProcessId()) + L"\"";
  STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
    return;
  }
  // taskkill ends within moments; the limit only keeps a hung one from holding up the page.
  ::WaitForSingleObject(process.hProcess, 30'000);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
}

}  // namespace

::orbika::Status EnableApp(const fs::path& programPath, const fs::path& localDir) {
  LSTATUS status = ERROR_SUCCESS;
  auto key = RunKey::Open(KEY_QUERY_VALUE | KEY_SET_VALUE, true, status);
  if (!key) return Error::Wrap("registry", win::FromWin32("open the Run key", static_cast<DWORD>(status)));
  const std::wstring command = L"\"" + programPath.wstring() + L"\" --hidden";
  const auto current = key->String(kValueName);
  if (current == command) return Ok();
  // Any other differing command, such as one with an earlier program path, is just overwritten
  // below.
  if (current && current->ends_with(kLegacyCommandEnd)) {
    StopLegacyCopies();
    std::error_code ignored;
    fs::remove(BinaryPath(localDir), ignored);
  }
  status = key->SetString(kValueName, command);
  if (status != ERROR_SUCCESS) {
    return Error::Wrap("registry", win::FromWin32("write the Run value", static_cast<DWORD>(status)));
  }
  return Ok();
}

::orbika::Status DisableApp() {
  LSTATUS status = ERROR_SUCCESS;
  auto key = RunKey::Open(KEY_SET_VALUE, false, status);
  if (!key) return Ok();  // no key, nothing registered
  key->Delete(kLegacyValueName);
  status = key->Delete(kValueName);
  // A value that is already gone is success, so disabling twice works; the legacy value's result
  // is not looked at.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return Error::Wrap("registry", win::FromWin32("delete the Run value", static_cast<DWORD>(status)));
  }
  return Ok();
}

std::string_view AutostartState(const fs::path& configDir) {
  LSTATUS status = ERROR_SUCCESS;
  auto key = RunKey::Open(KEY_QUERY_VALUE, false, status);
  if (!key || !key->String(kValueName)) return kNotInstalled;
  // The lock tells that an agent runs, however it was started, not that logon started it.
  return lock::IsHeld(configDir) ? kRunning : kInstalledNotRunning;
}

fs::path BinaryPath(const fs::path& localDir) {
  const fs::path current = localDir / kProgramName;
  std::error_code ec;
  // The legacy path is returned only when that file exists and the current one does not; with
  // neither present the answer is the current name. A failed check counts as absent.
  if (fs::exists(current, ec) || !fs::exists(localDir / kLegacyProgramName, ec)) return current;
  return localDir / kLegacyProgramName;
}

}  // namespace orbika::platform::service
