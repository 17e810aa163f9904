// Any bytes in a reply of the service decode without a crash: either into a record or into an error.
#include <cstddef>
#include <cstdint>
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
  DecodeAs<NextJobReply>(bytes);
  NextOperationReply operation;
  (void)DecodeNextOperation(bytes, operation);
  DecodeAs<PrintersReply>(bytes);
  DecodeAs<TerminalsReply>(bytes);
  DecodeAs<ErrorBody>(bytes);
  return 0;
}
