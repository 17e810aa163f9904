#include "platform/spooler.h"

#include <cups/cups.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace orbika::platform {
namespace {

using namespace std::chrono_literals;
using Clock = Context::SteadyClock;

// libcups cannot be woken from its waits; instead it asks a callback each time a wait has been quiet
// for this long, so this is how late a cancellation may be noticed.
constexpr double kPollSeconds = 0.25;
// A scheduler that stays silent for this long is given up on, also when the caller set no deadline.
constexpr std::time_t kIdleLimitSeconds = 60;
constexpr auto kConnectLimit = 30s;
constexpr std::size_t kWritePiece = 256 * 1024;
// Cancelling a job that could not be sent whole still runs after the caller's context has ended.
constexpr auto kCleanupLimit = 5s;

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
struct DestFree {
  void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
struct DestInfoFree {
  void operator()(cups_dinfo_t* info) const { cupsFreeDestInfo(info); }
};
using Http = std::unique_ptr<http_t, HttpClose>;
using Dest = std::unique_ptr<cups_dest_t, DestFree>;
using DestInfo = std::unique_ptr<cups_dinfo_t, DestInfoFree>;

struct IppFree {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppFree>;

// The failure of a CUPS call, read from libcups right after the call; a context that ended explains it
// better than the time-out libcups saw.
Error Failed(const Context& ctx, std::string_view call) {
  if (auto err = ctx.Err()) return Error::Wrap(call, *err);
  return Error::New(std::string(call) + ": " + cupsLastErrorString());
}

int KeepWaiting(http_t* http, void* data) {
  const auto* ctx = static_cast<const Context*>(data);
  return !ctx->Done() && std::time(nullptr) - httpGetActivity(http) < kIdleLimitSeconds;
}

// A connection of our own to the scheduler (not libcups' per-thread default), so that its waits
// answer to `ctx`; it must not outlive `ctx`.
Result<Http> Connect(const Context& ctx) {
  if (auto err = ctx.Err()) return Error::Wrap("httpConnect2", *err);
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit);
  if (auto deadline = ctx.Deadline()) {
    limit = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()), 1ms, limit);
  }
  Http http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                         static_cast<int>(limit.count()), nullptr));
  if (!http) return Failed(ctx, "httpConnect2");
  httpSetTimeout(http.get(), kPollSeconds, KeepWaiting, const_cast<Context*>(&ctx));
  return http;
}

// A job whose document was not sent whole is cancelled: finishing it would print a cut receipt, and
// left alone it would wait in the queue for a document that never comes.
void CancelJob(const Context& ctx, cups_dest_t* dest, int job) {
  const Context cleanup = WithTimeout(WithoutCancel(ctx), kCleanupLimit).first;
  if (auto http = Connect(cleanup)) (void)cupsCancelDestJob(http->get(), dest, job);
}

Status SendDocument(const Context& ctx, http_t* http, cups_dest_t* dest, cups_dinfo_t* info, int job,
                    std::string_view bytes) {
  const std::string docName(kSpoolerDocumentName);
  if (cupsStartDestDocument(http, dest, info, job, docName.c_str(), CUPS_FORMAT_RAW, 0, nullptr, 1) !=
      HTTP_STATUS_CONTINUE) {
    return Failed(ctx, "cupsStartDestDocument");
  }
  // libcups consults the context only when a wait goes quiet, so a long upload to a scheduler that
  // keeps reading is written in pieces, looking at the context between them. Each call writes all of
  // its piece or fails, so a short write cannot happen.
  while (!bytes.empty()) {
    if (ctx.Done()) return Failed(ctx, "cupsWriteRequestData");
    const std::string_view piece = bytes.substr(0, kWritePiece);
    if (cupsWriteRequestData(http, piece.data(), piece.size()) != HTTP_STATUS_CONTINUE) {
      return Failed(ctx, "cupsWriteRequestData");
    }
    bytes.remove_prefix(piece.size());
  }
  if (cupsFinishDestDocument(http, dest, info) > IPP_STATUS_OK_CONFLICTING)
    return Failed(ctx, "cupsFinishDestDocument");
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> SpoolerPrinters(const Context& ctx) {
  auto http = Connect(ctx);
  if (!http) return http.error();
  // The queues' names alone, as the spooler holds them: a full destination list asks some 25
  // attributes of every queue (about 17 ms for ten) and browses the network for printers nobody has
  // set up, and the page and every heartbeat list the printers.
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  static const char* const kNameOnly[] = {"printer-name"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, kNameOnly);
  const Ipp response(cupsDoRequest(http->get(), request, "/"));
  // The scheduler answers "not found" when it has no printers at all.
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<std::string>();
  if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) return Failed(ctx, "CUPS-Get-Printers");
  std::vector<std::string> names;
  for (ipp_attribute_t* name = ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME); name != nullptr;
       name = ippFindNextAttribute(response.get(), "printer-name", IPP_TAG_NAME)) {
    names.emplace_back(ippGetString(name, 0, nullptr));
  }
  // In the order a destination list has them.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
      return std::tolower(x) < std::tolower(y);
    });
  });
  return names;
}

Status SpoolerPrint(const Context& ctx, std::string_view printer, std::string_view bytes) {
  if (bytes.empty()) return Ok();
  auto http = Connect(ctx);
  if (!http) return http.error();
  const std::string name(printer);
  Dest dest(cupsGetNamedDest(http->get(), name.c_str(), nullptr));
  if (!dest) return Failed(ctx, "cupsGetNamedDest");
  DestInfo info(cupsCopyDestInfo(http->get(), dest.get()));
  if (!info) return Failed(ctx, "cupsCopyDestInfo");

  const std::string title(kSpoolerDocumentName);
  int job = 0;
  if (cupsCreateDestJob(http->get(), dest.get(), info.get(), &job, title.c_str(), 0, nullptr) >
      IPP_STATUS_OK_CONFLICTING) {
    return Failed(ctx, "cupsCreateDestJob");
  }
  Status sent = SendDocument(ctx, http->get(), dest.get(), info.get(), job, bytes);
  if (!sent) CancelJob(ctx, dest.get(), job);
  return sent;
}

}  // namespace orbika::platform
