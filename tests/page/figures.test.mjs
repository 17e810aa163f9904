// How fast the page is, printed as figures (never a pass mark): the time from loading the launch
// address to the first rendered State, and the time of a State render or a tab switch with a full
// journal and 20 venue printers, script, style and layout included.

import { test } from "node:test";

import { usePanels } from "./harness.mjs";

const panels = usePanels();
const LOADS = 6;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(1)} ms`;

test("from loading the launch address to the first rendered State", async (t) => {
  const panel = await panels.start(t, { paired: true, open: false });
  const { page } = panel;
  // Notes when the app is first shown (after its first State is drawn) and the frame that shows it.
  await page.addInitScript(() => {
    const observer = new MutationObserver(() => {
      const root = document.getElementById("appRoot");
      if (!root || root.hidden || window.__shown) return;
      window.__shown = performance.now();
      requestAnimationFrame(() => (window.__painted = performance.now()));
      observer.disconnect();
    });
    observer.observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["hidden"] });
  });
  // A new tab: the browser starts a renderer process for the address first.
  const fresh = [];
  for (let load = 0; load <= LOADS; ++load) {
    await page.goto("about:blank");
    await page.goto(panel.address);
    const handle = await page.waitForFunction(() => window.__painted);
    // The very first load also pays for the browser's own start; it is left out.
    if (load > 0) fresh.push(await handle.jsonValue());
  }
  // The address loaded again in its tab, as a reload or a window that keeps its web view does.
  const again = [];
  for (let load = 0; load < LOADS; ++load) {
    await page.reload();
    again.push(await (await page.waitForFunction(() => window.__painted)).jsonValue());
  }
  t.diagnostic(`first rendered State in a new tab: median ${ms(median(fresh))}, worst ${ms(Math.max(...fresh))} (goal 300 ms)`);
  t.diagnostic(`first rendered State on a reload: median ${ms(median(again))}, worst ${ms(Math.max(...again))} (goal 300 ms)`);
  panel.assertNoProblems();
});

test("a State render and a tab switch with a full journal and 20 venue printers", async (t) => {
  const panel = await panels.start(t, { paired: true });
  const { page } = panel;
  await page.locator("#viewReady").waitFor({ state: "visible" });
  const figures = await page.evaluate(async () => {
    const { render, showTab } = await import("/app.js");
    const { page: shared } = await import("/ui.js");
    const printers = Array.from({ length: 20 }, (_, i) => `Printer ${i + 1}`);
    const venuePrinters = printers.map((name, i) => ({
      id: i + 1,
      name: `Station ${i + 1}`,
      system_name: name,
      purpose: ["receipt", "kitchen", "bar"][i % 3],
      paper_width: i % 2 ? 58 : 80,
      auto_print: i % 4 !== 0,
      open_drawer: false,
    }));
    const at = (i) => new Date(Date.now() - i * 60000).toISOString();
    const jobs = (round) =>
      Array.from({ length: 50 }, (_, i) =>
        i % 3 === 2
          ? { type: "pay", operation_id: `op-${round}-${i}`, status: "approved", at: at(i) }
          : { id: round * 100 + i + 1, type: "receipt", ok: i % 5 !== 0, at: at(i), preview: true },
      );
    // Two states that differ in every journal row, so that no render is skipped as unchanged.
    const states = [0, 1].map((round) => ({ ...shared.state, printers, venue_printers: venuePrinters, jobs: jobs(round) }));
    const time = (action) => {
      const start = performance.now();
      action();
      document.body.getBoundingClientRect();
      void document.body.offsetHeight;
      return performance.now() - start;
    };
    // The page renders every few seconds all day: the figures are of a page that has rendered
    // before, not of its first, unoptimised runs (the first render has its own figure).
    const measure = (count, action) => {
      for (let i = 0; i < 10; ++i) time(() => action(i));
      return Array.from({ length: count }, (_, i) => time(() => action(i)));
    };
    const result = {};
    for (const tab of ["home", "printers", "terminal"]) {
      showTab(tab);
      result[`render on ${tab}`] = measure(30, (i) => render(states[i % 2]));
    }
    const tabs = ["home", "printers", "terminal", "settings", "about"];
    result["tab switch"] = measure(40, (i) => showTab(tabs[i % tabs.length]));
    return result;
  });
  for (const [name, values] of Object.entries(figures)) {
    t.diagnostic(`${name}: median ${ms(median(values))}, worst ${ms(Math.max(...values))} (goal 16 ms)`);
  }
  panel.assertNoProblems();
});
