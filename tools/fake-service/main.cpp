// orbika-fake-service: the tests' stand-in for the point-of-sale service as a program of its own, for
// demos and for the idle benchmark. It listens on 127.0.0.1 (port 8787 unless told), prints its
// address, then one line per request it receives, until Ctrl+C or a polite kill. Run again with
// --queue-job or --queue-payment, it hands work to the copy that is running.

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "config/secret.h"
#include "fake_service.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;
using orbika::json::Json;
using orbika::testing::FakeService;

// The defaults quoted here (8787, 2 and 20) are typed by hand, so a change in Options or
// kDefaultPort needs the same change in this text. It goes to stdout for --help and to stderr for
// a command line that Parse rejects.
constexpr std::string_view kUsage =
    "usage: orbika-fake-service [--port N] [--token T] [--poll-seconds N] [--heartbeat-seconds N]\n"
    "                           [--printer NAME] [--pair [--force]]\n"
    "       orbika-fake-service --queue-job DOCUMENT [--printer NAME] [--paper 58|80] [--port N]\n"
    "       orbika-fake-service --queue-payment AMOUNT_CENTS [--terminal ID] [--port N]\n"
    "       orbika-fake-service --help\n"
    "  --port N               the port on 127.0.0.1 (default 8787)\n"
    "  --token T              the device token requests must carry (default: a fixed token of the\n"
    "                         service's form)\n"
    "  --poll-seconds N       the settings handed to the agent (default 2 and 20)\n"
    "  --heartbeat-seconds N\n"
    "  --printer NAME         the venue's receipt printer in the settings, e.g. tcp://127.0.0.1:9100;\n"
    "                         with --queue-job, the printer of that job only\n"
    "  --pair                 store a pairing with this service in the configuration directory of\n"
    "                         this environment, as the agent's pairing would; refused when the\n"
    "                         computer is paired already, unless --force is given\n"
    "  --queue-job DOCUMENT   hand the running service a receipt job with this document (a file)\n"
    "  --queue-payment AMOUNT hand the running service a card payment of AMOUNT minor units (GEL);\n"
    "                         --terminal names the venue_payment_terminal_id it is for\n"
    "Any pairing code is accepted. Prints \"listening <url>\", then \"<method> <path> <client port>\"\n"
    "for every request, with the body of job acknowledgements and payment results. Settings, venue\n"
    "printers, payment terminals and heartbeat answer from one state in memory, so a change made\n"
    "through one shows in the others; the venue's logo is served at /fake/logo.png. POST /fake/replies\n"
    "with {\"route\": \"POST /api/print-agent/pair\", \"status\": 422, \"body\": {...}} makes the next\n"
    "request of that route get that answer (\"sticky\": true, every request); DELETE /fake/replies\n"
    "forgets them all. A JSON array POSTed to /fake/printers becomes the venue printers.\n"
    "\n"
    "The update manifest, GET /print-agent/update-manifest, answers 204 until a release is offered:\n"
    "POST /fake/update with {\"version\": \"9.9.9\"} offers one, whose artifact is served under\n"
    "/fake/artifacts/; DELETE /fake/update withdraws it. More keys: \"program\" (the new program's text)\n"
    "or \"size\" (that many made-up bytes), \"packing\" (\"plain\", \"tar.gz\" or \"zip\"), \"programName\"\n"
    "(default orbika-agent), \"platform\" (linux), \"arch\" (amd64), \"channel\", \"digestAlgo\" (sha256 or\n"
    "sha512), \"sign\" (Ed25519 with the tests' key, tests/support/update_test_key.h, which only a build\n"
    "configured with -DORBIKA_UPDATE_PUBLIC_KEY=<its public key> accepts), \"wrongDigest\" and\n"
    "\"wrongSignature\" (for failures), \"absoluteUrl\". For example:\n"
    "  curl -d '{\"version\":\"9.9.9\",\"packing\":\"tar.gz\"}' http://127.0.0.1:8787/fake/update\n"
    "\n"
    "Trying the agent by hand, from the repository folder, with B=build/release (or build/dev):\n"
    "  1. start the service:\n"
    "       $B/tools/fake-service/orbika-fake-service\n"
    "  2. pair the agent with it (any code is accepted), then run it; ORBIKA_PAY_DEV=approved lets\n"
    "     its payment simulator approve every payment:\n"
    "       $B/src/orbika-agent --pair 123456 --server http://127.0.0.1:8787 --no-autostart\n"
    "       ORBIKA_PAY_DEV=approved $B/src/orbika-agent --headless --no-autostart\n"
    "  3. queue a receipt (\"$B/tools/fake-printer/orbika-fake-printer --out /tmp\" is the printer):\n"
    "       $B/tools/fake-service/orbika-fake-service --queue-job tools/receipt/sample-receipt.json \\\n"
    "           --printer tcp://127.0.0.1:9100\n"
    "  4. queue a card payment of 12.50 GEL:\n"
    "       $B/tools/fake-service/orbika-fake-service --queue-payment 1250\n"
    "With --port N, the server is http://127.0.0.1:N and the queueing commands take --port N too.\n";

constexpr std::string_view kDefaultToken = "orb_fakeservice0123456789abcdefghijklmn";
// Method and path in one string, the form in which the service is asked about a route; Serve's
// printing thread uses it to notice each poll.
constexpr std::string_view kNextJob = "GET /api/print-agent/jobs/next";
constexpr int kDefaultPort = 8787;

// What the command line asked for. Left at its defaults it means serving; a jobDocument or
// paymentCents turns the run into a short-lived client of a service that is already running.
struct Options {
  bool help = false;
  // Kept as long long so that one ParseNumber serves all the numbers; Parse limits it to 1..65535,
  // which is what lets later code narrow it to int.
  long long port = kDefaultPort;
  std::string token{kDefaultToken};
  long long pollSeconds = 2;
  long long heartbeatSeconds = 20;
  std::string printer;
  bool pair = false;
  bool force = false;
  std::string jobDocument;
  // 0 stands for "not given", and QueueJob then leaves paper_width out of the job.
  long long paper = 0;
  std::optional<long long> paymentCents;
  // Optional rather than 0 for "not given", so every number typed, 0 included, is passed on.
  std::optional<long long> terminal;
};

// Accepts the text only if all of it is a number: from_chars stops at the x of "80x", so end falls
// short and the result is false, though out already holds 80. Empty text and a leading plus fail
// as well, while a minus sign is accepted, so callers that need a positive number check for it
// themselves.
bool ParseNumber(std::string_view text, long long& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Parses into a plain number first, which selects the overload above, so that out keeps its old
// state when the text is no number.
bool ParseNumber(std::string_view text, std::optional<long long>& out) {
  long long n = 0;
  if (!ParseNumber(text, n)) return false;
  out = n;
  return true;
}

// Flags without a value are dealt with first; whatever is left is taken to need the next argument,
// even one that starts with dashes. A repeated option overwrites the earlier one. On false the
// options may be half filled, and main drops them.
bool Parse(const std::vector<std::string_view>& args, Options& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after this, so a bad option later in the line still ends in the usage
      // error instead of the help.
      options.help = true;
      continue;
    }
    if (arg == "--pair" || arg == "--force") {
      (arg == "--pair" ? options.pair : options.force) = true;
      continue;
    }
    // Reached by an option that lacks its value, and equally by an unknown word at the end of the
    // line.
    if (i + 1 == args.size()) return false;
    const std::string_view value = args[++i];
    if (arg == "--token") {
      options.token = value;
    } else if (arg == "--printer") {
      options.printer = value;
    } else if (arg == "--queue-job") {
      options.jobDocument = value;
    } else if (arg == "--port") {
      // The range check matters beyond from_chars: 70000 is a fine long long but no port.
      if (!ParseNumber(value, options.port) || options.port <= 0 || options.port > 65535) return false;
    } else if (arg == "--paper") {
      if (!ParseNumber(value, options.paper)) return false;
    } else if (arg == "--queue-payment") {
      // The value is read only after ParseNumber has succeeded and so has filled it; zero and
      // negative amounts are refused here, before anything is sent.
      if (!ParseNumber(value, options.paymentCents) || *options.paymentCents <= 0) return false;
    } else if (arg == "--terminal") {
      if (!ParseNumber(value, options.terminal)) return false;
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

// Writes the settings and token an agent would hold after pairing with this service. It needs a
// constructed service, because the URL and logo address come from it, and the token is the same
// one Serve demands of requests.
bool StorePairing(const FakeService& service, const Options& options) {
  const auto current = orbika::config::LoadChecked();
  // Settings that cannot be read stop the pairing rather than pass for an unpaired computer, since
  // the update below would replace what they say.
  if (!current) {
    std::fprintf(stderr, "pair: cannot read the settings: %s\n", current.error().Text().c_str());
    return false;
  }
  // A DeviceID other than 0 is the mark of a paired computer. The update below stores 1, so a
  // second --pair run in the same environment is refused unless --force is given.
  if (current->DeviceID != 0 && !options.force) {
    std::fprintf(stderr, "pair: this computer is already paired (server %s); --force replaces that pairing\n",
                 current->Server.c_str());
    return false;
  }
  const auto [cfg, saved] = orbika::config::Update([&](orbika::config::Config& c) {
    c.Server = service.URL();
    c.DeviceID = 1;
    c.DeviceName = "Fake service device";
    c.VenueName = "Test Venue";
    c.VenueLogoURL = service.LogoURL();
    // Without --printer this clears whatever printer the settings named before.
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

// Hands one job or operation to the service running on the port; says what became of it.
int SendToRunning(const Options& options, const std::string& route, const Json& body) {
  httplib::Client client("127.0.0.1", static_cast<int>(options.port));
  client.set_connection_timeout(5s);
  const auto answer = client.Post(route, orbika::json::Dump(body), "application/json");
  // No answer at all, such as a refused connection, is told apart from an answer with an error
  // status, because the first usually means that the service was not started or uses another port.
  if (!answer) {
    std::fprintf(stderr, "no fake service answers on 127.0.0.1:%lld (%s)\n", options.port,
                 httplib::to_string(answer.error()).c_str());
    return 1;
  }
  if (answer->status != 200) {
    std::fprintf(stderr, "the fake service refused it: %d %s\n", answer->status, answer->body.c_str());
    return 1;
  }
  std::printf("queued %s\n", answer->body.c_str());
  return 0;
}

// Reads and parses the document here, so a missing file or broken JSON is reported by name without
// contacting the service. The parsed value is nested in the job as JSON, not as a quoted string.
int QueueJob(const Options& options) {
  const auto raw = orbika::platform::ReadFile(options.jobDocument);
  if (!raw) {
    std::fprintf(stderr, "%s\n", raw.error().Text().c_str());
    return 1;
  }
  auto document = orbika::json::Parse(*raw);
  if (!document) {
    std::fprintf(stderr, "%s: %s\n", options.jobDocument.c_str(), document.error().Text().c_str());
    return 1;
  }
  Json job = {{"document", std::move(*document)}};
  if (!options.printer.empty()) job["printer"] = options.printer;
  if (options.paper != 0) job["paper_width"] = options.paper;
  return SendToRunning(options, "/fake/jobs", job);
}

// Relies on main calling it only when paymentCents is set. An amount of 1250 goes out as
// amount_cents 1250, which is 12.50 GEL.
int QueuePayment(const Options& options) {
  Json operation = {{"amount_cents", *options.paymentCents}, {"currency", "GEL"}, {"payment_method", "card"}};
  if (options.terminal) operation["venue_payment_terminal_id"] = *options.terminal;
  return SendToRunning(options, "/fake/operations", operation);
}

// Prints the requests recorded since the last call; what the agent reports about its work in full.
void PrintNew(const FakeService& service, std::size_t& printed) {
  // The caller keeps the count of lines already printed, which works as long as the recorded list
  // only grows: with 3 printed and 5 recorded, entries 3 and 4 are written and the count becomes
  // 5.
  const auto requests = service.Requests();
  for (; printed < requests.size(); ++printed) {
    const auto& r = requests[printed];
    const bool report = r.method == "POST" && (r.path.ends_with("/ack") || r.path.ends_with("/result"));
    std::printf("%s %s %d%s%s\n", r.method.c_str(), r.path.c_str(), r.remotePort, report ? " " : "",
                report ? r.body.c_str() : "");
  }
  // Output to a pipe or file is buffered in blocks, so without the flush a reader following the
  // lines would get them late.
  std::fflush(stdout);
}

int Serve(const Options& options) {
  // Before the service's threads exist, so that the signal waits for the main thread.
  orbika::platform::BlockTerminationSignals();

  // An optional lets the construction sit inside the try block while the service itself lives
  // until the function returns, past the join of the thread that uses it.
  std::optional<FakeService> service;
  try {
    service.emplace(static_cast<int>(options.port));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s (is another one running?)\n", e.what());
    return 1;
  }
  // Token, settings and venue are in place before the "listening" line is printed, so whoever
  // waits for that line meets a service that is fully set up.
  service->RequireToken(options.token);
  service->SetConfig({{"printer", options.printer},
                      {"paper_width", 80},
                      {"poll_seconds", options.pollSeconds},
                      {"heartbeat_seconds", options.heartbeatSeconds},
                      {"printing_enabled", true},
                      {"payments_enabled", true}});
  service->SetVenue({{"name", "Test Venue"}, {"logo_url", service->LogoURL()}});
  // Comes before the announcement too: a refused pairing ends the program without ever claiming to
  // listen.
  if (options.pair && !StorePairing(*service, options)) return 1;
  std::printf("listening %s\n", service->URL().c_str());
  std::fflush(stdout);

  // Lines go out as each poll arrives (the requests of its turn with it), and at least every
  // second for anything else.
  std::atomic<bool> stop{false};
  std::thread printer([&] {
    std::size_t printed = 0;
    // Each round waits for one more poll than is recorded so far, so with 4 recorded it wakes at
    // the fifth or after a second. That second also bounds how long a stop request can go
    // unnoticed.
    while (!stop.load()) {
      (void)service->WaitFor(kNextJob, service->Requests(kNextJob).size() + 1, 1s);
      PrintNew(*service, printed);
    }
    // Catches requests that arrived after the last round had printed but before the stop was seen.
    PrintNew(*service, printed);
  });
  orbika::platform::WaitForTerminationSignal();
  // Must precede the join, which would otherwise wait for a loop that never ends. The join in turn
  // must come before the return, as the thread holds references to locals of this function.
  stop.store(true);
  printer.join();
  return 0;
}

}  // namespace

// Exit codes: 2 for a command line that cannot be understood, 1 when the chosen work fails, 0
// otherwise.
int main(int argc, char** argv) {
  Options options;
  if (!Parse(std::vector<std::string_view>(argv + 1, argv + argc), options)) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  if (options.help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  // The order decides when several modes are asked for: a job goes before a payment, and either
  // one goes before serving, so --pair has no effect beside them.
  if (!options.jobDocument.empty()) return QueueJob(options);
  if (options.paymentCents) return QueuePayment(options);
  return Serve(options);
}
