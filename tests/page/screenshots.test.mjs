// Every tab in the three languages and both themes, with a venue that has work to show, saved to
// build/page-screenshots/ for review; a page that meets a problem on the way fails.

import { test } from "node:test";

import { printerSink, usePanels } from "./harness.mjs";

const panels = usePanels();
const LANGS = ["en", "ru", "ka"];
const THEMES = ["light", "dark"];
const TABS = ["home", "printers", "terminal", "settings", "about"];

test("every tab in every language and theme", async (t) => {
  const address = await printerSink(t);

  const panel = await panels.start(t, { service: ["--poll-seconds", "1"], env: { ORBIKA_PAY_DEV: "approved" } });
  const { page } = panel;
  for (const lang of LANGS) {
    await panel.call("SetLanguage", lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    await panel.screenshot(`pair-${lang}`);
  }

  await panel.pair("123 456", "Front till");
  await panel.call("AddNetworkPrinter", address);
  await panel.call("AddVenuePrinter", `tcp://${address}`, "receipt", 80);
  await panel.call("SavePaymentTerminal", 0, "lan_ecr", "lan", "127.0.0.1:10009", "EMU-001", "", "", "", "", true);
  const job = await panel.queueJob({ document: { v: 1, blocks: [{ t: "text", text: "Hello" }] }, printer: `tcp://${address}` });
  await panel.queuePayment({ amount_cents: 1250, currency: "GEL", payment_method: "card" });
  await panel.waitForState((s) => (s.jobs || []).some((j) => j.id === job.id) && s.last_payment);

  for (const theme of THEMES) {
    await panel.call("SetTheme", theme);
    for (const lang of LANGS) {
      await panel.call("SetLanguage", lang);
      await page.waitForFunction(
        ([l, th]) => document.documentElement.lang === l && document.documentElement.dataset.theme === th,
        [lang, theme],
      );
      for (const tab of TABS) {
        await page.evaluate(async (name) => (await import("/app.js")).showTab(name), tab);
        await panel.screenshot(`${tab}-${lang}-${theme}`);
      }
    }
  }
  panel.assertNoProblems();
});
