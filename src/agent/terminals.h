#pragma once

#include <optional>
#include <span>

#include "api/client.h"
#include "api/messages.h"
#include "base/context.h"
#include "base/result.h"
#include "config/config.h"

namespace orbika::agent {

// The payment terminals of this computer and of the service. The configuration's list is the local
// one, its first entry the terminal the agent pays with; the service is the authority, and its list
// replaces the local one whenever it has one that differs.

// A terminal record of the service as a configuration entry: the provider normalised (none when that
// leaves nothing), the transport "usb" or else "lan", the texts trimmed, NoSlip the negation of
// print_slip and Enabled as given.
std::optional<config::PaymentTerminalEntry> entryFromServer(const api::PaymentTerminalConfig& record, bool enabled);

// A configuration entry as the service receives it: its eight texts, print_slip = !NoSlip,
// enabled true and no id.
api::PaymentTerminalConfig serverRecord(const config::PaymentTerminalEntry& entry);

// The service's terminal settings of a heartbeat applied to `cfg` in memory: its list, else its
// single terminal (one with a blank provider removes every local terminal), replaces the local list
// unless both agree in everything but `Enabled`. A program path or arguments not already trusted on
// this computer need confirmation. True when the local list changed; the caller saves.
bool applyPaymentTerminalsFromServer(config::Config& cfg, const api::ServerConfig& settings);

// Replaces the local list with the service's records, dropping those without a provider; each is
// `enabled`, or as the service says when that is none. The single-terminal fields follow. A program
// path or arguments not already trusted on this computer need confirmation. In memory only.
void applyServerTerminalList(config::Config& cfg, std::span<const api::PaymentTerminalConfig> records,
                             std::optional<bool> enabled = true);

// Pushes the terminals of `cfg` to the service: none clears the service's terminal, the first goes
// as the device's terminal setting, every further one is added (without an id) or updated (with
// one). Does nothing unless the device is paired; every failure is ignored. Changes only `cfg`,
// which takes the service's list after an add, and saves nothing.
void SyncPaymentTerminal(const Context& ctx, config::Config& cfg);

// Tells the service about `entry` just saved into `cfg` on this computer: a new terminal, or one
// without an id, is added (or the whole list pushed while there are fewer than two), any other is
// updated. When the service answers with its list, that list is saved in place of the local one.
// Nothing happens unless the device is paired; failures leave the local save as it is.
void syncTerminalToServer(const config::Config& cfg, bool isNew, const config::PaymentTerminalEntry& entry);

// Switches card payments on or off on the service, with a client made from the stored configuration.
Status SetPaymentsEnabled(const Context& ctx, bool enabled);

}  // namespace orbika::agent
