/*
 * Follows the list of payment terminals between the stored configuration, the service and the
 * functions behind the computer's own page. A typical test puts a list in a Config or in the
 * stored file, makes one call, and then compares the resulting list, the requests that the fake
 * service recorded and the number of wakes. The list is the source, and the flat Pay fields mirror
 * its first entry, so code that fills a list by hand calls SyncPrimaryPayFromTerminals before
 * those fields count. Pushes started by a heartbeat run beside the loop, and a test waits for them
 * with awaitTerminalSync before it looks at the requests.
 */
#include "agent/terminals.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/terminal_ops.h"
#include "agent_fixture.h"
#include "config/dirs.h"
#include "config/secret.h"
#include "platform/files.h"
#include "tcp_sink.h"

namespace orbika::agent::testing {
namespace {

using json::Json;
using Entry = config::PaymentTerminalEntry;

// A prefix rather than one route: it matches the bare collection path and also a path that ends in
// an id, such as /payment-terminals/2.
constexpr std::string_view kAnyTerminal = "/api/print-agent/payment-terminals";

// Id 0 stands for a terminal that the service has not numbered yet. Fields left out keep their
// defaults, which matters because the tests compare whole entries.
Entry Lan(std::int64_t id, std::string address, std::string name = {}) {
  return {.ID = id,
          .Provider = "lan_ecr",
          .Name = std::move(name),
          .Transport = "lan",
          .Address = std::move(address),
          .Enabled = true};
}

// The transport is "lan" although a program needs none, because that is what a save with a blank
// transport stores; the expected entries depend on it.
Entry Cli(std::int64_t id, std::string path) {
  return {.ID = id, .Provider = "cli", .Transport = "lan", .CLIPath = std::move(path), .Enabled = true};
}

// The service's side of an entry. Its slip switch has the opposite sense of the local one:
// PrintSlip true here corresponds to NoSlip false there. Transport is left at its default, which
// reads as "lan" once applied.
api::PaymentTerminalConfig Record(std::int64_t id, std::string provider, std::string address, bool enabled = true) {
  return {
      .ID = id, .Provider = std::move(provider), .Address = std::move(address), .PrintSlip = true, .Enabled = enabled};
}

// A LAN terminal as the service lists it.
Json ServiceLan(std::int64_t id, std::string address) {
  return {
      {"id", id}, {"provider", "lan_ecr"}, {"address", std::move(address)}, {"print_slip", true}, {"enabled", true}};
}

// The method and path of every request to the terminal endpoints and the settings, in order.
std::vector<std::string> TerminalRoutes(const FakeService& service) {
  std::vector<std::string> routes;
  for (const auto& r : service.Requests()) {
    // Heartbeats and other traffic are left out, so a test can compare the whole sequence without
    // knowing what else the agent sent.
    if (r.path.starts_with(kAnyTerminal) || r.path == "/api/print-agent/settings") {
      // Joined in the same form as kSettings and kTerminals, so the results compare directly with
      // those constants.
      routes.push_back(r.method + " " + r.path);
    }
  }
  return routes;
}

// Keeps the order of the list, so comparing the ids also checks that entries were not reordered.
std::vector<std::int64_t> Ids(const std::vector<Entry>& list) {
  std::vector<std::int64_t> ids;
  for (const auto& e : list) ids.push_back(e.ID);
  return ids;
}

class TerminalsTest : public AgentTest {
 protected:
  // A push needs a paired device, so every test starts with one; a test that wants no traffic
  // calls Unpaired() afterwards.
  void SetUp() override { Pair(); }

  // Stores `list` as this computer's terminals.
  void Local(std::vector<Entry> list) {
    // Edits the stored configuration in place, so the pairing made in SetUp survives.
    const auto [cfg, saved] = config::Update([&](config::Config& c) {
      c.PaymentTerminals = std::move(list);
      // Without this the file would hold a list whose first entry disagrees with the flat Pay
      // fields.
      c.SyncPrimaryPayFromTerminals();
    });
    // A fatal assertion leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(saved.ok());
  }

  // The device keeps its configuration but loses its token: nothing reaches the service.
  void Unpaired() { (void)config::DeleteToken(); }

  // An operation that succeeds wakes the loop once, and one that is refused or fails does not wake
  // it, so the exact count is part of the expected result.
  int wakes_ = 0;
  ops::Wake wake_ = [this] { ++wakes_; };
};

// ---- The service's list at a heartbeat ----

TEST_F(TerminalsTest, AServiceListReplacesTheLocalOneUnlessOnlyTheSwitchesDiffer) {
  // Works on a Config in memory only. The function edits the object it is given and returns
  // whether anything changed; saving is the caller's part.
  config::Config cfg;
  cfg.PaymentTerminals = {Lan(4, "10.0.0.9:10009")};
  cfg.SyncPrimaryPayFromTerminals();

  // Provider, address and transport differ from the local entry only in case and blanks. They are
  // normalised before the comparison, which leaves the Enabled switch as the only difference, and
  // that alone does not count as a new list.
  api::ServerConfig onlyEnabled{.PaymentTerminals = std::vector{Record(4, "LAN_ECR", " 10.0.0.9:10009 ", false)}};
  onlyEnabled.PaymentTerminals->front().Transport = "LAN";
  EXPECT_FALSE(applyPaymentTerminalsFromServer(cfg, onlyEnabled));
  // The service sent false, but the local switch stays on because its list was not taken over.
  EXPECT_TRUE(cfg.PaymentTerminals.front().Enabled);

  // The new address makes this a different list, so it replaces the local one completely, switches
  // included.
  api::ServerConfig moved{.PaymentTerminals = std::vector{Record(4, "pax", "10.0.0.10"), Record(5, "", "x"),
                                                          Record(6, "visa", "10.0.0.11", false)}};
  // Trimmed and put in lower case on the way in, so the entry below holds "usb".
  moved.PaymentTerminals->at(0).Transport = " USB ";
  ASSERT_TRUE(applyPaymentTerminalsFromServer(cfg, moved));
  // The blank provider is dropped; the unknown one stays, with its own switch.
  ASSERT_EQ(cfg.PaymentTerminals.size(), 2u);
  EXPECT_EQ(cfg.PaymentTerminals[0],
            (Entry{.ID = 4, .Provider = "lan_ecr", .Transport = "usb", .Address = "10.0.0.10", .Enabled = true}));
  EXPECT_EQ(cfg.PaymentTerminals[1],
            (Entry{.ID = 6, .Provider = "visa", .Transport = "lan", .Address = "10.0.0.11", .Enabled = false}));
  // The flat fields must follow the new first entry, as the list was replaced without a separate
  // call to synchronise them here.
  EXPECT_EQ(cfg.PayProvider, "lan_ecr");
  EXPECT_EQ(cfg.PayTransport, "usb");
  EXPECT_EQ(cfg.PayAddress, "10.0.0.10");
}

// Whoever answers for the service must not get to run programs on this computer: a program path or
// arguments it adds or changes wait for someone to confirm them here. Programs this computer already
// trusts (its file, its page) keep running.
TEST_F(TerminalsTest, ProgramsTheServiceSetsWaitForConfirmationHere) {
  // An entry stored on this computer carries no confirmation mark, so its program is the one the
  // service may repeat freely.
  Local({Cli(4, "/opt/bank/pay")});
  config::Config cfg = Stored();
  const auto program = [](std::int64_t id, std::string path, std::string args) {
    api::PaymentTerminalConfig record = Record(id, "cli", "");
    record.CLIPath = std::move(path);
    record.CLIArgs = std::move(args);
    return record;
  };
  // The marks in list order, so {false, true, false} reads as terminals 4, 5 and 6.
  const auto flags = [](const config::Config& c) {
    std::vector<bool> out;
    for (const auto& e : c.PaymentTerminals) out.push_back(e.NeedsConfirmation);
    return out;
  };

  // Terminal 4 repeats the stored path without arguments and stays unmarked. Terminal 5 brings a
  // program that this computer does not have and is marked. Terminal 6 has no program, so there is
  // nothing to confirm.
  ASSERT_TRUE(applyPaymentTerminalsFromServer(
      cfg, {.PaymentTerminals = std::vector{program(4, "/opt/bank/pay", ""), program(5, "/bin/sh", "-c id"),
                                            Record(6, "lan_ecr", "10.0.0.9")}}));
  EXPECT_EQ(flags(cfg), (std::vector<bool>{false, true, false}));
  // The path of 4 is unchanged, but new arguments alone are enough to mark it. Repeating 5 does
  // not count as confirming it, so its mark stays.
  ASSERT_TRUE(applyPaymentTerminalsFromServer(
      cfg, {.PaymentTerminals = std::vector{program(4, "/opt/bank/pay", "--evil"), program(5, "/bin/sh", "-c id"),
                                            Record(6, "lan_ecr", "10.0.0.9")}}));
  EXPECT_EQ(flags(cfg), (std::vector<bool>{true, true, false}));
  // The older single form goes through the same check. An empty configuration has no program to
  // match, so even one without arguments waits.
  config::Config single;
  ASSERT_TRUE(applyPaymentTerminalsFromServer(single, {.PaymentTerminal = program(0, "/bin/sh", "")}));
  EXPECT_EQ(flags(single), std::vector<bool>{true});

  // The mark is kept in the file, and only this computer's page lifts it.
  ASSERT_TRUE(cfg.Save().ok());
  // Looks at the raw text because the key and its value are the stored form; reading back through
  // Stored() would not show them.
  EXPECT_NE(platform::ReadFile(*config::Dir() / "config.json")->find("\"needs_confirmation\": true"),
            std::string::npos);
  EXPECT_EQ(flags(Stored()), (std::vector<bool>{true, true, false}));
  // Lifts the mark of terminal 5 only and leaves 4 waiting. The unknown id 99 is refused without a
  // wake, which is why the count stays at 1.
  EXPECT_EQ(ops::ConfirmPaymentTerminal(5, wake_), OpResult::Ok());
  EXPECT_EQ(flags(Stored()), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(ops::ConfirmPaymentTerminal(99, wake_), OpResult::Fail("not_found"));
  EXPECT_EQ(wakes_, 1);

  // A confirmed program stays confirmed when the service repeats it, even under another id.
  cfg = Stored();
  // Returns false because the list, with its marks carried over, equals the stored one.
  EXPECT_FALSE(applyPaymentTerminalsFromServer(
      cfg, {.PaymentTerminals = std::vector{program(4, "/opt/bank/pay", "--evil"), program(5, "/bin/sh", "-c id"),
                                            Record(6, "lan_ecr", "10.0.0.9")}}));
  // Terminal 8 is new, so the list changes, but its path and arguments are those confirmed under
  // id 5. The match is made on the program and not on the id.
  ASSERT_TRUE(applyPaymentTerminalsFromServer(cfg, {.PaymentTerminals = std::vector{program(8, "/bin/sh", "-c id")}}));
  EXPECT_EQ(flags(cfg), std::vector<bool>{false});

  // Saving the waiting program again, renamed or with its slip switched, confirms nothing; a program
  // typed in on this computer's page is trusted as it is.
  Unpaired();
  // The arguments after the id are provider, transport, address, terminal id, exchange folder,
  // program path, program arguments, name and slip. Only the last two differ from the stored entry
  // here, so 4 keeps its mark; the next save changes the arguments to "--amount" and the mark
  // goes.
  EXPECT_TRUE(ops::SavePaymentTerminal(4, "cli", "", "", "", "", "/opt/bank/pay", "--evil", "Till", false, wake_).ok);
  EXPECT_EQ(flags(Stored()), (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(ops::SavePaymentTerminal(4, "cli", "", "", "", "", "/opt/bank/pay", "--amount", "", true, wake_).ok);
  EXPECT_EQ(flags(Stored()), (std::vector<bool>{false, false, false}));
}

TEST_F(TerminalsTest, TheOlderSingleTerminalFormIsReadAsAOneEntryList) {
  config::Config cfg;
  // The single form has no id, so the entry keeps 0. The provider alias becomes "file_exchange",
  // the folder loses its blanks, and PrintSlip false turns into NoSlip true.
  api::PaymentTerminalConfig single = Record(0, "Arcus2", "");
  single.ExchangeDir = " C:\\Arcus2 ";
  single.PrintSlip = false;
  single.Enabled = false;  // a single terminal is always taken as switched on
  ASSERT_TRUE(applyPaymentTerminalsFromServer(cfg, {.PaymentTerminal = single}));
  EXPECT_EQ(cfg.PaymentTerminals, (std::vector<Entry>{{.Provider = "file_exchange",
                                                       .Transport = "lan",
                                                       .ExchangeDir = "C:\\Arcus2",
                                                       .NoSlip = true,
                                                       .Enabled = true}}));
  EXPECT_TRUE(cfg.PayNoSlip);
  // The normalised record equals what the first call stored, so a service that repeats it in each
  // heartbeat does not cause another save.
  EXPECT_FALSE(applyPaymentTerminalsFromServer(cfg, {.PaymentTerminal = single}));
}

TEST_F(TerminalsTest, ASingleTerminalWithoutProviderRemovesEveryLocalTerminal) {
  config::Config cfg;
  // A provider of blanks counts as no provider, which in the single form means that the service
  // has no terminal.
  const api::ServerConfig removed{.PaymentTerminal = Record(0, "  ", "")};
  // With nothing to remove there is no change to report.
  EXPECT_FALSE(applyPaymentTerminalsFromServer(cfg, removed));

  cfg.PaymentTerminals = {Lan(1, "10.0.0.9"), Cli(2, "/opt/pinpad")};
  cfg.SyncPrimaryPayFromTerminals();
  // The timeout does not belong to any one terminal, so it must outlive the removal of all of
  // them.
  cfg.PayTimeoutSec = 30;
  ASSERT_TRUE(applyPaymentTerminalsFromServer(cfg, removed));
  EXPECT_TRUE(cfg.PaymentTerminals.empty());
  EXPECT_EQ(cfg.PayProvider, "");
  EXPECT_EQ(cfg.PayAddress, "");
  EXPECT_EQ(cfg.PayTimeoutSec, 30);

  // Single-terminal fields without a list count as a terminal too.
  cfg.PayProvider = "cli";
  EXPECT_TRUE(applyPaymentTerminalsFromServer(cfg, removed));
  EXPECT_EQ(cfg.PayProvider, "");
}

// A missing list and an empty list both leave the local terminals alone. Only the single form with
// a blank provider, as in the test above, removes them.
TEST_F(TerminalsTest, NoTerminalSettingsChangeNothing) {
  config::Config cfg;
  cfg.PaymentTerminals = {Lan(1, "10.0.0.9")};
  const auto before = cfg;
  EXPECT_FALSE(applyPaymentTerminalsFromServer(cfg, {}));
  EXPECT_FALSE(applyPaymentTerminalsFromServer(cfg, {.PaymentTerminals = std::vector<api::PaymentTerminalConfig>{}}));
  EXPECT_EQ(cfg, before);
}

TEST_F(TerminalsTest, AHeartbeatWithANewListSavesIt) {
  // The local terminal has no service id yet. The service lists the same address under id 3, and
  // its record takes the entry's place.
  Local({Lan(0, "10.0.0.9")});
  config::Config cfg = Stored();
  api::HeartbeatResponse reply{
      .Config = {.PaperWidth = 80, .PaymentTerminals = std::vector{Record(3, "lan", "10.0.0.9")}}};
  reply.Config.PaymentTerminals->front().Name = "Bar";
  EXPECT_TRUE(runner().applyServerConfig(cfg, reply));
  EXPECT_EQ(Ids(Stored().PaymentTerminals), std::vector<std::int64_t>{3});
  EXPECT_EQ(Stored().PayName, "Bar");
  // The count of 1 also shows that the summary is logged once for the change.
  EXPECT_EQ(log_.count("config: printer=\"\" paper=80mm terminals=1"), 1u);
  // Waits for a background push to end; without this, an empty record might only mean that the
  // push had not started.
  runner().awaitTerminalSync();
  EXPECT_TRUE(TerminalRoutes(service_).empty());  // the service has terminals: nothing is pushed
}

TEST_F(TerminalsTest, AnUnrelatedSettingsChangeKeepsATerminalSavedMeanwhile) {
  config::Config cfg = Stored();  // the loop's copy, without terminals
  Local({Lan(0, "10.0.0.9")});    // the page saves a terminal meanwhile
  Unpaired();                     // no push, so only the save is seen
  api::HeartbeatResponse reply{.Config = {.Printer = "Bar", .PaperWidth = 80}};
  // The loop's copy has no terminals, so writing it out whole would erase the one just saved. Only
  // the settings that changed may reach the file, which must end up with both the printer and the
  // terminal.
  EXPECT_TRUE(runner().applyServerConfig(cfg, reply));
  runner().awaitTerminalSync();
  EXPECT_EQ(Stored().Printer, "Bar");
  EXPECT_EQ(Stored().PaymentTerminals, std::vector<Entry>{Lan(0, "10.0.0.9")});
}

// ---- Pushing local terminals to the service ----

TEST_F(TerminalsTest, EveryHeartbeatWithoutServiceTerminalsPushesTheLocalOnesOnce) {
  Local({Lan(0, "10.0.0.9")});
  service_.SetConfig(Settings(300, 2));
  // The service takes the push but keeps reporting no terminal.
  service_.Stick(kSettings, Reply::Json(200, {{"config", Settings(300, 2)}}));
  RunningAgent agent(runner(), clock_);
  // The first heartbeat is over once the loop reaches its first wait, so the checks of beat 1 have
  // something to look at.
  ASSERT_TRUE(agent.AtWait(1));
  for (std::size_t beat = 1; beat <= 3; ++beat) {
    SCOPED_TRACE(beat);
    // The agent sends its first heartbeat by itself; the later ones have to be triggered.
    if (beat > 1) {
      runner().Wake();
      // The order matters: first the heartbeat must arrive, then the loop must be back at its
      // wait, and only then is it certain that a push for this beat was started.
      ASSERT_TRUE(service_.WaitFor(kHeartbeat, beat));
      ASSERT_TRUE(agent.AtWait(beat));
    }
    runner().awaitTerminalSync();
    const auto pushes = service_.Requests(kSettings);
    // Equality catches both a missing push and a doubled one: after beat 2 there must be exactly
    // two.
    ASSERT_EQ(pushes.size(), beat);
    // A single terminal travels as the flat pay fields in the settings request. Blank values are
    // sent too, and the local NoSlip false goes out as pay_print_slip true.
    EXPECT_EQ(pushes.back().Json(), (Json{{"pay_provider", "lan_ecr"},
                                          {"pay_name", ""},
                                          {"pay_transport", "lan"},
                                          {"pay_address", "10.0.0.9"},
                                          {"pay_terminal_id", ""},
                                          {"pay_exchange_dir", ""},
                                          {"pay_cli_path", ""},
                                          {"pay_cli_args", ""},
                                          {"pay_print_slip", true}}));
  }
  EXPECT_TRUE(agent.Stop().ok());
  // The push changed no file: the loop's settings were the same as the stored ones.
  EXPECT_EQ(Stored().PaymentTerminals, std::vector<Entry>{Lan(0, "10.0.0.9")});
}

TEST_F(TerminalsTest, AStoppedAgentCancelsAPushUnderWay) {
  Local({Lan(0, "10.0.0.9")});
  service_.SetConfig(Settings(300, 2));
  service_.Stick(kSettings, Reply{.body = "{}", .delay = 120s});
  RunningAgent agent(runner(), clock_);
  ASSERT_TRUE(agent.AtWait(1));
  // The push must have reached the service before the stop, otherwise there would be nothing to
  // cancel and the test would pass for the wrong reason.
  ASSERT_TRUE(service_.WaitFor(kSettings).has_value());
  EXPECT_TRUE(agent.Stop().ok());  // returns although the service holds the push for two minutes
}

TEST_F(TerminalsTest, APushSendsEveryLocalTerminalAndTakesTheServiceIds) {
  config::Config cfg = Stored();
  // None of the three has an id, so the service has to number them all.
  cfg.PaymentTerminals = {Lan(0, "10.0.0.1", "A"), Lan(0, "10.0.0.2", "B"), Cli(0, "/opt/pinpad")};
  cfg.SyncPrimaryPayFromTerminals();
  SyncPaymentTerminal(Guarded(), cfg);

  // The first terminal goes out through the settings and the other two are added one by one, so
  // three terminals make three requests.
  EXPECT_EQ(TerminalRoutes(service_),
            (std::vector<std::string>{std::string(kSettings), "POST /api/print-agent/payment-terminals",
                                      "POST /api/print-agent/payment-terminals"}));
  const Json onService = service_.Config()["payment_terminals"];
  ASSERT_EQ(onService.size(), 3u);
  EXPECT_EQ(onService[2]["cli_path"], "/opt/pinpad");
  // The ids are written into the Config that was passed in, in list order. Storing them is left to
  // the caller, so the file still has no terminals.
  EXPECT_EQ(Ids(cfg.PaymentTerminals), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(Stored().PaymentTerminals.empty());  // nothing is saved
}

TEST_F(TerminalsTest, APushUpdatesTerminalsTheServiceKnows) {
  config::Config cfg = Stored();
  // Both ids are already on the service, so the second terminal is updated with a PUT on its id
  // instead of being added again.
  cfg.PaymentTerminals = {Lan(1, "10.0.0.1"), Lan(2, "10.0.0.2", "Bar")};
  service_.SetConfig({{"payment_terminals",
                       Json::array({{{"id", 1}, {"provider", "lan_ecr"}}, {{"id", 2}, {"provider", "lan_ecr"}}})}});
  SyncPaymentTerminal(Guarded(), cfg);
  const auto put = service_.WaitFor("PUT /api/print-agent/payment-terminals/2");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->Json()["name"], "Bar");
  EXPECT_EQ(put->Json()["enabled"], true);
}

TEST_F(TerminalsTest, APushWithoutTerminalsClearsTheServicesAndAnUnpairedOneSendsNothing) {
  config::Config cfg = Stored();
  // An empty list on a paired device is pushed as well: it tells the service to drop what it has.
  SyncPaymentTerminal(Guarded(), cfg);
  const auto clear = service_.WaitFor(kSettings);
  ASSERT_TRUE(clear.has_value());
  EXPECT_EQ(clear->Json(), (Json{{"pay_clear", true}}));

  // Device id, server and token are each needed, and losing any one of them stops the push. The
  // last case deletes the stored token, which later cases would not get back, so it has to stay
  // last.
  const std::function<void(config::Config&)> unpaired[] = {
      [](config::Config& c) { c.DeviceID = 0; },
      [](config::Config& c) { c.Server.clear(); },
      [](config::Config&) { (void)config::DeleteToken(); },
  };
  for (const auto& edit : unpaired) {
    config::Config c = Stored();
    c.PaymentTerminals = {Lan(0, "10.0.0.1")};
    edit(c);
    SyncPaymentTerminal(Guarded(), c);
  }
  // The one request is the clearing from the first half of the test.
  EXPECT_EQ(service_.Requests().size(), 1u);
}

// ---- Saving a terminal ----

TEST_F(TerminalsTest, AFormThatLacksWhatItsProviderNeedsIsRefused) {
  struct Case {
    std::string provider, address, folder, path, code;
  };
  // Cases fill in fields that the provider does not use, to show that the right one is checked.
  // The third has an address and a folder but a path of blanks, so it gives need_cli. An unknown
  // provider is refused here even with everything filled in, although a list from the service may
  // contain one.
  const Case cases[] = {
      {"", "10.0.0.1", "", "", "invalid_provider"},        {"visa", "10.0.0.1", "/x", "/y", "invalid_provider"},
      {" PinPad ", "10.0.0.1", "/x", "  ", "need_cli"},    {"TBC", " ", "/x", "/y", "need_address"},
      {"sber", "10.0.0.1", "", "/y", "need_exchange_dir"},
  };
  // The encoded form covers the whole configuration, so a refused form that changed any stored
  // setting would show.
  const std::string before = Stored().Encode();
  for (const auto& c : cases) {
    const OpResult r =
        ops::SavePaymentTerminal(0, c.provider, "lan", c.address, "", c.folder, c.path, "", "", true, wake_);
    EXPECT_EQ(r, OpResult{.code = c.code}) << c.provider;
  }
  EXPECT_EQ(Stored().Encode(), before);
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_EQ(wakes_, 0);
}

TEST_F(TerminalsTest, SavingTwiceAsNewPushesTheFirstAndAddsTheSecondWithTheServiceIds) {
  // Id 0 asks for a new terminal. All text is trimmed, the provider alias becomes "lan_ecr" and
  // the transport "COM" is stored as "lan". As the only terminal it is pushed through the
  // settings, and the stored entry still has id 0.
  EXPECT_EQ(ops::SavePaymentTerminal(0, " PAX ", "COM", " 10.0.0.1 ", " T-1 ", "", "", "", " Bar ", true, wake_),
            OpResult::Ok());
  EXPECT_EQ(TerminalRoutes(service_), std::vector<std::string>{std::string(kSettings)});
  EXPECT_EQ(Stored().PaymentTerminals, (std::vector<Entry>{{.Provider = "lan_ecr",
                                                            .Name = "Bar",
                                                            .Transport = "lan",
                                                            .Address = "10.0.0.1",
                                                            .TerminalID = "T-1",
                                                            .Enabled = true}}));

  EXPECT_EQ(
      ops::SavePaymentTerminal(0, "pinpad", "USB", "", "", "", "/opt/pinpad", "/amount={amount}", "", false, wake_),
      OpResult::Ok());
  // The record holds the requests of both saves. The service already has the first terminal, so
  // the second save only adds its own.
  EXPECT_EQ(TerminalRoutes(service_), (std::vector<std::string>{std::string(kSettings), std::string(kTerminals)}));
  const config::Config stored = Stored();
  // The first entry was stored with id 0 and gets its number only now, together with the second.
  EXPECT_EQ(Ids(stored.PaymentTerminals), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(stored.PaymentTerminals[1].Transport, "usb");
  EXPECT_EQ(stored.PaymentTerminals[1].CLIArgs, "/amount={amount}");
  EXPECT_TRUE(stored.PaymentTerminals[1].NoSlip);
  // Adding a terminal at the end does not change which one is primary.
  EXPECT_EQ(stored.PayProvider, "lan_ecr");
  EXPECT_EQ(wakes_, 2);
}

TEST_F(TerminalsTest, SavingTheUnnumberedPrimaryReplacesTheFirstEntry) {
  Unpaired();
  // Id -1 addresses the primary terminal when it has no number. With an empty list the save
  // creates the entry, with id 0.
  EXPECT_TRUE(ops::SavePaymentTerminal(-1, "cli", "", "", "", "", "/opt/a", "", "", true, wake_).ok);
  EXPECT_EQ(Stored().PaymentTerminals, std::vector<Entry>{Cli(0, "/opt/a")});

  Local({Lan(7, "10.0.0.7"), Lan(8, "10.0.0.8")});
  EXPECT_TRUE(ops::SavePaymentTerminal(-1, "cli", "", "", "", "", "/opt/b", "", "", true, wake_).ok);
  // The first entry is replaced whatever its id was: 7 gives way to an unnumbered entry, while 8
  // keeps its place.
  EXPECT_EQ(Stored().PaymentTerminals, (std::vector<Entry>{Cli(0, "/opt/b"), Lan(8, "10.0.0.8")}));
  EXPECT_EQ(Stored().PayCLIPath, "/opt/b");
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(TerminalsTest, SavingAKnownTerminalUpdatesItThereAndHere) {
  service_.SetConfig({{"payment_terminals", Json::array({ServiceLan(1, "a"), ServiceLan(2, "b")})}});
  // Off here but on at the service; the expected entry after the save is on again.
  Entry disabled = Lan(2, "b");
  disabled.Enabled = false;
  Local({Lan(1, "a"), disabled});
  EXPECT_TRUE(ops::SavePaymentTerminal(2, "lan_ecr", "lan", "10.0.0.2:2000", "", "", "", "", "", true, wake_).ok);
  const auto put = service_.WaitFor("PUT /api/print-agent/payment-terminals/2");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->Json()["address"], "10.0.0.2:2000");
  EXPECT_EQ(Stored().PaymentTerminals, (std::vector<Entry>{Lan(1, "a"), Lan(2, "10.0.0.2:2000")}));

  // An id that no entry has is added at the end.
  Unpaired();
  // With no service to ask, the entry keeps the id that it was given.
  EXPECT_TRUE(ops::SavePaymentTerminal(9, "lan_ecr", "lan", "c", "", "", "", "", "", true, wake_).ok);
  EXPECT_EQ(Ids(Stored().PaymentTerminals), (std::vector<std::int64_t>{1, 2, 9}));
}

TEST_F(TerminalsTest, AServiceThatFailsLeavesTheLocalSaveStanding) {
  Local({Lan(0, "10.0.0.1")});
  // Makes the adding of a terminal fail, while the local write before it succeeds.
  service_.Stick(kTerminals, Reply::Json(500, {{"message", "down"}}));
  EXPECT_EQ(ops::SavePaymentTerminal(0, "lan_ecr", "lan", "10.0.0.2", "", "", "", "", "", true, wake_), OpResult::Ok());
  // The local save is not undone. The new entry stays at id 0, and the loop is still woken.
  EXPECT_EQ(Stored().PaymentTerminals, (std::vector<Entry>{Lan(0, "10.0.0.1"), Lan(0, "10.0.0.2")}));
  EXPECT_EQ(wakes_, 1);
}

TEST_F(TerminalsTest, AConfigurationThatCannotBeWrittenGivesSaveFailed) {
  const auto file = *config::Dir() / "config.json";
  std::filesystem::remove(file);
  // A directory under the file's name makes the save fail without relying on file permissions.
  std::filesystem::create_directory(file);
  // The elements of a braced list are evaluated from left to right, so the three operations run in
  // this order against the same blocked file.
  const std::vector<OpResult> results = {
      ops::SavePaymentTerminal(0, "lan_ecr", "lan", "10.0.0.2", "", "", "", "", "", true, wake_),
      ops::SetPaymentTerminalEnabled(0, false, wake_),
      ops::ClearPaymentTerminal(0, wake_),
  };
  for (const auto& r : results) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, "save_failed");
    EXPECT_FALSE(r.detail.empty());
  }
  // A failed write ends the operation before any request is sent and before the loop is woken.
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_EQ(wakes_, 0);
}

// ---- Switching and removing ----

TEST_F(TerminalsTest, SwitchingATerminalOffTellsTheServiceAndTakesItsSwitches) {
  // The service's second record differs from the local one on purpose: it is off and has no
  // program path, so the test can tell whose values win.
  service_.SetConfig({{"payment_terminals", Json::array({{{"id", 1}, {"provider", "lan_ecr"}, {"enabled", true}},
                                                         {{"id", 2}, {"provider", "cli"}, {"enabled", false}}})}});
  Local({Lan(1, "a"), Cli(2, "/opt/p")});
  EXPECT_EQ(ops::SetPaymentTerminalEnabled(1, false, wake_), OpResult::Ok());
  const auto put = service_.WaitFor("PUT /api/print-agent/payment-terminals/1");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->Json()["enabled"], false);
  // The request carries the terminal's other fields along with the switch.
  EXPECT_EQ(put->Json()["address"], "a");
  // The service's list replaces the local one after the change, which also alters terminal 2
  // although the call named only terminal 1.
  const auto stored = Stored().PaymentTerminals;
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_FALSE(stored[0].Enabled);
  EXPECT_FALSE(stored[1].Enabled);   // the service's switch
  EXPECT_EQ(stored[1].CLIPath, "");  // and the service's record
  EXPECT_EQ(wakes_, 1);
}

TEST_F(TerminalsTest, SwitchingAnUnnumberedTerminalStaysLocal) {
  Local({Lan(0, "a"), Lan(0, "b")});
  // Both entries have id 0, and the first match is the only one switched. Without a service id
  // there is no record to update there, so no request is made.
  EXPECT_EQ(ops::SetPaymentTerminalEnabled(0, false, wake_), OpResult::Ok());
  EXPECT_EQ(ops::SetPaymentTerminalEnabled(42, false, wake_), OpResult::Ok());  // nobody has 42
  const auto stored = Stored().PaymentTerminals;
  EXPECT_FALSE(stored[0].Enabled);
  EXPECT_TRUE(stored[1].Enabled);
  EXPECT_TRUE(TerminalRoutes(service_).empty());
  // The unknown id 42 changes nothing but still succeeds, and so it counts as a wake.
  EXPECT_EQ(wakes_, 2);
}

TEST_F(TerminalsTest, RemovingOneOfSeveralDeletesItOnTheService) {
  service_.SetConfig({{"payment_terminals", Json::array({ServiceLan(1, "a"), ServiceLan(2, "b")})}});
  Local({Lan(1, "a"), Lan(2, "b")});
  EXPECT_EQ(ops::ClearPaymentTerminal(1, wake_), OpResult::Ok());
  EXPECT_EQ(TerminalRoutes(service_), std::vector<std::string>{"DELETE /api/print-agent/payment-terminals/1"});
  EXPECT_EQ(Stored().PaymentTerminals, std::vector<Entry>{Lan(2, "b")});
  // The removed terminal was the primary one, so the flat fields move on to the entry that is now
  // first.
  EXPECT_EQ(Stored().PayAddress, "b");
  EXPECT_EQ(wakes_, 1);
}

TEST_F(TerminalsTest, RemovingTheOnlyTerminalClearsTheServicesRatherThanDeletingById) {
  Local({Lan(5, "a")});
  EXPECT_EQ(ops::ClearPaymentTerminal(5, wake_), OpResult::Ok());
  const auto routes = TerminalRoutes(service_);
  // The full list of routes shows that no DELETE was sent next to the clearing, which is the same
  // request that a push of an empty list makes.
  EXPECT_EQ(routes, std::vector<std::string>{std::string(kSettings)});
  EXPECT_EQ(service_.Requests(kSettings).front().Json(), (Json{{"pay_clear", true}}));
  EXPECT_TRUE(Stored().PaymentTerminals.empty());
  EXPECT_EQ(Stored().PayProvider, "");
}

// ---- Tests and switches ----

TEST_F(TerminalsTest, TheTestChecksWhatTheProviderUses) {
  auto sink = orbika::testing::TcpSink::Start();
  ASSERT_TRUE(sink.ok());
  const auto closed = orbika::testing::ClosedPort();
  ASSERT_TRUE(closed.ok());
  // An address on this computer where nothing listens, so the connection fails without depending
  // on a network.
  const std::string nowhere = "127.0.0.1:" + std::to_string(*closed);
  orbika::testing::TempDir folder;

  EXPECT_EQ(ops::TestPaymentTerminal("", "lan", (*sink)->address(), "", ""), OpResult::Ok("reachable"));
  // Only the code is compared here, unlike in the cases that also give an exact detail.
  EXPECT_EQ(ops::TestPaymentTerminal("lan_ecr", "lan", nowhere, "", "").code, "unreachable");
  // The folder alone counts for the file exchange; the address would not be reached.
  EXPECT_EQ(ops::TestPaymentTerminal("arcus2", "lan", nowhere, folder.path().string(), ""), OpResult::Ok("reachable"));
  // The reverse of the case above: an address that answers does not make up for a missing folder.
  EXPECT_EQ(ops::TestPaymentTerminal("file_exchange", "lan", (*sink)->address(), "", ""),
            (OpResult{.code = "unreachable", .detail = "exchange folder required"}));
  // The path exists, but a directory cannot be run as a program.
  EXPECT_EQ(ops::TestPaymentTerminal("pinpad", "", "", "", folder.path().string()),
            (OpResult{.code = "unreachable", .detail = "path is a directory"}));
  // An unknown provider is judged by its transport, so the complaint names that and not the
  // provider.
  EXPECT_EQ(ops::TestPaymentTerminal("visa", "bluetooth", "x", "", ""),
            (OpResult{.code = "unreachable", .detail = "unknown transport \"bluetooth\""}));
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(TerminalsTest, TheProviderCatalogueIsAFreshCopy) {
  auto providers = ops::PaymentProviders();
  ASSERT_EQ(providers.size(), 3u);
  EXPECT_EQ(providers[2].ID, "lan_ecr");
  // Changing the returned list must not reach the next caller, so the second call still finds the
  // original first id.
  providers[0].ID = "changed";
  EXPECT_EQ(ops::PaymentProviders()[0].ID, "file_exchange");
}

TEST_F(TerminalsTest, SwitchingPaymentsIsTheServicesSettingAndWakesTheLoop) {
  std::vector<bool> applied;
  // Records each value that was applied, so the vector shows both how often the callback ran and
  // with what.
  const auto apply = [&](bool on) { applied.push_back(on); };
  EXPECT_EQ(ops::SetPaymentsEnabled(true, apply, wake_), OpResult::Ok());
  EXPECT_EQ(service_.Requests(kSettings).back().Json(), (Json{{"payments_enabled", true}}));
  EXPECT_EQ(applied, std::vector<bool>{true});
  EXPECT_EQ(wakes_, 1);

  // Queued for one request only. The failed call must neither apply the switch nor wake the loop.
  service_.Queue(kSettings, Reply::Json(500, {{"message", "down"}}));
  EXPECT_EQ(ops::SetPaymentsEnabled(false, apply, wake_),
            (OpResult{.code = "server_error", .detail = "server error 500: down"}));
  service_.SetRevoked(true);
  EXPECT_EQ(ops::SetPaymentsEnabled(false, apply, wake_).code, "revoked");
  (void)config::Update([](config::Config& c) { c.DeviceID = 0; });
  // The service would still answer that the device is revoked, so this result shows that pairing
  // is checked here first.
  EXPECT_EQ(ops::SetPaymentsEnabled(false, apply, wake_),
            (OpResult{.code = "not_paired", .detail = "agent is not paired"}));
  // Only the first call got through; the three that failed left no trace in either record.
  EXPECT_EQ(applied, std::vector<bool>{true});
  EXPECT_EQ(wakes_, 1);
}

}  // namespace
}  // namespace orbika::agent::testing
