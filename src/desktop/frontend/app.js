// A placeholder control panel: the pairing form, or the state as a table, and the language buttons.
import { call, on } from "./bridge.js";

const REFRESH_MS = 10000;
const byId = (id) => document.getElementById(id);

function showLine(element, text) {
  element.textContent = text;
  element.hidden = !text;
}

function cellText(value) {
  return typeof value === "string" ? value : JSON.stringify(value, null, 2);
}

function renderTable(state) {
  const rows = Object.entries(state).map(([key, value]) => {
    const row = document.createElement("tr");
    const name = document.createElement("th");
    name.scope = "row";
    name.textContent = key;
    const cell = document.createElement("td");
    cell.textContent = cellText(value);
    row.append(name, cell);
    return row;
  });
  byId("state").replaceChildren(...rows);
}

function render(state) {
  byId("pairing").hidden = state.paired;
  byId("dashboard").hidden = !state.paired;
  if (state.paired) renderTable(state);
  else if (!byId("computer-name").value) byId("computer-name").value = state.hostname || "";
  for (const button of document.querySelectorAll("[data-lang]")) {
    button.setAttribute("aria-pressed", String(button.dataset.lang === state.lang));
  }
  document.documentElement.lang = state.lang || "en";
}

async function refresh() {
  try {
    render(await call("State"));
    showLine(byId("status"), "");
  } catch {
    showLine(byId("status"), "No connection to the agent.");
  }
}

// Upper case, letters and digits only, two groups of four.
function formatCode(text) {
  const kept = text.toUpperCase().replace(/[^A-Z0-9]/g, "").slice(0, 8);
  return kept.length > 4 ? `${kept.slice(0, 4)}-${kept.slice(4)}` : kept;
}

async function pair(event) {
  event.preventDefault();
  const button = byId("pair");
  const error = byId("pair-error");
  button.disabled = true;
  showLine(error, "");
  try {
    const result = await call("Pair", byId("code").value, byId("computer-name").value);
    if (result.ok) byId("code").value = "";
    else showLine(error, result.error || "Something went wrong");
    if (result.state) render(result.state);
  } catch {
    showLine(error, "Something went wrong");
  } finally {
    button.disabled = false;
  }
}

async function setLanguage(code) {
  try {
    const result = await call("SetLanguage", code);
    if (result.state) render(result.state);
  } catch {
    showLine(byId("status"), "Something went wrong");
  }
}

byId("code").addEventListener("input", (event) => {
  event.target.value = formatCode(event.target.value);
  showLine(byId("pair-error"), "");
});
byId("pairing").addEventListener("submit", pair);
for (const button of document.querySelectorAll("[data-lang]")) {
  button.addEventListener("click", () => setLanguage(button.dataset.lang));
}
on("state", render);
setInterval(refresh, REFRESH_MS);
refresh();
