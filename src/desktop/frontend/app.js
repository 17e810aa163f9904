// The control panel: start-up, the render dispatch, tabs, the update offer and the refresh cycle.
import { call, on } from "./bridge.js";
import { byId, setText } from "./dom.js";
import { applyTexts, getLang, setLang, t } from "./i18n.js";
import { bindModals, page, toast } from "./ui.js";
import { bindAbout, renderAbout } from "./views/about.js";
import { bindHome, renderHome } from "./views/home.js";
import { bindPair, fillComputerName } from "./views/pair.js";
import { bindPrinters, renderPrinters } from "./views/printers.js";
import { bindSettings, renderSettings } from "./views/settings.js";
import { bindTerminal, loadPayProviders, renderTerminal } from "./views/terminals.js";

const REFRESH_MS = 10000;
const TABS = { home: "tabHome", printers: "tabPrinters", terminal: "tabTerminal", settings: "tabSettings", about: "tabAbout" };

export function showTab(name) {
  const tab = name === "jobs" ? "home" : name;
  if (!TABS[tab]) return;
  page.currentTab = tab;
  for (const button of document.querySelectorAll(".sidebar__btn")) {
    const active = button.dataset.tab === tab;
    button.classList.toggle("is-active", active);
    button.setAttribute("aria-selected", String(active));
    button.tabIndex = active ? 0 : -1;
  }
  for (const [key, id] of Object.entries(TABS)) byId(id).hidden = key !== tab;
  byId("main").scrollTop = 0;
}

function renderUpdateBanner(state) {
  const banner = byId("updateBanner");
  const show = Boolean(state && state.paired && state.update_available && state.latest_version);
  banner.hidden = !show;
  if (!show) return;
  setText(byId("updateBannerText"), t("update_text", { current: state.version || "—", latest: state.latest_version }));
  const progress = Math.min(100, Math.max(0, Number(state.update_progress) || 0));
  const button = byId("updateInstallBtn");
  const bar = byId("updateInstallBar");
  const label = byId("updateInstallLabel");
  bar.classList.remove("is-sweeping");
  if (state.update_busy) {
    button.disabled = true;
    if (progress > 0) {
      bar.style.width = `${progress}%`;
      setText(label, `${t("update_downloading")} ${progress}%`);
    } else {
      bar.style.width = "";
      bar.classList.add("is-sweeping");
      setText(label, t("update_downloading"));
    }
  } else if (state.update_ready) {
    button.disabled = true;
    bar.style.width = "100%";
    setText(label, t("update_restarting"));
  } else {
    button.disabled = false;
    bar.style.width = "0";
    setText(label, t("update_btn"));
  }
}

function updateFailure(result) {
  const detail = (result && result.detail) || (result && result.state && result.state.update_error);
  toast(detail ? `${t("update_failed")}: ${detail}` : t("update_failed"), "error");
}

async function installUpdate() {
  if (page.busy) return;
  page.busy = true;
  byId("updateInstallBtn").disabled = true;
  if (page.state) {
    page.state = { ...page.state, update_busy: true, update_progress: 0 };
    renderUpdateBanner(page.state);
  }
  try {
    const installed = await call("InstallUpdate");
    if (installed && installed.state) render(installed.state);
    if (!installed || !installed.ok) return updateFailure(installed);
    toast(t("update_restarting"), "success");
    const restarted = await call("RestartAfterUpdate");
    if (restarted && restarted.state) render(restarted.state);
    if (!restarted || !restarted.ok) return updateFailure(restarted);
    toast(t("update_ok"), "success");
  } catch {
    toast(t("update_failed"), "error");
  } finally {
    page.busy = false;
    renderUpdateBanner(page.state);
  }
}

export function render(state) {
  if (!state) return;
  page.state = state;
  if (state.lang && state.lang !== getLang()) {
    setLang(state.lang);
    applyTexts();
  }
  setText(byId("version"), state.version || "dev");
  renderSettings(state);
  renderAbout(state);
  renderUpdateBanner(state);
  const banner = byId("banner");
  banner.hidden = state.error !== "another_copy";
  setText(banner, banner.hidden ? "" : t("another_copy"));

  const paired = Boolean(state.paired);
  byId("sidebar").hidden = !paired;
  byId("viewReady").hidden = !paired;
  byId("viewPair").hidden = paired;
  if (!paired) {
    showTab("home");
    fillComputerName(state);
    return;
  }
  renderHome(state);
  renderPrinters(state);
  renderTerminal(state);
}

async function refresh() {
  if (page.busy || document.hidden) return;
  try {
    render(await call("State"));
  } catch {
    // The window may not be ready yet; the next tick or event repairs the view.
  }
}

function onState(state) {
  if (!state || typeof state !== "object") return;
  if (!page.busy) return render(state);
  // Forms of the action in flight keep what the user typed; only the passive parts follow.
  page.state = state;
  if (state.update_busy || state.update_ready) renderUpdateBanner(state);
  renderAbout(state);
}

function bindTabs() {
  const buttons = [...document.querySelectorAll(".sidebar__btn")];
  for (const button of buttons) {
    button.addEventListener("click", () => showTab(button.dataset.tab));
    // Arrow keys move between the tabs, as in any vertical tab list.
    button.addEventListener("keydown", (event) => {
      const step = { ArrowDown: 1, ArrowUp: -1 }[event.key];
      if (!step) return;
      event.preventDefault();
      const next = buttons[(buttons.indexOf(button) + step + buttons.length) % buttons.length];
      showTab(next.dataset.tab);
      next.focus();
    });
  }
}

function reveal() {
  byId("appRoot").hidden = false;
  requestAnimationFrame(() => requestAnimationFrame(() => byId("bootSplash").remove()));
}

async function start() {
  // Asked for first: the answers travel while the page binds its controls. The provider list names
  // the terminals of the first render.
  const first = Promise.all([call("State").catch(() => null), loadPayProviders()]);
  page.render = render;
  applyTexts();
  bindTabs();
  bindModals();
  bindPair(showTab);
  bindHome();
  bindPrinters();
  bindAbout(renderUpdateBanner);
  bindSettings(showTab);
  bindTerminal();
  byId("updateInstallBtn").addEventListener("click", installUpdate);
  showTab("home");
  on("state", onState);
  on("navigate", (data) => showTab(typeof data === "string" ? data : data && data.tab));
  try {
    render((await first)[0]);
  } finally {
    reveal();
  }
  setInterval(refresh, REFRESH_MS);
}

start();
