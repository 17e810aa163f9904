// A child process for the platform tests: it does one thing the test asks for, reports on its
// standard output, and stays alive until its standard input closes where the test needs it alive.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helper_modes.h"
#include "platform/process.h"

namespace {

using namespace orbika::testing::helper;

bool BecomeNobody() { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A raw peer of the running copy: it sends the bytes of HEX, ends its side, and reports whether any
// answer came before the running copy closed the connection.
int Send(const std::string& path, std::string_view hex, bool asNobody) {
  if (asNobody && !BecomeNobody()) {
    Say("cannot become nobody");
    return 3;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = AddressOf(path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Say(std::string("connect: ") + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return 3;
  }
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char c;
  const bool answered = ::read(fd, &c, 1) > 0;
  ::close(fd);
  Say(answered ? "answered" : "closed");
  return 0;
}

// A channel of the program NAME in DIR served by another user: it takes the lock and the socket's
// name as root, then listens as nobody, which is whom a launch's peer check sees.
int ServeAsNobody(const std::string& dir, const std::string& name) {
  const int lock = ::open((dir + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = AddressOf(dir + "/" + name + ".sock");
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0 || fd < 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || !BecomeNobody() ||
      ::listen(fd, 4) != 0) {
    Say(std::string("cannot serve: ") + std::strerror(errno));
    return 3;
  }
  Say("listening");
  WaitForInputToClose();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orbika::platform;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "lock" && argc > 2) return Lock(argv[2]);
  if (mode == "claim" && argc > 2) return Claim(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  if (mode == "send" && argc > 3) return Send(argv[2], argv[3], argc > 4 && std::string_view(argv[4]) == "nobody");
  if (mode == "serve-as-nobody" && argc > 3) return ServeAsNobody(argv[2], argv[3]);
  if (mode == "idle") return Idle();
  if (mode == "exe") {
    Say(ExecutablePath().string());
    return 0;
  }
  if (mode == "wait-signal" || mode == "quit-self") {
    BlockTerminationSignals();
    std::jthread quitter;
    if (mode == "quit-self") quitter = std::jthread([] { RequestTermination(); });
    Say("ready");
    Say(std::to_string(WaitForTerminationSignal()));
    return 0;
  }
  std::fprintf(stderr,
               "usage: platform_test_helper lock DIR | claim NAME [ARG...] | send SOCKET HEX [nobody] |\n"
               "       serve-as-nobody DIR NAME | idle | exe | wait-signal | quit-self\n");
  return 2;
}
