/*
 * Builds the table that ties the names the page calls to methods of App. Each entry is a lambda
 * wrapped by Bind: a call hands its arguments to one App method, and the answer goes back through
 * ToJson, apart from the four entries that return nothing. The lambdas hold the same App by
 * reference, so the operations share its state and the table adds none of its own. Building the
 * table calls no App method.
 */
#include "desktop/catalogue.h"

#include <cstdint>
#include <string>

namespace orbika::desktop {

using json::Json;
using bridge::Bind;

// The string keys are the contract with the page: renaming one here still compiles, but the page's
// calls by the old name no longer match. A lambda's parameters fix the number, types and order of
// an operation's arguments; their names are only for the reader, as C++ does not expose them to
// Bind.
bridge::Catalogue PageOperations(App& app) {
  using S = std::string;
  using I = std::int64_t;
  // Entries capture this by copy because the local is gone once the function returns; it holds no
  // state, so the copies cost nothing. Its parameter type also makes an entry fail to compile when
  // its App method returns something that is not a PageResult.
  const auto result = [](const PageResult& r) { return ToJson(r); };
  return {
      {"State", Bind([&app] { return ToJson(app.state()); })},
      {"Pair", Bind([&app, result](S code, S name) { return result(app.Pair(code, name)); })},
      {"Unpair", Bind([&app, result] { return result(app.Unpair()); })},
      {"CheckServer", Bind([&app, result] { return result(app.CheckServer()); })},
      {"TestPrint", Bind([&app, result] { return result(app.TestPrint()); })},
      {"TestPrinter", Bind([&app, result](S name, S purpose) { return result(app.TestPrinter(name, purpose)); })},
      {"AddNetworkPrinter", Bind([&app, result](S address) { return result(app.AddNetworkPrinter(address)); })},
      {"RemoveNetworkPrinter", Bind([&app, result](S address) { return result(app.RemoveNetworkPrinter(address)); })},
      {"SetPrinter", Bind([&app, result](S name) { return result(app.SetPrinter(name)); })},
      {"SetPaperWidth", Bind([&app, result](I width) { return result(app.SetPaperWidth(width)); })},
      {"SetPrintingEnabled", Bind([&app, result](bool on) { return result(app.SetPrintingEnabled(on)); })},
      {"AddVenuePrinter",
       Bind([&app, result](S name, S purpose, I width) { return result(app.AddVenuePrinter(name, purpose, width)); })},
      {"UpdateVenuePrinter", Bind([&app, result](I id, S purpose, I width, bool autoPrint) {
         // The printer is picked by id and the call carries no name, whereas AddVenuePrinter takes
         // a name and no id.
         return result(app.UpdateVenuePrinter(id, purpose, width, autoPrint));
       })},
      {"RemoveVenuePrinter", Bind([&app, result](I id) { return result(app.RemoveVenuePrinter(id)); })},
      {"RefreshPrinters", Bind([&app, result] { return result(app.RefreshPrinters()); })},
      {"SetPaymentsEnabled", Bind([&app, result](bool on) { return result(app.SetPaymentsEnabled(on)); })},
      {"PaymentProviders", Bind([&app] {
         // Starts as an explicit array, so that with no providers the page still gets an empty
         // list.
         Json list = Json::array();
         for (const auto& provider : app.PaymentProviders()) list.push_back(ToJson(provider));
         return list;
       })},
      {"SavePaymentTerminal",
       Bind([&app, result](I id, S provider, S transport, S address, S terminalID, S exchangeDir, S cliPath, S cliArgs,
                           S name, bool printSlip) {
         // Eight neighbouring parameters are strings, so two swapped in the lambda's list would
         // still compile and store values under the wrong setting. Keep that list, this call and
         // the page's call in step.
         return result(app.SavePaymentTerminal(id, provider, transport, address, terminalID, exchangeDir, cliPath,
                                               cliArgs, name, printSlip));
       })},
      {"SetPaymentTerminalEnabled",
       Bind([&app, result](I id, bool on) { return result(app.SetPaymentTerminalEnabled(id, on)); })},
      {"ClearPaymentTerminal", Bind([&app, result](I id) { return result(app.ClearPaymentTerminal(id)); })},
      {"ConfirmPaymentTerminal", Bind([&app, result](I id) { return result(app.ConfirmPaymentTerminal(id)); })},
      {"TestPaymentTerminal", Bind([&app, result](S provider, S transport, S address, S exchangeDir, S cliPath) {
         // No id is passed, so the settings to try come from the call itself, in the same relative
         // order as in SavePaymentTerminal.
         return result(app.TestPaymentTerminal(provider, transport, address, exchangeDir, cliPath));
       })},
      {"SetAutostart", Bind([&app, result](bool on) { return result(app.SetAutostart(on)); })},
      {"SetLanguage", Bind([&app, result](S code) { return result(app.SetLanguage(code)); })},
      {"SetTheme", Bind([&app, result](S theme) { return result(app.SetTheme(theme)); })},
      {"SetDockIcon", Bind([&app, result](bool show) { return result(app.SetDockIcon(show)); })},
      {"SetTrayIcon", Bind([&app, result](bool show) { return result(app.SetTrayIcon(show)); })},
      {"CheckForUpdates", Bind([&app, result] { return result(app.CheckForUpdates()); })},
      {"InstallUpdate", Bind([&app, result] { return result(app.InstallUpdate()); })},
      {"RestartAfterUpdate", Bind([&app, result] { return result(app.RestartAfterUpdate()); })},
      {"SetUpdateAutoCheck", Bind([&app, result](bool on) { return result(app.SetUpdateAutoCheck(on)); })},
      {"SetUpdateAutoInstall", Bind([&app, result](bool on) { return result(app.SetUpdateAutoInstall(on)); })},
      {"SetUpdateInstallHour", Bind([&app, result](I hour) { return result(app.SetUpdateInstallHour(hour)); })},
      {"OpenSupport", Bind([&app] { app.OpenSupport(); })},
      {"OpenWebsite", Bind([&app] { app.OpenWebsite(); })},
      {"HideWindow", Bind([&app] { app.HideWindow(); })},
      {"Quit", Bind([&app] { app.Quit(); })},
      {"FetchVenueLogo", Bind([&app](S url) { return ToJson(app.FetchVenueLogo(url)); })},
      {"ReceiptPreview", Bind([&app](I jobID) { return ToJson(app.ReceiptPreview(jobID)); })},
  };
}

}  // namespace orbika::desktop
