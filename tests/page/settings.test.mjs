// The Settings tab: the language relabels every tab, the theme recolours at once, the switches are
// stored, and disconnecting asks first and then shows the pairing screen.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { I18N } from "../../src/desktop/frontend/i18n.js";
import { usePanels } from "./harness.mjs";

const panels = usePanels();
const TABS = ["home", "printers", "terminal", "settings", "about"];

// English texts that would give away an untranslated spot: every English text that differs from the
// Georgian one and is no part of a Georgian text, up to its first placeholder.
function englishGiveaways() {
  const ka = Object.values(I18N.ka);
  return Object.entries(I18N.en)
    .map(([key, text]) => [key, text.split("{")[0].trim()])
    .filter(([key, text]) => text.length >= 4 && text !== I18N.ka[key] && !ka.some((k) => k.includes(text)));
}

test("switching to Georgian relabels every tab, and choosing the active language calls nothing", async (t) => {
  const panel = await panels.start(t, { paired: true });
  const { page } = panel;
  await page.locator("#viewReady").waitFor({ state: "visible" });
  const calls = [];
  page.on("request", (request) => calls.push(new URL(request.url()).pathname));

  await page.getByRole("tab", { name: "Settings" }).click();
  await page.locator("#langButtons [data-lang=en]").click();
  await page.locator("#langButtons [data-lang=ka]").click();
  await page.waitForFunction(() => document.documentElement.lang === "ka");
  assert.deepEqual(calls.filter((path) => path.startsWith("/bridge/Set")), ["/bridge/SetLanguage"]);
  assert.equal((await panel.call("State")).lang, "ka");

  const leftovers = await page.evaluate(
    async ([tabs, giveaways]) => {
      const { I18N } = await import("/i18n.js");
      const { showTab } = await import("/app.js");
      const { page: shared } = await import("/ui.js");
      // Names from the service and the computer are data, whatever language they are in.
      const data = ["venue", "device", "hostname", "server", "printer"].map((k) => shared.state[k]).filter(Boolean);
      const found = [];
      for (const node of document.querySelectorAll("[data-t]")) {
        if (node.textContent !== I18N.ka[node.dataset.t]) found.push(`label ${node.dataset.t}: ${node.textContent}`);
      }
      for (const tab of tabs) {
        showTab(tab);
        const shown = data.reduce((text, name) => text.replaceAll(name, ""), document.body.innerText);
        for (const [key, text] of giveaways) if (shown.includes(text)) found.push(`${tab}: ${key} "${text}"`);
      }
      showTab("settings");
      return found;
    },
    [TABS, englishGiveaways()],
  );
  assert.deepEqual(leftovers, []);
  panel.assertNoProblems();
});

test("theme, autostart, updates and the tray icon are stored; disconnecting asks first", async (t) => {
  const panel = await panels.start(t, { paired: true });
  const { page } = panel;
  await page.locator("#viewReady").waitFor({ state: "visible" });
  await page.getByRole("tab", { name: "Settings" }).click();

  // The page recolours before the answer: the answer is held back until the colour is read.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/bridge/SetTheme", async (route) => {
    await held;
    await route.continue();
  });
  await page.locator("#themeButtons [data-theme-choice=dark]").click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  release();
  await panel.waitForState((s) => s.theme === "dark");
  await page.unroute("**/bridge/SetTheme");

  await page.locator("label.switch:has(#autostartToggle)").click();
  await panel.waitForState((s) => s.autostart === true);
  assert.ok(existsSync(join(panel.env.XDG_CONFIG_HOME, "autostart")));

  assert.equal(await page.locator("#updateHourRow").isVisible(), false);
  await page.locator("label.switch:has(#updateAutoInstallToggle)").click();
  await page.locator("#updateHourRow").waitFor({ state: "visible" });
  assert.equal(await page.locator("#updateHourSelect option").count(), 24);
  await page.locator("#updateHourSelect").selectOption({ label: "05:00" });
  await panel.waitForState((s) => s.update_auto_install === true && s.update_install_hour === 5);
  await page.locator("label.switch:has(#updateAutoCheckToggle)").click();
  await panel.waitForState((s) => s.update_auto_check === false);

  await page.locator("label.switch:has(#trayIconToggle)").click();
  await page.locator("#trayHiddenNote").waitFor({ state: "visible" });
  await panel.waitForState((s) => s.tray_icon === false);
  await panel.screenshot("settings-changed");

  // Cancel keeps the pairing; confirming ends it and shows the pairing screen.
  await page.locator("#disconnectBtn").click();
  const dialog = page.getByRole("alertdialog");
  await dialog.waitFor({ state: "visible" });
  assert.equal(await page.locator("#confirmTitle").textContent(), "Disable agent");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  assert.equal((await panel.call("State")).paired, true);
  await page.locator("#disconnectBtn").click();
  await page.locator("#confirmYes").click();
  await page.locator("#viewPair").waitFor({ state: "visible" });
  assert.equal((await panel.call("State")).paired, false);
  assert.equal(await page.locator("#disconnectRow").isVisible(), false);
  panel.assertNoProblems();
});
