// The page's shared variables, the busy wrapper every user action goes through, toasts and modals.
import { call } from "./bridge.js";
import { byId, el, icon } from "./dom.js";
import { I18N, getLang, t } from "./i18n.js";

export const page = {
  state: null, // the last State rendered or stored
  busy: false, // a user action is in flight
  currentTab: "home",
  render: () => {}, // set by app.js; the dispatch every result goes through
};

export const TOAST_DURATION = { success: 4000, error: 5000, warning: 4500, info: 4000 };
export const TOAST_ICONS = {
  success: "circle-check",
  error: "circle-exclamation",
  warning: "triangle-exclamation",
  info: "circle-info",
};
export const TOAST_MAX = 3;

export function errorText(result) {
  const key = "err_" + (result && result.error);
  const known = result && result.error && (I18N[getLang()]?.[key] || I18N.en[key]);
  const text = known ? t(key) : t("err_unknown");
  return result && result.error === "print_failed" && result.detail ? `${text}: ${result.detail}` : text;
}

function setLoading(button, on) {
  if (!button) return;
  button.disabled = on;
  button.classList.toggle("is-loading", on);
  for (const spinner of button.querySelectorAll(".ico--rotate")) spinner.classList.toggle("is-spinning", on);
}

// Runs one user action: dropped while another is in flight; renders the answer (or only keeps it
// with skipRender, so that inputs being typed in stay) and shows its message.
export async function run(method, args = [], { okText, button, skipRender } = {}) {
  if (page.busy) return undefined;
  page.busy = true;
  setLoading(button, true);
  try {
    const result = await call(method, ...args);
    if (result && result.state) {
      // The answer carries a whole State; fields left out of it are empty, so it replaces the old one.
      if (skipRender) page.state = result.state;
      else page.render(result.state);
    }
    if (result && !result.ok) toast(errorText(result), "error");
    else if (okText) toast(okText, "success");
    return result;
  } catch {
    toast(t("err_unknown"), "error");
    return undefined;
  } finally {
    page.busy = false;
    setLoading(button, false);
  }
}

function toastKind(kind) {
  if (kind === true) return "error";
  if (kind === false || kind === undefined || kind === null) return "success";
  return ["success", "error", "warning", "info"].includes(kind) ? kind : "info";
}

function dismiss(node) {
  if (node.classList.contains("is-leaving")) return;
  node.classList.add("is-leaving");
  setTimeout(() => node.remove(), 300);
}

export function toast(text, kind, options = {}) {
  const message = String(text ?? "").trim();
  if (!message) return;
  const type = toastKind(kind);
  const root = byId("toastRoot");
  const live = () => [...root.children].filter((node) => !node.classList.contains("is-leaving"));
  while (live().length >= TOAST_MAX) {
    const oldest = live()[0];
    oldest.classList.add("is-leaving");
    oldest.remove();
  }
  const close = el("button", { class: "toast__close", attrs: { type: "button", "aria-label": t("toast_close") } }, icon("xmark"));
  const node = el(
    "div",
    { class: `toast toast--${type}`, attrs: { role: type === "error" ? "alert" : "status" } },
    icon(TOAST_ICONS[type], "toast__icon"),
    el("div", { class: "toast__body" }, el("div", { class: "toast__title", text: options.title || t("toast_title_" + type) }), el("div", { class: "toast__text", text: message })),
    close,
  );
  close.addEventListener("click", () => dismiss(node));
  const settle = () => node.classList.add("is-settled");
  node.addEventListener("animationend", settle, { once: true });
  setTimeout(settle, 400);
  root.append(node);
  const duration = options.duration ?? TOAST_DURATION[type];
  if (duration > 0) setTimeout(() => dismiss(node), duration);
}

// Modals: the page under an open one neither scrolls nor shifts, focus stays inside, and focus
// returns to where it was when the last one closes.
const openModals = [];

function focusables(root) {
  return [...root.querySelectorAll("button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])")].filter(
    (node) => !node.disabled && !node.closest("[hidden]") && node.getClientRects().length > 0,
  );
}

// `returnTo` gets the focus back when the modal closes: by default what has it now.
export function openModal(id, returnTo = document.activeElement) {
  const modal = byId(id);
  if (!modal.hidden) return;
  if (openModals.length === 0) {
    const main = byId("main");
    const bar = main.offsetWidth - main.clientWidth;
    main.classList.add("is-locked");
    main.style.paddingRight = bar > 0 ? `${bar}px` : "";
  }
  openModals.push({ id, returnTo });
  modal.hidden = false;
  const first = focusables(modal.querySelector(".modal__dialog"))[0];
  if (first) first.focus();
}

export function closeModal(id) {
  const modal = byId(id);
  if (modal.hidden) return;
  modal.hidden = true;
  const at = openModals.findIndex((entry) => entry.id === id);
  const [entry] = openModals.splice(at, 1);
  if (openModals.length === 0) {
    const main = byId("main");
    main.classList.remove("is-locked");
    main.style.paddingRight = "";
  }
  if (entry && entry.returnTo && document.contains(entry.returnTo)) entry.returnTo.focus();
}

let confirmAction = null;

export function openConfirm({ title, text, okLabel, danger = true, onConfirm } = {}) {
  byId("confirmTitle").textContent = title || t("confirm_title");
  byId("confirmText").textContent = text || "";
  const yes = byId("confirmYes");
  yes.textContent = okLabel || t("disconnect_short");
  yes.classList.toggle("btn--danger", danger);
  yes.classList.toggle("btn--primary", !danger);
  confirmAction = onConfirm || null;
  openModal("confirm");
}

export function closeConfirm() {
  confirmAction = null;
  closeModal("confirm");
}

export function bindModals() {
  byId("confirmYes").addEventListener("click", async () => {
    const action = confirmAction;
    if (action) await action(byId("confirmYes"));
    closeConfirm();
  });
  byId("confirmNo").addEventListener("click", closeConfirm);
  for (const node of document.querySelectorAll("[data-modal-close]")) {
    node.addEventListener("click", () => {
      if (node.dataset.modalClose === "confirm") closeConfirm();
      else closeModal(node.dataset.modalClose);
    });
  }
  document.addEventListener("keydown", (event) => {
    if (openModals.length === 0) return;
    const top = openModals[openModals.length - 1].id;
    if (event.key === "Escape") {
      event.preventDefault();
      if (top === "confirm") closeConfirm();
      else closeModal(top);
      return;
    }
    if (event.key !== "Tab") return;
    const dialog = byId(top);
    const nodes = focusables(dialog.querySelector(".modal__dialog"));
    if (nodes.length === 0) return event.preventDefault();
    const first = nodes[0];
    const last = nodes[nodes.length - 1];
    if (!dialog.contains(document.activeElement)) {
      event.preventDefault();
      first.focus();
    } else if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  });
}
