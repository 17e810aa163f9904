// The About tab: version and build, this computer, venue and server; update check and copying.
import { COPYRIGHT, DEFAULT_SERVER } from "../build.js";
import { byId, setText } from "../dom.js";
import { getLang, t } from "../i18n.js";
import { page, run, toast } from "../ui.js";

const LOCALES = { ru: "ru-RU", en: "en-US", ka: "ka-GE" };
// Some browsers' date data lacks Georgian; these are its usual month abbreviations.
const KA_MONTHS = ["იან", "თებ", "მარ", "აპრ", "მაი", "ივნ", "ივლ", "აგვ", "სექ", "ოქტ", "ნოე", "დეკ"];

function versionLine(state) {
  return t("about_version_line", { version: state.version || "dev", arch: state.arch || state.os || "—" });
}

const builtTexts = new Map();

// The build date in the page's language, or as written when it is not a date; formatting dates is
// slow, and the date never changes, so each language's text is kept.
export function buildDateText(raw) {
  const key = `${getLang()} ${raw}`;
  if (!builtTexts.has(key)) builtTexts.set(key, formatBuildDate(raw));
  return builtTexts.get(key);
}

function formatBuildDate(raw) {
  if (!raw) return "";
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(raw);
  const day = match ? new Date(Date.UTC(Number(match[1]), Number(match[2]) - 1, Number(match[3]))) : null;
  if (!day || Number.isNaN(day.getTime()) || day.getUTCDate() !== Number(match[3])) return raw;
  const locale = LOCALES[getLang()] || "en-US";
  if (Intl.DateTimeFormat.supportedLocalesOf([locale]).length === 0 && getLang() === "ka") {
    return `${day.getUTCDate()} ${KA_MONTHS[day.getUTCMonth()]}. ${day.getUTCFullYear()}`;
  }
  return day.toLocaleDateString(locale, {
    year: "numeric",
    month: "short",
    day: "numeric",
    timeZone: "UTC",
  });
}

const deviceOf = (state) => state.device || state.hostname || "—";
const serverOf = (state) => state.server || DEFAULT_SERVER;

export function renderAbout(state) {
  setText(byId("aboutVersion"), versionLine(state));
  const built = buildDateText(state.build_date);
  setText(byId("aboutBuild"), built);
  byId("aboutBuild").hidden = !built;
  setText(byId("aboutCopyright"), t("about_copyright", COPYRIGHT));
  setText(byId("aboutComputer"), deviceOf(state));
  setText(byId("aboutVenue"), state.venue || "—");
  setText(byId("aboutServer"), serverOf(state));
}

function versionDetails(state) {
  const lines = ["Orbika Agent", versionLine(state)];
  const built = buildDateText(state.build_date);
  if (built) lines.push(built);
  lines.push(`OS: ${state.os || "—"}`, `Device: ${deviceOf(state)}`);
  if (state.venue) lines.push(`Venue: ${state.venue}`);
  lines.push(`Server: ${serverOf(state)}`);
  return lines.join("\n");
}

// The clipboard interface may be missing or refused; a hidden read-only text area still copies.
async function copyText(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // fall through to the text area
    }
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.readOnly = true;
  area.className = "offscreen";
  document.body.append(area);
  area.select();
  const copied = document.execCommand("copy");
  area.remove();
  if (!copied) throw new Error("copy refused");
}

export function bindAbout(renderUpdateBanner) {
  const check = byId("updateCheckBtn");
  check.addEventListener("click", async () => {
    const result = await run("CheckForUpdates", [], { button: check, skipRender: true });
    if (!result) return;
    if (result.state) {
      renderUpdateBanner(page.state);
      renderAbout(page.state);
    }
    if (!result.ok) return toast(t("update_check_failed"), "error");
    const state = page.state || {};
    if (result.detail === "update_available" || state.update_available) {
      toast(t("update_found", { latest: state.latest_version || "—" }), "success");
    } else {
      toast(t("update_up_to_date"), "success");
    }
  });
  byId("aboutCopyBtn").addEventListener("click", async () => {
    try {
      await copyText(versionDetails(page.state || {}));
      toast(t("about_copied"), "success");
    } catch {
      toast(t("toast_title_error"), "error");
    }
  });
}
