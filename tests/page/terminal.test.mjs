// The Terminal tab against the real agent and the fake service: the three-step form, the terminal
// cards and their switches, testing a connection, and a program the service set that waits for
// this computer's confirmation.
import assert from "node:assert/strict";
import { once } from "node:events";
import { mkdir } from "node:fs/promises";
import { createServer } from "node:net";
import { join } from "node:path";
import { test } from "node:test";

import { freePort, usePanels } from "./harness.mjs";

const panels = usePanels();

// The token the fake service gives a computer it paired with --pair.
const SERVICE_TOKEN = "orb_fakeservice0123456789abcdefghijklmn";

async function openTerminalTab(panel) {
  await panel.page.click(".sidebar__btn[data-tab=terminal]");
  await panel.page.locator("#tabTerminal").waitFor();
}

// Waits for a toast with exactly `text`.
function toastWith(panel, text) {
  return panel.page.locator(".toast__text", { hasText: new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) }).first().waitFor();
}

const terminals = async (panel) => (await panel.call("State")).payment_terminals || [];

// A loopback listener standing in for a terminal that answers; its address.
async function listener(t) {
  const server = createServer((socket) => socket.destroy());
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  t.after(() => server.close());
  return `127.0.0.1:${server.address().port}`;
}


test("a fresh computer sets up its first terminal in three steps, and typing survives every redraw", async (t) => {
  const panel = await panels.start(t, { paired: true });
  const { page } = panel;
  await openTerminalTab(panel);

  // Step 1: the protocols, nothing chosen, the name ready.
  await page.locator("#payStep1").waitFor();
  assert.equal(await page.locator("#payForm").isHidden(), true);
  assert.equal(await page.locator("#payListPanel").isHidden(), true);
  const providers = page.locator("#payProviders button");
  assert.deepEqual(await providers.evaluateAll((b) => b.map((n) => [n.dataset.provider, n.getAttribute("aria-pressed")])), [
    ["file_exchange", "false"],
    ["cli", "false"],
    ["lan_ecr", "false"],
  ]);
  assert.equal(await page.inputValue("#payName"), "Register 1");
  assert.equal(await page.getAttribute("#payProgress [aria-current=step]", "data-step"), "1");
  await panel.screenshot("terminal-step1");

  // Steps 2 and 3: the fields the protocol needs.
  await page.click("#payProviders [data-provider=lan_ecr]");
  await page.locator("#payForm").waitFor();
  assert.equal(await page.locator("#payStep1").isHidden(), true);
  assert.equal(await page.getAttribute("#payProgress [aria-current=step]", "data-step"), "2");
  assert.equal(await page.locator("#payProgress li.is-done").count(), 1);
  for (const [field, shown] of [["#payAddressField", true], ["#payTransportField", true], ["#payExchangeField", false], ["#payCliPathField", false], ["#payCliArgsField", false]]) {
    assert.equal(await page.locator(field).isVisible(), shown, field);
  }
  assert.equal(await page.getAttribute("#payAddress", "placeholder"), "192.168.1.50:10009");
  assert.equal(await page.textContent("#paySelectedProtocol"), "Protocol: LAN / USB ECR");
  await panel.screenshot("terminal-step2");

  // No address: refused on the page, nothing saved.
  await page.click("#paySaveBtn");
  await toastWith(panel, "Fill in the connection details.");
  assert.equal((await panel.call("State")).pay_provider, undefined);

  // What the user types outlives a "state" event.
  await page.fill("#payName", "Front register");
  await page.fill("#payAddress", `127.0.0.1:${await freePort()}`);
  await panel.call("SetTheme", "dark");
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  assert.equal(await page.inputValue("#payName"), "Front register");
  assert.equal(await page.getAttribute("#payProviders [data-provider=lan_ecr]", "aria-pressed"), "true");

  // A terminal that does not answer: the generic error and the test's own.
  await page.click("#payTestBtn");
  await toastWith(panel, "Something went wrong");
  await toastWith(panel, "The terminal does not answer");

  const address = await listener(t);
  await page.fill("#payAddress", address);
  await page.click("#paySaveBtn");
  await toastWith(panel, "Terminal connected");
  await page.locator("#payListPanel").waitFor();
  assert.equal(await page.locator("#payFormPanel").isHidden(), true);
  assert.equal(await page.textContent(".pay-card__title"), "Front register");
  assert.equal(await page.textContent(".pay-card__sub"), `LAN / USB ECR · ${address}`);
  const [saved] = await terminals(panel);
  assert.deepEqual([saved.provider, saved.address, saved.name, saved.enabled], ["lan_ecr", address, "Front register", true]);
  assert.equal(saved.cli_args, undefined, "fields of other protocols are not saved");

  // The naming and labelling rules, in the page's own module.
  const rules = await page.evaluate(async () => {
    const { nextTerminalName, payModeLabel } = await import("/views/terminals.js");
    return {
      names: [[{ name: "Register 2" }, { name: " register 7 " }], [{}, {}, {}], [{ name: "Register 7b" }]].map(nextTerminalName),
      modes: ["ecr:lan_ecr+sandbox", "bank:file_exchange", "ecr:acme", "dev", "", "other"].map(payModeLabel),
    };
  });
  assert.deepEqual(rules.names, ["Register 8", "Register 4", "Register 2"]);
  assert.deepEqual(rules.modes, ["LAN / USB ECR", "File exchange", "acme", "Simulator", "Not connected", "Not connected"]);
  panel.assertNoProblems();
});

test("terminal cards: the primary terminal, adding, testing, switches, editing and clearing", async (t) => {
  // A configuration of the older single-terminal form only.
  const panel = await panels.start(t, {
    paired: true,
    config: { pay_provider: "lan_ecr", pay_name: "Register 2", pay_address: "127.0.0.1:9", pay_terminal_id: "T-1" },
  });
  const { page } = panel;
  await openTerminalTab(panel);

  // Editing it saves over it (id -1): still one terminal, renamed.
  const head = page.locator(".pay-card[data-key=local-0] .pay-card__head");
  await head.click();
  assert.equal(await head.getAttribute("aria-expanded"), "true");
  await page.click(".pay-card__actions >> text=Edit");
  assert.equal(await page.inputValue("#payName"), "Register 2");
  assert.equal(await page.inputValue("#payAddress"), "127.0.0.1:9");
  assert.equal(await page.textContent("#paySaveLabel"), "Save changes");
  await page.fill("#payName", "register 7");
  await page.click("#paySaveBtn");
  await toastWith(panel, "Save changes");
  let list = await terminals(panel);
  assert.deepEqual(list.map((e) => [e.name, e.terminal_id]), [["register 7", "T-1"]]);

  // A further terminal: its name counts past the highest number; a file exchange that answers.
  await page.click("#payAddBtn");
  assert.equal(await page.inputValue("#payName"), "Register 8");
  assert.equal(await page.locator("#payStep1").isVisible(), true);
  await page.click("#payProviders [data-provider=file_exchange]");
  // A "state" event while adding keeps the protocol chosen.
  await panel.call("SetTheme", "dark");
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  assert.equal(await page.getAttribute("#payProviders [data-provider=file_exchange]", "aria-pressed"), "true");
  assert.equal(await page.locator("#payExchangeField").isVisible(), true);
  assert.equal(await page.locator("#payAddressField").isVisible(), false);
  const folder = join(panel.home, "exchange");
  await mkdir(folder);
  await page.fill("#payExchangeDir", folder);
  await page.fill("#payTerminalId", "EX-9");
  await page.click("#payTestBtn");
  await toastWith(panel, "The terminal answers");
  await page.click("#paySaveBtn");
  await toastWith(panel, "Terminal connected");
  list = await panel.waitForState((s) => (s.payment_terminals || []).length === 2 && s.payment_terminals.every((e) => e.id > 0)).then((s) => s.payment_terminals);
  await page.waitForFunction(() => document.querySelectorAll(".pay-card").length === 2);

  // The second card open, the first closed.
  const second = page.locator(".pay-card").nth(1);
  await second.locator(".pay-card__head").click();
  assert.deepEqual(await page.locator(".pay-card__head").evaluateAll((h) => h.map((n) => n.getAttribute("aria-expanded"))), ["false", "true"]);
  assert.match(await second.locator(".facts").innerText(), /EX-9/);
  await page.evaluate(() => document.getElementById("toastRoot").replaceChildren());
  await panel.screenshot("terminal-cards");

  // The print-slip switch changes that and nothing else; the active switch turns it off.
  const before = list[1];
  await second.getByRole("switch", { name: "Print the card slip" }).click({ force: true });
  const slipped = await panel.waitForState((s) => s.payment_terminals?.[1]?.no_slip === true).then((s) => s.payment_terminals[1]);
  assert.deepEqual(slipped, { ...before, no_slip: true });
  await page.locator(".pay-card").nth(1).getByRole("switch", { name: "Terminal active" }).click({ force: true });
  await panel.waitForState((s) => s.payment_terminals?.[1]?.enabled === false);
  await page.waitForFunction(() => document.querySelectorAll(".pay-card__dot--off").length === 1);

  // Editing keeps the id.
  await page.locator(".pay-card").nth(1).locator("text=Edit").click();
  assert.equal(await page.inputValue("#payExchangeDir"), folder);
  await page.fill("#payName", "Bar");
  await page.click("#paySaveBtn");
  const edited = await panel.waitForState((s) => s.payment_terminals?.[1]?.name === "Bar");
  assert.deepEqual(edited.payment_terminals.map((e) => e.id), [list[0].id, before.id]);

  // Clearing one (still open after the edit) leaves the other.
  assert.equal(await page.locator(".pay-card").nth(1).locator(".pay-card__head").getAttribute("aria-expanded"), "true");
  await page.locator(".pay-card").nth(1).locator("text=Disconnect").click();
  await toastWith(panel, "Terminal disconnected");
  await page.waitForFunction(() => document.querySelectorAll(".pay-card").length === 1);
  assert.deepEqual((await terminals(panel)).map((e) => e.name), ["register 7"]);
  panel.assertNoProblems();
});

test("a program the service set waits for confirmation on this computer", async (t) => {
  const panel = await panels.start(t, { paired: true });
  const { page } = panel;
  const program = {
    provider: "cli",
    name: "Bank program",
    cli_path: "/opt/bank/bin/pinpad-terminal-client-with-a-long-name",
    cli_args: "/operation=1 /amount={amount_cents} /currency=GEL /log=/var/log/bank/pinpad-terminal-client.log /verbose",
    print_slip: true,
  };
  const res = await fetch(`${panel.service.url}/api/print-agent/payment-terminals`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${SERVICE_TOKEN}` },
    body: JSON.stringify(program),
  });
  assert.equal(res.status, 200);
  // Any operation wakes the agent, whose next heartbeat brings the service's list.
  await panel.call("SetPaymentsEnabled", true);
  const [entry] = (await panel.waitForState((s) => s.payment_terminals?.[0]?.needs_confirmation === true)).payment_terminals;
  await openTerminalTab(panel);

  // Closed, the card already says so, with the program in full.
  const card = page.locator(".pay-card");
  await card.locator(".pay-confirm").waitFor();
  assert.equal(await card.locator(".pay-card__head").getAttribute("aria-expanded"), "false");
  assert.deepEqual(await card.locator(".pay-confirm__value").allTextContents(), [program.cli_path, program.cli_args]);
  await panel.screenshot("terminal-confirmation");
  // Switching its slip off saves the program again, which confirms nothing.
  await card.locator(".pay-card__head").click();
  await card.getByRole("switch", { name: "Print the card slip" }).click({ force: true });
  const [slipped] = (await panel.waitForState((s) => s.payment_terminals?.[0]?.no_slip === true)).payment_terminals;
  assert.equal(slipped.needs_confirmation, true);
  await card.locator(".pay-confirm").waitFor();

  await card.getByRole("button", { name: "Allow this program" }).click();
  await toastWith(panel, "Program allowed on this computer");
  await page.locator(".pay-confirm").waitFor({ state: "detached" });
  const [confirmed] = (await panel.call("State")).payment_terminals;
  assert.equal(confirmed.needs_confirmation, undefined);
  assert.equal(confirmed.id, entry.id);
  panel.assertNoProblems();
});
