// The pairing screen an unpaired computer shows in place of the dashboard.
import { byId } from "../dom.js";
import { errorText, run } from "../ui.js";

// Upper case, Latin letters and digits only, at most eight, as two groups of four.
export function formatCode(text) {
  const kept = String(text).toUpperCase().replace(/[^A-Z0-9]/g, "").slice(0, 8);
  return kept.length > 4 ? `${kept.slice(0, 4)}-${kept.slice(4)}` : kept;
}

export function fillComputerName(state) {
  const input = byId("pairName");
  if (!input.value) input.value = state.hostname || "";
}

function showError(text) {
  const line = byId("pairError");
  line.textContent = text;
  line.hidden = !text;
}

export function bindPair(showTab) {
  const code = byId("pairCode");
  code.addEventListener("input", () => {
    code.value = formatCode(code.value);
    showError("");
  });
  byId("pairForm").addEventListener("submit", async (event) => {
    event.preventDefault();
    const result = await run("Pair", [code.value, byId("pairName").value], { button: byId("pairBtn") });
    if (!result) return;
    if (!result.ok) return showError(errorText(result));
    code.value = "";
    showTab("home");
  });
}
