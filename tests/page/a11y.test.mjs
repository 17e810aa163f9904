// Keyboard and labels on every tab: each control is reached with Tab, shows where the focus is and
// has a name; a dialog keeps the focus inside until Escape closes it.

import assert from "node:assert/strict";
import { test } from "node:test";

import { usePanels } from "./harness.mjs";

const panels = usePanels();
const TABS = ["home", "printers", "terminal", "settings", "about"];

// What Tab reaches from the top of the page, and the visible controls it never reaches.
async function walk(page) {
  return page.evaluate(async () => {
    const describe = (node) => node.id || `${node.tagName.toLowerCase()}.${node.className}`;
    const name = (node) => {
      const by = node.getAttribute("aria-labelledby");
      const text = by ? by.split(" ").map((id) => document.getElementById(id)?.textContent || "").join(" ") : "";
      return (node.getAttribute("aria-label") || text || node.labels?.[0]?.textContent || node.textContent || node.title || "").trim();
    };
    const visible = (node) => !node.disabled && !node.closest("[hidden]") && node.getClientRects().length > 0;
    const controls = [...document.querySelectorAll("main button, main input, main select, main a[href], main [tabindex='0']")].filter(visible);
    return { controls: controls.map(describe), names: controls.filter((n) => !name(n)).map(describe) };
  });
}

test("every control of every tab is reached by the keyboard, shows its focus and has a name", async (t) => {
  const panel = await panels.start(t, { paired: true });
  const { page } = panel;
  await page.locator("#viewReady").waitFor({ state: "visible" });
  for (const tab of TABS) {
    // The tab list is reached first; the arrow keys move within it.
    await page.evaluate(async (name) => (await import("/app.js")).showTab(name), tab);
    await page.evaluate(() => document.activeElement?.blur());
    const { controls, names } = await walk(page);
    assert.deepEqual(names, [], `${tab}: controls without a name`);
    const reached = new Set();
    const unmarked = [];
    for (let i = 0; i < controls.length + 8; ++i) {
      await page.keyboard.press("Tab");
      const focus = await page.evaluate(() => {
        const node = document.activeElement;
        const style = getComputedStyle(node);
        // A switch's input is drawn by its track, which carries the mark.
        const drawn = node.matches(".switch input") ? getComputedStyle(node.nextElementSibling) : style;
        return {
          id: node.id || `${node.tagName.toLowerCase()}.${node.className}`,
          marked: drawn.boxShadow !== "none" || (drawn.outlineStyle !== "none" && drawn.outlineWidth !== "0px"),
        };
      });
      reached.add(focus.id);
      if (!focus.marked) unmarked.push(focus.id);
    }
    assert.deepEqual(controls.filter((id) => !reached.has(id)), [], `${tab}: controls Tab never reaches`);
    assert.deepEqual([...new Set(unmarked)].filter((id) => id !== "body."), [], `${tab}: focus not shown`);
  }
  panel.assertNoProblems();
});

test("a dialog keeps the focus inside, closes on Escape and gives the focus back", async (t) => {
  const panel = await panels.start(t, { paired: true });
  const { page } = panel;
  await page.locator("#viewReady").waitFor({ state: "visible" });
  await page.evaluate(async () => (await import("/app.js")).showTab("settings"));
  await page.locator("#disconnectBtn").focus();
  await page.keyboard.press("Enter");
  await page.getByRole("alertdialog").waitFor({ state: "visible" });
  const inside = [];
  for (let i = 0; i < 6; ++i) {
    await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
    inside.push(await page.evaluate(() => Boolean(document.activeElement.closest("#confirm"))));
  }
  assert.deepEqual(inside, Array(6).fill(true));
  await page.keyboard.press("Escape");
  await page.getByRole("alertdialog").waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "disconnectBtn");
  assert.equal((await panel.call("State")).paired, true);
  panel.assertNoProblems();
});
