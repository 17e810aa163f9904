/*
 * Asks Windows for the physical DNS host name, giving an empty string on failure.
 */
#include "platform/hostname.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace orbika::platform {

std::string HostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
  // Unlike the first size, this one leaves out the terminating null.
  name.resize(size);
  return win::Narrow(name);
}

}  // namespace orbika::platform
