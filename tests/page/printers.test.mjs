// The Printers tab against the real agent and the fake service: the venue printers' cards and their
// status, the printer form, network printers and test prints.
import assert from "node:assert/strict";
import { once } from "node:events";
import { createServer } from "node:net";
import { test } from "node:test";

import { usePanels } from "./harness.mjs";

const panels = usePanels();
const PDF = "Microsoft Print to PDF";

// A paired panel, online, on the Printers tab.
async function printersTab(t, options = {}) {
  const panel = await panels.start(t, { paired: true, ...options });
  await panel.waitForState((s) => s.online);
  await panel.page.click('.sidebar__btn[data-tab="printers"]');
  return panel;
}

// Fetches the venue printers as the page's refresh button does.
async function refresh(panel) {
  await panel.page.click("#printersRefreshBtn");
  await panel.page.waitForFunction(() => !document.querySelector("#printersRefreshBtn").disabled);
}

const card = (panel, id) => panel.page.locator(`.pcard[data-printer-id="${id}"]`);
const row = (panel, name) => panel.page.locator(`.plist__row[data-name="${name}"]`);
// Waits for a toast of `kind` saying `text`.
async function toastSays(panel, kind, text) {
  const node = panel.page.locator(`.toast--${kind} .toast__text`).filter({ hasText: text }).last();
  assert.equal(await node.textContent(), text);
}

// A receipt printer on the network: a TCP server on loopback that keeps what it is sent.
async function tcpSink(t) {
  const received = [];
  const server = createServer((socket) => socket.on("data", (chunk) => received.push(chunk)));
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { address: `127.0.0.1:${server.address().port}`, bytes: () => Buffer.concat(received).length };
}

test("venue printer cards show their status, one opens at a time, and a virtual printer warns", async (t) => {
  // The receipt printer of the configuration is listed even without a spooler, and is virtual.
  const panel = await printersTab(t, { service: ["--printer", PDF] });
  const { page } = panel;
  assert.equal((await panel.call("AddNetworkPrinter", "127.0.0.1:9101")).ok, true);
  await panel.setVenuePrinters([
    { id: 1, name: "Cash desk", system_name: "tcp://127.0.0.1:9101", purpose: "receipt", paper_width: 80, auto_print: true },
    { id: 2, name: "", system_name: "tcp://127.0.0.1:9101", purpose: "kitchen", paper_width: 58, auto_print: false },
    { id: 3, name: "Bar", system_name: "Star TSP143", purpose: "bar", auto_print: true },
    { id: 4, name: "Receipts", system_name: PDF, purpose: "receipt", paper_width: 80, auto_print: true },
  ]);
  await refresh(panel);

  const cases = [
    { id: 1, status: "ready", dot: "success", text: "Ready", sub: "Cash desk · 127.0.0.1:9101 · 80 мм", title: "Cash desk" },
    { id: 2, status: "off", dot: "neutral", text: "Ready", sub: "Kitchen · 58 мм", title: "127.0.0.1:9101" },
    { id: 3, status: "missing", dot: "warning", text: "Not found on this computer", sub: "Bar · Star TSP143 · 80 мм", title: "Bar" },
    { id: 4, status: "warning", dot: "warning", text: "Virtual — not for receipts", sub: `Cash desk · ${PDF} · 80 мм`, title: "Receipts" },
  ];
  for (const c of cases) {
    const node = card(panel, c.id);
    assert.equal(await node.getAttribute("data-status"), c.status, `printer ${c.id}`);
    assert.equal(await node.locator(`.dot--${c.dot}`).count(), 1, `printer ${c.id}`);
    assert.equal(await node.locator(".pcard__status").textContent(), c.text);
    assert.equal(await node.locator(".pcard__sub").textContent(), c.sub);
    assert.equal(await node.locator(".pcard__title").textContent(), c.title);
  }
  assert.match(await page.locator("#virtualWarn").textContent(), /“Microsoft Print to PDF” is a virtual printer/);

  // Only a ready printer on this computer can be tested; opening a card closes the other.
  const head = (id) => card(panel, id).locator(".pcard__head");
  const testButton = (id) => card(panel, id).getByRole("button", { name: "Test" });
  for (const [id, enabled] of [[1, true], [3, false], [4, false]]) {
    await head(id).click();
    assert.equal(await head(id).getAttribute("aria-expanded"), "true");
    assert.equal(await page.locator(".pcard.is-open").count(), 1);
    assert.equal(await testButton(id).isEnabled(), enabled, `test of printer ${id}`);
  }
  await head(4).click();
  assert.equal(await page.locator(".pcard.is-open").count(), 0);
  await head(1).click();
  assert.equal(await card(panel, 1).getByText("Print receipt right after payment").count(), 1);

  // The found list: the virtual receipt printer and the network printer, both assigned.
  assert.equal(await page.locator("#systemPrintersCount").textContent(), "2");
  assert.equal(await row(panel, PDF).locator(".dot--warning").count(), 1);
  assert.deepEqual(await row(panel, PDF).locator(".badge").allTextContents(), ["Assigned", "Not receipt"]);
  assert.equal(await row(panel, PDF).locator(".plist__sub").textContent(), "Virtual — not for receipts");
  const network = row(panel, "tcp://127.0.0.1:9101");
  assert.equal(await network.locator(".dot--success").count(), 1);
  assert.deepEqual(await network.locator(".badge").allTextContents(), ["Assigned", "Network"]);
  assert.equal(await network.locator(".plist__sub").textContent(), "127.0.0.1:9101 • Network");
  await panel.screenshot("printers-cards");
  await page.locator("#lanForm").scrollIntoViewIfNeeded();
  await panel.screenshot("printers-found");

  // A test on a virtual printer warns instead of reporting success; no spooler here prints it, so
  // the agent's answer is stood in for.
  const state = await panel.call("State");
  let sent = null;
  await page.route("**/bridge/TestPrinter", (route) => {
    sent = route.request().postDataJSON();
    return route.fulfill({ json: { ok: true, state } });
  });
  await page.evaluate((name) => import("/views/printers.js").then((m) => m.testPrinter(name, null, "")), PDF);
  assert.deepEqual(sent, [PDF, "receipt"]);
  await toastSays(panel, "warning", `Sent, but “${PDF}” is not a receipt printer — nothing will print.`);
  assert.equal(await page.locator(".toast--success").count(), 0);
  panel.assertNoProblems();
});

test("offline, every card says so and only network printers keep a green dot", async (t) => {
  const panel = await printersTab(t, { service: ["--printer", "EPSON TM-T20III"] });
  const { page } = panel;
  assert.equal((await panel.call("AddNetworkPrinter", "127.0.0.1:9101")).ok, true);
  await panel.setVenuePrinters([
    { id: 1, name: "Cash desk", system_name: "EPSON TM-T20III", purpose: "receipt", paper_width: 80, auto_print: true },
    { id: 2, name: "Kitchen", system_name: "tcp://127.0.0.1:9101", purpose: "kitchen", paper_width: 80, auto_print: true },
  ]);
  await refresh(panel);
  assert.equal(await row(panel, "EPSON TM-T20III").locator(".dot--success").count(), 1);
  assert.equal(await row(panel, "EPSON TM-T20III").locator(".plist__sub").textContent(), "local • USB or system");

  // The service goes away (any answer of it would bring the agent back online); the connection
  // check notices at once.
  await panel.stopService();
  assert.equal((await panel.call("CheckServer")).error, "offline");
  await refresh(panel);
  for (const id of [1, 2]) {
    assert.equal(await card(panel, id).getAttribute("data-status"), "offline");
    assert.equal(await card(panel, id).locator(".dot--neutral").count(), 1);
    await card(panel, id).locator(".pcard__head").click();
    assert.equal(await card(panel, id).getByRole("button", { name: "Test" }).isEnabled(), false);
  }
  assert.equal(await row(panel, "EPSON TM-T20III").locator(".dot--neutral").count(), 1);
  assert.equal(await row(panel, "tcp://127.0.0.1:9101").locator(".dot--success").count(), 1);
  panel.assertNoProblems();
});

test("the printer form adds, edits and removes a venue printer, by keyboard too", async (t) => {
  const panel = await printersTab(t);
  const { page } = panel;
  const sink = await tcpSink(t);
  assert.equal((await panel.call("AddNetworkPrinter", sink.address)).ok, true);
  await refresh(panel);
  assert.equal(await page.locator("#venuePrintersEmpty").isVisible(), true);

  await page.click("#addPrinterBtn");
  assert.equal(await page.locator("#printerModal").isVisible(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "printerSystem");
  assert.equal(await page.locator("#printerSystem").inputValue(), `tcp://${sink.address}`);
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#printerModal").isHidden(), true);

  await page.click("#addPrinterBtn");
  await page.locator("#printerForm label.choice", { hasText: "Kitchen" }).click();
  await page.locator("#printerForm label.choice", { hasText: "58 мм" }).click();
  await panel.screenshot("printers-form");
  await page.click("#printerSaveBtn");
  await toastSays(panel, "success", "Saved");
  await page.locator("#printerModal").waitFor({ state: "hidden" });
  const added = page.locator(".pcard").first();
  const id = Number(await added.getAttribute("data-printer-id"));
  assert.equal(await added.locator(".pcard__sub").textContent(), "Kitchen · 58 мм");
  // The service adds printers without automatic printing; the switch turns it on.
  assert.equal(await added.getAttribute("data-status"), "off");
  await added.locator(".pcard__head").click();
  // Toasts may cover the switches in the corner; the keyboard reaches them anyway.
  await added.getByRole("switch", { name: "Print to the kitchen right after payment" }).press("Space");
  await page.waitForFunction((id) => document.querySelector(`.pcard[data-printer-id="${id}"]`).dataset.status === "ready", id);

  // A test print reaches the printer.
  await card(panel, id).getByRole("button", { name: "Test" }).click();
  await toastSays(panel, "success", "Test receipt sent");
  assert.ok(sink.bytes() > 0);

  // Editing keeps the printer and its automatic printing; the form opens on the chosen role.
  await card(panel, id).getByRole("button", { name: "Edit" }).click();
  assert.equal(await page.locator("#printerModalTitle").textContent(), "Edit printer");
  assert.equal(await page.locator("#printerSystemField").isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.value), "kitchen");
  await page.keyboard.press("ArrowRight");
  await page.locator("#printerForm label.choice", { hasText: "80 мм" }).click();
  await page.keyboard.press("Enter");
  await page.locator("#printerModal").waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), `edit-${id}`);
  assert.equal(await card(panel, id).locator(".pcard__sub").textContent(), "Bar · 80 мм");
  const edited = (await panel.call("State")).venue_printers.find((p) => p.id === id);
  assert.deepEqual([edited.purpose, edited.paper_width, edited.auto_print], ["bar", 80, true]);

  await card(panel, id).getByRole("button", { name: "Disconnect" }).click();
  assert.equal(await page.locator("#confirmText").textContent(), `Remove “${sink.address}”? Assignments on this computer will be cleared.`);
  await page.click("#confirmYes");
  await card(panel, id).waitFor({ state: "detached" });
  assert.equal(await page.locator("#venuePrintersEmpty").isVisible(), true);
  assert.equal((await panel.call("State")).venue_printers, undefined);
  panel.assertNoProblems();
});

test("network printers: added, already added, a bad address, and removed by address", async (t) => {
  const panel = await printersTab(t);
  const { page } = panel;
  const input = page.locator("#lanAddress");
  const address = "127.0.0.1:9105";

  await input.fill(` ${address} `);
  await page.click("#lanAddBtn");
  await toastSays(panel, "success", "Network printer added");
  assert.equal(await input.inputValue(), "");
  assert.equal(await row(panel, `tcp://${address}`).locator(".plist__name").textContent(), address);

  await input.fill(address);
  await input.press("Enter");
  await toastSays(panel, "info", "This IP is already added");

  await input.fill("printer at the bar");
  await page.click("#lanAddBtn");
  await toastSays(panel, "error", "Invalid printer address");
  assert.equal(await input.inputValue(), "printer at the bar");

  await page.getByRole("switch", { name: "Printing on this computer" }).press("Space");
  await panel.waitForState((s) => s.printing_enabled === false);

  const removal = page.waitForRequest((r) => r.url().endsWith("/bridge/RemoveNetworkPrinter"));
  await row(panel, `tcp://${address}`).getByRole("button", { name: "Remove" }).click();
  assert.deepEqual((await removal).postDataJSON(), [address]);
  await row(panel, `tcp://${address}`).waitFor({ state: "detached" });
  assert.deepEqual((await panel.call("State")).network_printers, []);
  assert.equal(await page.locator("#systemPrintersEmpty").isVisible(), true);
  panel.assertNoProblems();
});
