// The dashboard of a paired computer: status line, figures, the journal, quick test and support.
import { call } from "../bridge.js";
import { SUPPORT_EMAIL } from "../build.js";
import { byId, el, icon, setIcon, setText, stripTcp } from "../dom.js";
import { getLang, t } from "../i18n.js";
import { openModal, run, toast } from "../ui.js";
import { payTerminalList } from "./terminals.js";

export const HOME_JOBS_LIMIT = 10;

let jobLog = [];
let drawnJobs = "";
let venueLogoAppliedURL = "";
let venueLogoInFlight = "";

const isVirtual = (state, name) => Boolean(name) && (state.virtual_printers || []).includes(name);

function renderStatus(state) {
  let glyph = "circle-exclamation";
  let tone = "warning";
  let title;
  let text;
  if (state.online && isVirtual(state, state.printer)) {
    glyph = "triangle-exclamation";
    [title, text] = [t("agent_warn"), t("virtual_status")];
  } else if (state.online) {
    [glyph, tone] = ["circle-check", "success"];
    title = t("agent_ok");
    text = (state.printers || []).length > 0 ? t("status_ok") : t("choose_printer");
  } else if (state.running && !state.error) {
    title = text = t("starting");
  } else {
    [title, text] = [t("agent_off"), t("status_offline")];
  }
  const node = byId("homeStatusIcon");
  setIcon(node, glyph);
  if (node.dataset.tone !== tone) node.dataset.tone = tone;
  setText(byId("homeStatusTitle"), title);
  setText(byId("homeStatusText"), text);
}

function setMetric(id, text, tone) {
  const node = byId(id);
  setText(node, text);
  if (node.dataset.tone !== tone) node.dataset.tone = tone;
}

function renderMetrics(state) {
  const venue = (state.venue || "").trim();
  setMetric("metricVenue", venue || t("metric_venue_none"), venue ? "" : "dim");
  byId("metricVenue").title = venue;

  setMetric("metricServer", state.online ? t("server_on") : t("server_off"), state.online ? "success" : "warning");
  let rtt = "—";
  if (state.online) rtt = state.rtt_ms > 0 ? t("metric_rtt", { ms: state.rtt_ms }) : t("metric_rtt_na");
  setText(byId("metricServerSub"), rtt);

  const printers = state.venue_printers || [];
  const automatic = printers.filter((p) => p.auto_print !== false).length;
  if (printers.length === 0) setMetric("metricPrinters", t("printers_none"), "dim");
  else if (automatic > 0) setMetric("metricPrinters", t("metric_ready"), "success");
  else setMetric("metricPrinters", t("metric_not_ready"), "warning");
  setText(byId("metricPrintersSub"), `${automatic}/${printers.length}`);

  const terminals = payTerminalList(state);
  setMetric("metricPayments", state.payments_enabled ? t("pay_active") : t("pay_inactive"), state.payments_enabled ? "success" : "dim");
  setText(byId("metricPaymentsSub"), `${terminals.filter((e) => e.enabled !== false).length}/${terminals.length}`);
}

function showLogoFallback() {
  byId("venueLogo").hidden = true;
  byId("venueLogo").removeAttribute("src");
  byId("venueLogoFallback").hidden = false;
  venueLogoAppliedURL = "";
}

export async function applyVenueLogo(url) {
  const image = byId("venueLogo");
  if (!url) {
    venueLogoInFlight = "";
    return showLogoFallback();
  }
  if (url === venueLogoAppliedURL && !image.hidden) return;
  if (url === venueLogoInFlight) return;
  venueLogoInFlight = url;
  try {
    const answer = await call("FetchVenueLogo", url);
    if (venueLogoInFlight !== url) return;
    if (!answer || !answer.ok || !answer.data_url) return showLogoFallback();
    image.onerror = () => {
      if (venueLogoAppliedURL === url) showLogoFallback();
    };
    image.src = answer.data_url;
    image.hidden = false;
    byId("venueLogoFallback").hidden = true;
    venueLogoAppliedURL = url;
  } catch {
    if (venueLogoInFlight === url) showLogoFallback();
  } finally {
    if (venueLogoInFlight === url) venueLogoInFlight = "";
  }
}

const TEST_LABELS = { kitchen: "job_test_kitchen", bar: "job_test_bar", receipt: "job_test_receipt" };

function printRow(state, job) {
  const type = job.type === "kitchen" || job.type === "bar" ? job.type : job.type === "test" ? "test" : "receipt";
  let typeLabel = t("job_receipt");
  let typeIcon = "receipt";
  if (type === "kitchen") [typeLabel, typeIcon] = [t("job_kitchen"), "utensils"];
  if (type === "bar") [typeLabel, typeIcon] = [t("purpose_bar"), "utensils"];
  if (type === "test") {
    typeLabel = t(TEST_LABELS[job.purpose] || "job_test");
    typeIcon = job.purpose === "kitchen" || job.purpose === "bar" ? "utensils" : "receipt";
  }
  const ok = Boolean(job.ok);
  return {
    id: job.id ? String(job.id) : "—",
    type,
    typeLabel,
    typeIcon,
    device: stripTcp(state.printer) || state.device || "—",
    ok,
    fail: !ok,
    at: job.at || "",
    previewId: job.preview && job.id ? job.id : 0,
  };
}

function payRow(state, pay) {
  return {
    id: pay.operation_id ? String(pay.operation_id).slice(0, 8) : "—",
    type: "pay",
    typeLabel: t("job_pay"),
    typeIcon: "credit-card",
    device: state.device || state.hostname || "—",
    ok: pay.status === "approved",
    fail: pay.status === "declined",
    at: pay.at || "",
    previewId: 0,
  };
}

const isPayment = (record) => record.type === "pay" || Boolean(record.operation_id);
const rowKey = (row) => [row.type, row.typeLabel, row.id, row.at].join("\u0000");

function timeOf(at) {
  const ms = Date.parse(at);
  return Number.isNaN(ms) ? -Infinity : ms;
}

// Receipts are 384 dots across on 58 mm paper and 576 on every wider one.
const paperOfDots = (dots) => (dots <= 384 ? 58 : 80);

async function showPreview(jobId, button) {
  const result = await run("ReceiptPreview", [jobId], { button, skipRender: true });
  if (!result || !result.ok || !result.data_url) return;
  const image = byId("previewImage");
  image.src = result.data_url;
  await image.decode().catch(() => {});
  const dots = image.naturalWidth;
  // One printer dot to one screen pixel, whatever the display's scale.
  image.style.width = `${dots / window.devicePixelRatio}px`;
  image.alt = t("preview_title", { id: jobId });
  byId("previewTitle").textContent = t("preview_title", { id: jobId });
  byId("previewCaption").textContent = t("preview_paper", { mm: paperOfDots(dots), dots });
  // The busy wrapper disabled the button meanwhile, which took its focus away.
  openModal("previewModal", button);
}

function previewButton(jobId) {
  const label = t("preview_open", { id: jobId });
  const button = el("button", { class: "icon-btn", title: label, attrs: { type: "button", "aria-label": label } }, icon("eye"));
  button.addEventListener("click", () => showPreview(jobId, button));
  return button;
}

export function renderJobs(state) {
  const history = state.jobs || [];
  if (history.length > 0) {
    jobLog = history.slice(0, HOME_JOBS_LIMIT).map((r) => (isPayment(r) ? payRow(state, r) : printRow(state, r)));
  } else {
    const fresh = [];
    if (state.last_job) fresh.push(printRow(state, state.last_job));
    if (state.last_payment) fresh.push(payRow(state, state.last_payment));
    const merged = jobLog.filter((row) => !fresh.some((f) => rowKey(f) === rowKey(row))).concat(fresh);
    merged.sort((a, b) => timeOf(b.at) - timeOf(a.at));
    jobLog = merged.slice(0, HOME_JOBS_LIMIT);
  }

  byId("jobsTable").hidden = jobLog.length === 0;
  byId("jobsEmpty").hidden = jobLog.length > 0;
  // Rows are drawn again only when they change, so a poll keeps the focus on a row's button.
  const drawn = JSON.stringify([getLang(), jobLog]);
  if (drawn === drawnJobs) return;
  drawnJobs = drawn;
  byId("jobsBody").replaceChildren(...jobLog.map(jobRow));
}

// Making a formatter costs far more than using one: one is kept per language.
const clockFormats = new Map();

function clockOf(ms) {
  const lang = getLang();
  if (!clockFormats.has(lang)) {
    const locale = { ru: "ru-RU", en: "en-US", ka: "ka-GE" }[lang] || "en-US";
    clockFormats.set(lang, new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit", hour12: false }));
  }
  return clockFormats.get(lang).format(ms);
}

function jobRow(row) {
  const ms = timeOf(row.at);
  const time = Number.isFinite(ms) ? clockOf(ms) : "—";
  const [badge, tone] = row.ok ? ["job_ok", "success"] : row.fail ? ["job_fail", "danger"] : ["pay_unknown", "warning"];
  return el(
    "tr",
    {},
    el("td", { class: "jobs__id", text: row.id }),
    el("td", {}, el("span", { class: "jobs__type" }, icon(row.typeIcon), el("span", { text: row.typeLabel }))),
    el("td", { class: "jobs__device", text: row.device, title: row.device }),
    el("td", {}, el("span", { class: `badge badge--${tone}`, text: t(badge) })),
    el("td", { class: "jobs__time", text: time }),
    el("td", { class: "jobs__preview" }, row.previewId ? previewButton(row.previewId) : null),
  );
}

export function renderHome(state) {
  renderStatus(state);
  renderMetrics(state);
  applyVenueLogo((state.venue_logo || "").trim());
  renderJobs(state);
}

export function bindHome() {
  byId("supportEmail").textContent = SUPPORT_EMAIL;
  byId("supportBtn").addEventListener("click", () => call("OpenSupport").catch(() => {}));
  const quick = byId("quickTestBtn");
  quick.addEventListener("click", async () => {
    const result = await run("TestPrint", [], { okText: t("test_sent"), button: quick });
    const state = (result && result.state) || {};
    if (result && result.ok && isVirtual(state, state.printer)) {
      toast(t("virtual_test", { name: stripTcp(state.printer) }), "warning");
    }
  });
}
