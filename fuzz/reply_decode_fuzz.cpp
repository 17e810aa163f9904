// Any bytes in a reply of the service decode without a crash: either into a record or into an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "api/messages.h"
#include "base/json.h"

namespace {

template <class T>
void DecodeAs(std::string_view bytes) {
  T record{};
  (void)orbika::json::Decode(bytes, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using namespace orbika::api;
  DecodeAs<HeartbeatResponse>(bytes);
  DecodeAs<PairResponse>(bytes);
  std::optional<Job> job;
  (void)DecodeNextJob(bytes, job);
  // The document is never rewritten: it is a part of the reply as it came.
  if (job && bytes.find(job->Document) == std::string_view::npos) std::abort();
  NextOperationReply operation;
  (void)DecodeNextOperation(bytes, operation);
  DecodeAs<PrintersReply>(bytes);
  DecodeAs<TerminalsReply>(bytes);
  DecodeAs<ErrorBody>(bytes);
  return 0;
}
