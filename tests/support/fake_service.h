#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace orbika::testing {

// One answer the service gives, scripted by a test.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering; stopping the service cuts the wait short.
  std::chrono::milliseconds delay{0};
  // Closes the connection without any answer (after the delay).
  bool hangUp = false;
  // A body of this many bytes made up as it is sent, instead of `body`.
  std::uint64_t generatedBytes = 0;
  // The body goes without a Content-Length, in chunks.
  bool chunked = false;
  // Hangs up after this many bytes of the body.
  std::optional<std::uint64_t> cutAfter;

  static Reply Json(int status, const json::Json& body);
  static Reply Text(int status, std::string body);  // text/plain
  static Reply Empty(int status);                   // no body, e.g. 204
  static Reply HangUp();
};

// A release the service offers at its update manifest, with its one artifact.
struct OfferedRelease {
  enum class Packing { kPlain, kTarGz, kZip };
  std::string version;                       // as the manifest writes it
  std::string program;                       // the new program's bytes
  std::string programName = "orbika-agent";  // its name inside an archive
  Packing packing = Packing::kPlain;
  std::string platform = "linux";
  std::string arch = "amd64";
  std::string channel;
  std::string digestAlgo = "sha256";
  bool sign = false;            // Ed25519 with the test key of update_test_key.h
  bool wrongDigest = false;     // the digest of other bytes
  bool wrongSignature = false;  // a signature of other bytes
  bool absoluteUrl = false;     // the artifact's full address, else one relative to the manifest's
};

// One request as the service received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remotePort = 0;  // identifies the client's connection
  std::string target;  // as sent, before `path` was percent-decoded from it

  bool HasHeader(std::string_view name) const;
  std::string Header(std::string_view name) const;  // empty when absent; names match without case
  json::Json Json() const;                          // the body parsed; null when it is not JSON
};

// A stand-in for the point-of-sale service: plain HTTP on 127.0.0.1, an ephemeral port, every
// endpoint of the agent's protocol with plausible default answers, kept in memory.
//
// Routes name a request as "METHOD /path" or just "/path" (any method); paths match exactly.
// For each request the service answers, in this order:
//   1. the first reply queued for its route (Queue), used once;
//   2. the reply stuck to its route (Stick), used every time;
//   3. 401 {"code":"revoked"} when revoked and the request is not pairing;
//   4. 401 {"code":"unauthorized"} when a token is required and "Authorization: Bearer <token>"
//      is missing or wrong (pairing needs no token);
//   5. the default answer of the endpoint, or 404 for an unknown path.
// Default answers come from one state, so a change made through one endpoint shows in every later
// answer: pairing returns the required token, a device, the venue and the settings; heartbeat
// returns settings, venue printers and venue; settings applies the members it is sent and returns
// the settings; the printer and terminal endpoints keep their lists (a new id is one more than the
// largest), and the settings' single "payment_terminal" follows the list's entry of its id;
// jobs/next and operations/next hand out the queued jobs and operations, 204 when none is left;
// ack, result, goodbye and unpair answer {"ok":true}.
//
// Routes outside the protocol, which need no token (the service listens on loopback only), let
// another process queue work while the service runs, as QueueJob and QueueOperation do, and serve
// a venue logo:
//   POST /fake/jobs        a job object; "id" defaults to one more than the last, "type" to "receipt"
//   POST /fake/operations  an operation object; "id" defaults to "op-<n>", "attempt_id" to "att-<id>"
//   POST /fake/printers    a JSON array that becomes the venue printers, as SetPrinters does
//   GET /fake/logo.png     a small PNG image, for a venue whose "logo_url" is LogoURL()
//   POST /fake/replies     {"route", "status", "body" (JSON, default {}), "sticky" (default false)}:
//                          Queue, or with "sticky" Stick, that answer; 400 without route or status
//   DELETE /fake/replies   ClearScripts
//   POST /fake/update      {"version", "program" (text) or "size" (that many made-up bytes),
//                          "packing" ("plain", "tar.gz", "zip"), "programName", "platform",
//                          "arch", "channel", "digestAlgo", "sign", "wrongDigest", "wrongSignature",
//                          "absoluteUrl"}: OfferRelease; 400 without version
//   DELETE /fake/update    WithdrawRelease
//
// The update manifest (GET /print-agent/update-manifest, beside the API rather than under /api as
// the agent's updater asks for it) answers 204 until a release is offered, then a manifest of
// schema 1 with the release's one artifact, served at /fake/artifacts/<file name>.
// The first two answer {"id": <the id>}, or 400 when the body is not a JSON object; the printers
// route answers {"printers": <how many>}, or 400 when the body is not an array.
//
// Every request is recorded before it is answered. All methods are thread-safe.
class FakeService {
 public:
  static constexpr std::string_view kToken = "test-token";

  // Starts listening on `port`, or an ephemeral one for 0; throws when the port cannot be bound.
  explicit FakeService(int port = 0);
  // Stops at once: interrupts delays, closes open connections, joins the threads.
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string URL() const;  // "http://127.0.0.1:<port>", usable as a client's base
  int Port() const;
  std::string LogoURL() const;  // of the logo this service serves

  // Answers every request that waits out its reply's delay now.
  void EndDelays();

  void Queue(std::string_view route, Reply reply);
  void Stick(std::string_view route, Reply reply);
  void ClearScripts();

  // The token that authenticated requests must carry; empty accepts any request.
  void RequireToken(std::string token);
  void SetRevoked(bool revoked);

  // The settings object ("config") of every answer that carries one, venue printers ("printers" of
  // the heartbeat and printer answers) and the venue.
  void SetConfig(json::Json config);
  json::Json Config() const;
  void SetPrinters(json::Json printers);
  void SetVenue(json::Json venue);

  // Offers `release` at the update manifest from now on, replacing any earlier one.
  void OfferRelease(OfferedRelease release);
  void WithdrawRelease();
  // The address of the offered release's artifact; empty when none is offered.
  std::string ArtifactURL() const;

  void QueueJob(json::Json job);
  void QueueOperation(json::Json operation);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view route) const;
  // Waits until `count` requests match `route` and returns the count-th; none on time-out.
  std::optional<RecordedRequest> WaitFor(std::string_view route, std::size_t count = 1,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbika::testing
