// orbika-fake-service: the tests' stand-in for the point-of-sale service as a program of its own, for
// demos and for the idle benchmark. It listens on an ephemeral port of 127.0.0.1, prints its address,
// then one line per request it receives, until Ctrl+C or a polite kill.

#include <atomic>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/secret.h"
#include "fake_service.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;
using orbika::json::Json;
using orbika::testing::FakeService;

constexpr std::string_view kUsage =
    "usage: orbika-fake-service [--token T] [--poll-seconds N] [--heartbeat-seconds N] [--printer NAME] [--pair]\n"
    "  --token T              the device token requests must carry (default: a fixed token of the\n"
    "                         service's form)\n"
    "  --poll-seconds N       the settings handed to the agent (default 2 and 20)\n"
    "  --heartbeat-seconds N\n"
    "  --printer NAME         the venue's receipt printer in the settings, e.g. tcp://127.0.0.1:9100\n"
    "  --pair                 store a pairing with this service in the configuration directory of\n"
    "                         this environment, as the agent's pairing would, so that orbika-agent\n"
    "                         started in the same environment talks to it\n"
    "Prints \"listening <url>\", then \"<method> <path> <client port>\" for every request.\n";

constexpr std::string_view kDefaultToken = "orb_fakeservice0123456789abcdefghijklmn";
constexpr std::string_view kNextJob = "GET /api/print-agent/jobs/next";

struct Options {
  std::string token{kDefaultToken};
  long long pollSeconds = 2;
  long long heartbeatSeconds = 20;
  std::string printer;
  bool pair = false;
};

bool ParseNumber(std::string_view text, long long& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool Parse(const std::vector<std::string_view>& args, Options& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--pair") {
      options.pair = true;
      continue;
    }
    if (i + 1 == args.size()) return false;
    const std::string_view value = args[++i];
    if (arg == "--token") {
      options.token = value;
    } else if (arg == "--printer") {
      options.printer = value;
    } else if (arg == "--poll-seconds") {
      if (!ParseNumber(value, options.pollSeconds)) return false;
    } else if (arg == "--heartbeat-seconds") {
      if (!ParseNumber(value, options.heartbeatSeconds)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool StorePairing(const FakeService& service, const Options& options) {
  const auto [cfg, saved] = orbika::config::Update([&](orbika::config::Config& c) {
    c.Server = service.URL();
    c.DeviceID = 1;
    c.DeviceName = "Fake service device";
    c.Printer = options.printer;
  });
  if (!saved) {
    std::fprintf(stderr, "pair: %s\n", saved.error().Text().c_str());
    return false;
  }
  if (auto stored = orbika::config::SaveToken(options.token); !stored) {
    std::fprintf(stderr, "pair: %s\n", stored.error().Text().c_str());
    return false;
  }
  return true;
}

// Prints the requests recorded since the last call.
void PrintNew(const FakeService& service, std::size_t& printed) {
  const auto requests = service.Requests();
  for (; printed < requests.size(); ++printed) {
    const auto& r = requests[printed];
    std::printf("%s %s %d\n", r.method.c_str(), r.path.c_str(), r.remotePort);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(std::vector<std::string_view>(argv + 1, argv + argc), options)) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  // Before the service's threads exist, so that the signal waits for the main thread.
  orbika::platform::BlockTerminationSignals();

  FakeService service;
  service.RequireToken(options.token);
  service.SetConfig({{"printer", options.printer},
                     {"paper_width", 80},
                     {"poll_seconds", options.pollSeconds},
                     {"heartbeat_seconds", options.heartbeatSeconds},
                     {"printing_enabled", true},
                     {"payments_enabled", false}});
  if (options.pair && !StorePairing(service, options)) return 1;
  std::printf("listening %s\n", service.URL().c_str());
  std::fflush(stdout);

  // Lines go out as each poll arrives (the requests of its turn with it), and at least every
  // second for anything else.
  std::atomic<bool> stop{false};
  std::thread printer([&] {
    std::size_t printed = 0;
    while (!stop.load()) {
      (void)service.WaitFor(kNextJob, service.Requests(kNextJob).size() + 1, 1s);
      PrintNew(service, printed);
    }
    PrintNew(service, printed);
  });
  orbika::platform::WaitForTerminationSignal();
  stop.store(true);
  printer.join();
  return 0;
}
