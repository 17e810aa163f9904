// What every tab shares: the busy rule, the toasts, the update offer and the banner of a second copy.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { join } from "node:path";
import { test } from "node:test";

import { usePanels } from "./harness.mjs";

const panels = usePanels();

test("a second click while an action runs is dropped, and at most three toasts show", async (t) => {
  const panel = await panels.start(t, { paired: true });
  const { page } = panel;
  await page.locator("#viewReady").waitFor({ state: "visible" });

  // The first test print's answer is held until the second click has been made.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let asked = 0;
  await page.route("**/bridge/TestPrint", async (route) => {
    asked += 1;
    await held;
    await route.continue();
  });
  const button = page.locator("#quickTestBtn");
  await button.click();
  assert.equal(await button.isDisabled(), true);
  await button.dispatchEvent("click");
  release();
  await page.locator(".toast").first().waitFor({ state: "visible" });
  assert.equal(asked, 1);
  assert.equal(await button.isDisabled(), false);

  const shown = await page.evaluate(async () => {
    const { toast } = await import("/ui.js");
    for (const n of [1, 2, 3, 4, 5]) toast(`message ${n}`, n % 2 ? "info" : "warning");
    return [...document.querySelectorAll("#toastRoot .toast:not(.is-leaving) .toast__text")].map((n) => n.textContent);
  });
  assert.deepEqual(shown, ["message 3", "message 4", "message 5"]);
  panel.assertNoProblems();
});

test("the update offer shows the download's progress, then the restart", async (t) => {
  const panel = await panels.start(t, { paired: true });
  const { page } = panel;
  await page.locator("#viewReady").waitFor({ state: "visible" });
  const offer = (extra) =>
    page.evaluate(async (extra) => {
      const { render } = await import("/app.js");
      const { page: shared } = await import("/ui.js");
      render({ ...shared.state, update_available: true, latest_version: "9.9.9", ...extra });
      const bar = document.getElementById("updateInstallBar");
      return {
        text: document.getElementById("updateBannerText").textContent,
        label: document.getElementById("updateInstallLabel").textContent,
        width: bar.style.width,
        disabled: document.getElementById("updateInstallBtn").disabled,
      };
    }, extra);

  const idle = await offer({});
  assert.match(idle.text, /Better update to v9\.9\.9\.$/);
  assert.deepEqual([idle.label, idle.disabled], ["Update", false]);
  assert.deepEqual(await offer({ update_busy: true, update_progress: 40 }), {
    text: idle.text,
    label: "Downloading… 40%",
    width: "40%",
    disabled: true,
  });
  await panel.screenshot("update-offer-downloading");
  const ready = await offer({ update_busy: false, update_ready: true });
  assert.deepEqual([ready.label, ready.width, ready.disabled], ["Restarting…", "100%", true]);
  panel.assertNoProblems();
});

test("a second copy holding the agent lock is named in a banner until it ends", async (t) => {
  const panel = await panels.start(t);
  const { page } = panel;
  await page.locator("#viewPair").waitFor({ state: "visible" });
  // A stand-in for the command-line copy: it holds the lock until it is stopped.
  const holder = spawn("flock", ["--nonblock", "--close", join(panel.env.XDG_CONFIG_HOME, "OrbikaAgent", "agent.lock"), "sleep", "600"], {
    stdio: "ignore",
  });
  t.after(() => holder.kill());
  await panel.pair();
  const banner = page.locator("#banner");
  await banner.waitFor({ state: "visible", timeout: 20000 });
  assert.match(await banner.textContent(), /^Another copy of the agent/);
  await panel.screenshot("another-copy");

  holder.kill();
  await once(holder, "exit");
  await banner.waitFor({ state: "hidden", timeout: 20000 });
  panel.assertNoProblems();
});
