// orbika-fake-printer: a network receipt printer for demos. It listens on 127.0.0.1 (port 9100
// unless told), takes one connection at a time, keeps every byte it was sent in a file of its own
// and says so, until Ctrl+C. Fresh systems often lack netcat, which would do the same.

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/path.h"
#include "platform/files.h"
#include "platform/tcp.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: orbika-fake-printer [--port N] [--out DIR]\n"
    "Listens on 127.0.0.1:N (default 9100) as a network receipt printer and writes what each\n"
    "connection sends to DIR/receipt-<n>.bin (DIR defaults to the current directory).\n";

// A printer that stops mid-job must not hold the stand-in for ever.
constexpr auto kConnectionLimit = 60s;

orbika::Result<std::string> Receive(orbika::platform::TcpStream& stream) {
  auto [ctx, cancel] = orbika::WithTimeout(orbika::Context::Background(), kConnectionLimit);
  std::string bytes;
  char chunk[16384];
  for (;;) {
    auto n = stream.Read(ctx, chunk);
    if (!n) {
      cancel();
      return n.error();
    }
    if (*n == 0) break;
    bytes.append(chunk, *n);
  }
  cancel();
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 9100;
  fs::path out = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--port" && !value.empty()) {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port == 0) {
        fmt::print(stderr, "{}", kUsage);
        return 2;
      }
    } else if (arg == "--out" && !value.empty()) {
      out = value;
    } else if (arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    } else {
      fmt::print(stderr, "orbika-fake-printer: unknown option {}\n{}", arg, kUsage);
      return 2;
    }
    ++i;
  }

  auto listener = orbika::platform::TcpListener::Listen("127.0.0.1", port);
  if (!listener) {
    fmt::print(stderr, "{}\n", listener.error().Text());
    return 1;
  }
  fmt::print("printer listening on 127.0.0.1:{}; receipts go to {}\n", port, orbika::PathText(fs::absolute(out)));
  std::fflush(stdout);
  for (int received = 1;; ++received) {
    auto stream = listener->Accept(orbika::Context::Background());
    if (!stream) {
      fmt::print(stderr, "{}\n", stream.error().Text());
      return 1;
    }
    auto bytes = Receive(*stream);
    stream->Close();
    if (!bytes) {
      fmt::print(stderr, "{}: {}\n", stream->peer(), bytes.error().Text());
      continue;
    }
    const fs::path file = out / fmt::format("receipt-{}.bin", received);
    if (auto written = orbika::platform::WriteFileAtomic(file, *bytes); !written) {
      fmt::print(stderr, "{}\n", written.error().Text());
      continue;
    }
    fmt::print("received {} bytes from {}, saved to {}\n", bytes->size(), stream->peer(), orbika::PathText(file));
    std::fflush(stdout);
  }
}
