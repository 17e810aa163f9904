#pragma once

// What every end-to-end test of the real program shares: the program, the service's routes and a
// token of its form, a computer without printers, and the support types they use.

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "agent_process.h"
#include "base/json.h"
#include "fake_service.h"
#include "service_routes.h"
#include "file_watch.h"
#include "tcp_sink.h"
#include "temp_home.h"

namespace orbika::e2e {

using json::Json;
using orbika::testing::AgentProcess;
using orbika::testing::EnvGuard;
using orbika::testing::FakeService;
using orbika::testing::kDeviceToken;
using orbika::testing::kGoodbye;
using orbika::testing::kHeartbeat;
using orbika::testing::kNextJob;
using orbika::testing::kNextOperation;
using orbika::testing::kPairRoute;
using orbika::testing::ReadText;
using orbika::testing::Reply;
using orbika::testing::TcpSink;
using orbika::testing::TempDir;
using orbika::testing::TempHome;
using orbika::testing::WaitForText;

inline const std::filesystem::path kAgent = ORBIKA_AGENT_BIN;

// No test may see the printers of the computer it runs on: the spooler is asked at a socket where
// nothing listens. Set before any test, so every agent started inherits it.
class NoSpooler : public ::testing::Environment {
 public:
  void SetUp() override { env_.Set("CUPS_SERVER", (dir_.path() / "no-cupsd.sock").string()); }

 private:
  TempDir dir_;
  EnvGuard env_;
};

[[maybe_unused]] inline ::testing::Environment* const kNoSpooler = ::testing::AddGlobalTestEnvironment(new NoSpooler);

}  // namespace orbika::e2e
