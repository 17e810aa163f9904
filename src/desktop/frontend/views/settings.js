// The Settings tab: language, theme, autostart, updates, the tray icon and disconnecting.
import { byId, el } from "../dom.js";
import { openConfirm, page, run } from "../ui.js";
import { t } from "../i18n.js";

const THEMES = ["light", "dark", "system"];

function themeOf(state) {
  return THEMES.includes(state && state.theme) ? state.theme : "system";
}

function installHourOf(state) {
  const hour = state && state.update_install_hour;
  return Number.isInteger(hour) && hour >= 0 && hour <= 23 ? hour : 3;
}

function markChoice(container, attribute, value) {
  for (const button of container.querySelectorAll(`[${attribute}]`)) {
    const chosen = button.getAttribute(attribute) === value;
    button.classList.toggle("is-active", chosen);
    button.setAttribute("aria-pressed", String(chosen));
  }
}

export function renderSettings(state) {
  const theme = themeOf(state);
  // The root's attribute restyles the whole page, even when written unchanged.
  if (document.documentElement.dataset.theme !== theme) document.documentElement.dataset.theme = theme;
  markChoice(byId("langButtons"), "data-lang", state.lang);
  markChoice(byId("themeButtons"), "data-theme-choice", theme);
  byId("autostartToggle").checked = Boolean(state.autostart);
  byId("updateAutoCheckToggle").checked = state.update_auto_check !== false;
  byId("updateAutoInstallToggle").checked = Boolean(state.update_auto_install);
  byId("updateHourRow").hidden = !state.update_auto_install;
  byId("updateHourSelect").value = String(installHourOf(state));
  byId("trayIconToggle").checked = state.tray_icon !== false;
  byId("trayHiddenNote").hidden = state.tray_icon !== false;
  byId("disconnectRow").hidden = !state.paired;
}

// A switch whose change runs `method`; a refusal puts it back to what the state says.
function bindSwitch(id, method, stateValue, after) {
  const input = byId(id);
  input.addEventListener("change", async () => {
    const wanted = input.checked;
    const result = await run(method, [wanted], { skipRender: true });
    if (!result || !result.ok) {
      input.checked = stateValue(page.state || {});
      return;
    }
    if (after) after(wanted);
  });
}

export function bindSettings(showTab) {
  const select = byId("updateHourSelect");
  for (let hour = 0; hour < 24; hour += 1) {
    select.append(el("option", { text: `${String(hour).padStart(2, "0")}:00`, attrs: { value: String(hour) } }));
  }
  select.addEventListener("change", async () => {
    const result = await run("SetUpdateInstallHour", [Number(select.value)], { skipRender: true });
    if (!result || !result.ok) select.value = String(installHourOf(page.state));
  });

  for (const button of byId("langButtons").querySelectorAll("[data-lang]")) {
    button.addEventListener("click", () => {
      if (page.state && button.dataset.lang === page.state.lang) return;
      run("SetLanguage", [button.dataset.lang], { button });
    });
  }
  for (const button of byId("themeButtons").querySelectorAll("[data-theme-choice]")) {
    button.addEventListener("click", () => {
      const theme = button.dataset.themeChoice;
      if (theme === themeOf(page.state)) return;
      document.documentElement.dataset.theme = theme;
      markChoice(byId("themeButtons"), "data-theme-choice", theme);
      run("SetTheme", [theme], { button });
    });
  }

  bindSwitch("autostartToggle", "SetAutostart", (s) => Boolean(s.autostart));
  bindSwitch("updateAutoCheckToggle", "SetUpdateAutoCheck", (s) => s.update_auto_check !== false);
  bindSwitch("updateAutoInstallToggle", "SetUpdateAutoInstall", (s) => Boolean(s.update_auto_install), (on) => {
    byId("updateHourRow").hidden = !on;
  });
  bindSwitch("trayIconToggle", "SetTrayIcon", (s) => s.tray_icon !== false, (on) => {
    byId("trayHiddenNote").hidden = on;
  });

  byId("disconnectBtn").addEventListener("click", () =>
    openConfirm({
      title: t("disconnect"),
      text: t("disconnect_confirm"),
      okLabel: t("disconnect_short"),
      danger: true,
      onConfirm: async (button) => {
        const result = await run("Unpair", [], { button });
        if (result && result.ok) showTab("home");
      },
    }),
  );
}
