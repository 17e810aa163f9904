// The pairing screen of a computer nobody has paired: the code field's formatting, a refused code
// explained under the fields, and a pairing that opens the dashboard.

import assert from "node:assert/strict";
import { test } from "node:test";

import { usePanels } from "./harness.mjs";

const panels = usePanels();

test("the code field formats what is typed, a wrong code is explained, a right one opens the dashboard", async (t) => {
  const panel = await panels.start(t, { env: { ORBIKA_AGENT_LANG: "en" } });
  const { page } = panel;
  const code = page.locator("#pairCode");
  await code.waitFor({ state: "visible" });
  assert.equal(await page.locator("#sidebar").isVisible(), false);
  // The computer's name starts as the host's.
  assert.notEqual(await page.locator("#pairName").inputValue(), "");

  for (const [typed, shown] of [
    ["ab12 cd34", "AB12-CD34"],
    ["a-b_c!d", "ABCD"],
    ["abcde", "ABCD-E"],
    ["1234567890ab", "1234-5678"],
  ]) {
    await code.fill("");
    await code.pressSequentially(typed);
    assert.equal(await code.inputValue(), shown, typed);
  }

  await panel.script("POST /api/print-agent/pair", 422, { code: "invalid_code", message: "no such code" });
  await page.locator("#pairName").fill("Bar <i>2</i>");
  await page.locator("#pairBtn").click();
  const error = page.locator("#pairError");
  await error.waitFor({ state: "visible" });
  assert.equal(await error.textContent(), "The code is wrong or expired. Get a new code on the website.");
  assert.equal(await page.locator(".toast--error").count(), 1);
  await panel.screenshot("pair-wrong-code");

  // Typing again hides the error; the next try is accepted.
  await code.fill("1234 5679");
  assert.equal(await code.inputValue(), "1234-5679");
  assert.equal(await error.isVisible(), false);
  await page.locator("#pairBtn").click();
  await page.locator("#viewReady").waitFor({ state: "visible" });
  assert.equal(await page.locator("#sidebar").isVisible(), true);
  assert.equal(await code.inputValue(), "");
  const state = await panel.call("State");
  assert.equal(state.paired, true);
  assert.equal(state.device, "Bar <i>2</i>");
  panel.assertNoProblems();
});
