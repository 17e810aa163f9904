// The dashboard of a paired computer: its status line in every case, the journal shown as text, and
// the receipt preview of a printed job at one printer dot per screen pixel.

import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { printerSink, usePanels } from "./harness.mjs";

const ROOT = resolve(fileURLToPath(import.meta.url), "../../..");
const panels = usePanels();

const statusOf = (page) =>
  page.evaluate(() => ({
    title: document.getElementById("homeStatusTitle").textContent,
    text: document.getElementById("homeStatusText").textContent,
    server: document.getElementById("metricServer").textContent,
  }));

test("the journal shows a printed receipt and a payment as text, and the receipt opens at one dot per pixel", async (t) => {
  const printer = `tcp://${await printerSink(t)}`;
  const panel = await panels.start(t, {
    service: ["--poll-seconds", "1", "--printer", printer],
    env: { ORBIKA_PAY_DEV: "approved" },
  });
  const { page } = panel;
  // The computer's name is the payment row's device: markup in it must stay text.
  await panel.pair("123 456", "<b>Front</b> till");
  const document = JSON.parse(await readFile(join(ROOT, "tools/receipt/sample-receipt.json"), "utf8"));
  const job = await panel.queueJob({ document });
  await panel.queuePayment({ amount_cents: 1250, currency: "GEL", payment_method: "card" });

  await page.locator("#jobsBody tr").nth(1).waitFor({ timeout: 20000 });
  const rows = await page.locator("#jobsBody tr").evaluateAll((trs) => trs.map((tr) => tr.innerText.replace(/\s+/g, " ")));
  assert.ok(rows.some((r) => r.includes("Payment") && r.includes("<b>Front</b> till")), rows.join("\n"));
  assert.ok(rows.some((r) => r.startsWith(String(job.id)) && r.includes("Receipt") && r.includes("Success")), rows.join("\n"));
  assert.equal(await page.locator("#jobsBody b").count(), 0);
  assert.deepEqual(await statusOf(page), { title: "Agent is running", text: "Connected to Orbika server", server: "Online" });

  // Only the printed row has a preview; it opens from the keyboard and closes on Escape.
  const button = page.getByRole("button", { name: `Show receipt #${job.id}` });
  assert.equal(await page.locator(".jobs__preview button").count(), 1);
  await button.focus();
  await page.keyboard.press("Enter");
  const image = page.locator("#previewImage");
  await image.waitFor({ state: "visible" });
  const drawn = await image.evaluate((img) => ({ dots: img.naturalWidth, width: img.getBoundingClientRect().width }));
  assert.deepEqual(drawn, { dots: 576, width: 576 });
  assert.equal(await page.locator("#previewTitle").textContent(), `Receipt #${job.id}`);
  assert.match(await page.locator("#previewCaption").textContent(), /^Paper 80 мм · 576 dots/);
  await panel.screenshot("home-receipt-preview");
  await page.keyboard.press("Escape");
  await image.waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), `Show receipt #${job.id}`);

  // A job the agent keeps no document of has no preview to give.
  assert.deepEqual(await panel.call("ReceiptPreview", job.id + 1000), { ok: false, error: "not_found" });
  await panel.screenshot("home-journal");
  panel.assertNoProblems();
});

test("the status line: online, offline when the service goes away, starting, and a virtual receipt printer", async (t) => {
  const panel = await panels.start(t, { paired: true, service: ["--poll-seconds", "1", "--heartbeat-seconds", "1"] });
  const { page } = panel;
  await page.waitForFunction(() => document.getElementById("metricServer").textContent === "Online", null, { timeout: 20000 });
  assert.equal((await statusOf(page)).title, "Agent is running");

  await panel.stopService();
  // The next heartbeat fails; the page hears of it by an event or its own poll.
  await page.waitForFunction(() => document.getElementById("metricServer").textContent === "Offline", null, { timeout: 30000 });
  assert.deepEqual(await statusOf(page), {
    title: "No connection",
    text: "No connection to the server. Jobs continue when the connection is back.",
    server: "Offline",
  });
  await panel.screenshot("home-offline");

  // The states between are drawn from what a State says; the page's own render draws them.
  const drawn = await page.evaluate(async () => {
    const { render } = await import("/app.js");
    const { page: shared } = await import("/ui.js");
    const base = { ...shared.state, error: "" };
    const read = () => [document.getElementById("homeStatusTitle").textContent, document.getElementById("homeStatusText").textContent];
    render({ ...base, online: false, running: true });
    const starting = read();
    render({ ...base, online: true, running: true, printer: "PDF", printers: ["PDF"], virtual_printers: ["PDF"] });
    return { starting, virtual: read() };
  });
  assert.deepEqual(drawn.starting, ["Connecting to the server…", "Connecting to the server…"]);
  assert.deepEqual(drawn.virtual, ["Needs attention", "The selected printer is not a receipt printer — receipts won’t print."]);
  await panel.screenshot("home-virtual-printer");
  panel.assertNoProblems();
});
