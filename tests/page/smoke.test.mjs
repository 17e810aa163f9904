// What any version of the page stands on, whatever its markup: it loads under the agent's CSP, its
// bridge answers and pushes events, and the session secret guards every call.

import assert from "node:assert/strict";
import { test } from "node:test";

import { usePanels } from "./harness.mjs";

const panels = usePanels();

test("the page loads under its CSP without a problem, and the CSP holds", async (t) => {
  const panel = await panels.start(t);
  // The page's modules have run by the load; a call of ours waits out its first calls.
  await panel.page.waitForLoadState("load");
  await panel.call("State");
  panel.assertNoProblems();
  await panel.screenshot("smoke-first-load");

  // An inline script is refused, and the watch reports it: a page that breaks the CSP fails.
  await panel.page.evaluate(() => {
    const script = document.createElement("script");
    script.textContent = "window.ran = true";
    document.body.append(script);
  });
  await panel.page.waitForFunction(() => true);
  assert.equal(await panel.page.evaluate(() => window.ran), undefined);
  assert.match(panel.problems.join("\n"), /csp: script-src-elem refused inline/);
});

test("the bridge answers calls and pushes the state after an operation", async (t) => {
  const panel = await panels.start(t, { env: { ORBIKA_AGENT_LANG: "ka" } });
  const state = await panel.call("State");
  assert.equal(state.paired, false);
  assert.equal(state.lang, "ka");
  assert.equal(state.server, panel.service.url);

  // The stream may open after the first call: the call is made again until the event comes.
  const { answer, event } = await panel.page.evaluate(async () => {
    const { call, on } = await import("/bridge.js");
    let pushed = null;
    let wake = () => {};
    on("state", (s) => {
      if (s.theme === "dark") pushed = s;
      wake();
    });
    let answer;
    for (let i = 0; i < 10 && !pushed; ++i) {
      answer = await call("SetTheme", "dark");
      await new Promise((resolve) => {
        wake = resolve;
        setTimeout(resolve, 1000);
      });
    }
    return { answer, event: pushed };
  });
  assert.equal(answer.ok, true);
  assert.equal(answer.state.theme, "dark");
  assert.equal(event?.theme, "dark");
  panel.assertNoProblems();
});

test("the secret leaves the address bar, a reload still works and no call goes without it", async (t) => {
  const panel = await panels.start(t);
  const { page } = panel;
  assert.equal(page.url(), panel.origin + "/");
  assert.doesNotMatch(page.url(), new RegExp(panel.agent.secret));

  await page.reload();
  assert.equal(page.url(), panel.origin + "/");
  assert.equal((await panel.call("State")).paired, false);

  const refused = await page.evaluate(async () => {
    const statuses = [];
    for (const headers of [{}, { "X-Orbika-Session": "not-the-secret" }]) {
      const res = await fetch("/bridge/State", { method: "POST", headers, body: "[]" });
      statuses.push(res.status);
    }
    return statuses;
  });
  assert.deepEqual(refused, [401, 401]);
  // A new tab without the secret in its address has none to send.
  const stranger = await panel.context.newPage();
  await stranger.goto(panel.origin + "/");
  const status = await stranger.evaluate(async () => {
    try {
      await (await import("/bridge.js")).call("State");
      return "answered";
    } catch (err) {
      return err.message;
    }
  });
  assert.equal(status, "State: HTTP 401");
});

test("the harness pairs, and hands the agent a job and a payment", async (t) => {
  const panel = await panels.start(t, { service: ["--poll-seconds", "1"] });
  const paired = await panel.pair();
  assert.equal(paired.state.paired, true);
  assert.equal(paired.state.server, panel.service.url);

  const job = await panel.queueJob({ document: { v: 1, blocks: [{ t: "text", text: "Hi" }] } });
  const payment = await panel.queuePayment({ amount_cents: 1250, currency: "GEL", payment_method: "card" });
  assert.ok(job.id);
  assert.ok(payment.id);
  // The agent takes the job on its next poll; the page's state lists it.
  const state = await panel.waitForState((s) => (s.jobs || []).some((j) => j.id === job.id));
  assert.equal(state.paired, true);
});

test("a computer paired before the start shows as paired", async (t) => {
  const panel = await panels.start(t, { paired: true });
  const state = await panel.call("State");
  assert.equal(state.paired, true);
  assert.equal(state.venue, "Test Venue");
  await panel.screenshot("smoke-paired");
});

test("?preview shows every tab from the stand-in bridge, with no agent answering", async (t) => {
  const panel = await panels.start(t, { open: false });
  const { page } = panel;
  let bridged = 0;
  page.on("request", (request) => (bridged += new URL(request.url()).pathname.startsWith("/bridge/") ? 1 : 0));
  await page.goto(panel.origin + "/?preview");
  await page.locator("#viewReady").waitFor({ state: "visible" });
  for (const tab of ["printers", "terminal", "settings", "about", "home"]) {
    await page.evaluate(async (name) => (await import("/app.js")).showTab(name), tab);
  }
  await page.getByRole("button", { name: "Show receipt #1042" }).click();
  await page.locator("#previewImage").waitFor({ state: "visible" });
  assert.equal(await page.locator("#previewImage").evaluate((img) => img.naturalWidth), 576);
  await panel.screenshot("preview-mock-receipt");
  assert.equal(bridged, 0);
  panel.assertNoProblems();
});
