/*
 * Turns a Winsock error code into an Error: codes in a fixed table get set wording and a portable
 * std::errc, and the rest go to FromWin32 with their number.
 */
#include "platform/windows/socket.h"

#include <winsock2.h>

#include <string>
#include <system_error>

#include "platform/windows/wide.h"

namespace orbika::platform::win {
namespace {

struct Known {
  int code;
  std::errc errc;
  const char* text;
};

// The first row with a matching code wins, so keep codes unique.
constexpr Known kKnown[] = {
    {WSAECONNREFUSED, std::errc::connection_refused, "connection refused"},
    {WSAECONNRESET, std::errc::connection_reset, "connection reset by peer"},
    {WSAECONNABORTED, std::errc::connection_aborted, "software caused connection abort"},
    {WSAETIMEDOUT, std::errc::timed_out, "connection timed out"},
    {WSAEHOSTUNREACH, std::errc::host_unreachable, "no route to host"},
    {WSAENETUNREACH, std::errc::network_unreachable, "network is unreachable"},
    {WSAEADDRINUSE, std::errc::address_in_use, "address already in use"},
    {WSAEADDRNOTAVAIL, std::errc::address_not_available, "cannot assign requested address"},
    {WSAENOTCONN, std::errc::not_connected, "transport endpoint is not connected"},
    {WSAESHUTDOWN, std::errc::broken_pipe, "broken pipe"},
};

}  // namespace

Error SocketError(std::string_view operation, int code) {
  for (const Known& known : kKnown) {
    if (known.code == code) {
      // For "connect" and WSAECONNREFUSED the text is "connect: connection refused", and the
      // detail holds the generic connection_refused code, not the Winsock number.
      return Error::WithDetail(std::string(operation) + ": " + known.text,
                               SystemErrorDetail{std::make_error_code(known.errc)});
    }
  }
  // Winsock codes share the Win32 error number space, so the number passes on unchanged.
  return FromWin32(operation, static_cast<unsigned long>(code));
}

}  // namespace orbika::platform::win
