// The Terminal tab: the payments switch, the terminal cards, and the three-step form that adds or
// edits a terminal. The form keeps what the user types: only an explicit action refills it.
import { call } from "../bridge.js";
import { byId, el, icon } from "../dom.js";
import { t } from "../i18n.js";
import { page, run, toast } from "../ui.js";

// The provider list until the program's arrives, and whenever asking for it fails.
export const PAY_PROVIDER_FALLBACK = Object.freeze([
  { id: "file_exchange", name_ru: "Файловый обмен", name_en: "File exchange", name_ka: "ფაილური გაცვლა", needs: "file", hint_ru: "Папка In/Out (Arcus2 и аналоги)" },
  { id: "cli", name_ru: "Консоль / CLI", name_en: "CLI utility", name_ka: "CLI", needs: "cli", hint_ru: "pinpad.exe с суммой" },
  { id: "lan_ecr", name_ru: "LAN / USB ECR", name_en: "LAN / USB ECR", name_ka: "LAN / USB ECR", needs: "lan", default_port: "10009", hint_ru: "TCP/COM к аппарату" },
]);

export const PAY_DEFAULT_CLI_ARGS = "/operation=1 /amount={amount_cents}";
const ADDRESS_PLACEHOLDER = "192.168.1.50:10009";
const NEEDS_ICON = { file: "folder", cli: "terminal", lan: "network-wired" };

let payProviders = PAY_PROVIDER_FALLBACK.map((p) => ({ ...p }));
let selectedPayProvider = "";
let payEditing = false;
let editingTerminalId = 0;
let payAdding = false;
let payExpandedKey = "";
// What the cards were last drawn from; an unchanged state leaves them (and the focus) alone.
let drawnCards = "";
let drawnLang = "";

// The payment terminals of a state: the configured list, or the primary terminal alone.
export function payTerminalList(state) {
  if (state.payment_terminals && state.payment_terminals.length > 0) return state.payment_terminals;
  if (!state.pay_provider) return [];
  return [
    {
      id: 0,
      provider: state.pay_provider,
      name: state.pay_name || "",
      transport: state.pay_transport || "lan",
      address: state.pay_address || "",
      terminal_id: state.pay_terminal_id || "",
      exchange_dir: state.pay_exchange_dir || "",
      cli_path: state.pay_cli_path || "",
      cli_args: state.pay_cli_args || "",
      no_slip: state.pay_print_slip === false,
      enabled: true,
    },
  ];
}

const isConnected = (state) => payTerminalList(state || {}).length > 0;
const cardKey = (entry, index) => (entry.id ? String(entry.id) : `local-${index}`);
const findProvider = (id) => payProviders.find((p) => p.id === id);

export function providerName(provider) {
  const lang = (page.state && page.state.lang) || "ru";
  if (lang === "en") return provider.name_en || provider.name_ru;
  if (lang === "ka") return provider.name_ka || provider.name_ru;
  return provider.name_ru || provider.id;
}

export function providerNeeds(id) {
  const provider = findProvider(id);
  if (provider && provider.needs) return provider.needs;
  return id === "cli" ? "cli" : id === "lan_ecr" ? "lan" : "file";
}

// The label of a payment mode text: "dev…", "ecr:<provider>" or "bank:<provider>", else the stub.
export function payModeLabel(mode) {
  const text = String(mode || "");
  if (text.startsWith("dev")) return t("pay_mode_dev");
  const named = /^(?:ecr|bank):(.*)$/s.exec(text);
  if (!named) return t("pay_mode_stub");
  const id = named[1].replace(/\+sandbox$/, "");
  const provider = findProvider(id);
  return provider ? providerName(provider) : id;
}

export function payEndpoint(entry) {
  const needs = providerNeeds(entry.provider);
  const value = needs === "file" ? entry.exchange_dir : needs === "cli" ? entry.cli_path : entry.address;
  return value || "—";
}

// The prefix and one more than the highest number among names of that form, or than the count.
export function nextTerminalName(list) {
  const prefix = t("pay_name_prefix");
  const form = new RegExp(`^${prefix.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\s+(\\d+)$`, "iu");
  let highest = 0;
  for (const entry of list) {
    const match = form.exec(String(entry.name || "").trim());
    if (match) highest = Math.max(highest, Number(match[1]));
  }
  return `${prefix} ${Math.max(highest, list.length) + 1}`;
}

export async function loadPayProviders() {
  try {
    const list = await call("PaymentProviders");
    if (Array.isArray(list) && list.length > 0) payProviders = list;
  } catch {
    payProviders = PAY_PROVIDER_FALLBACK.map((p) => ({ ...p }));
  }
  drawProviderButtons(selectedPayProvider || (page.state && page.state.pay_provider) || "");
}

function drawProviderButtons(chosen) {
  const buttons = payProviders.map((provider) => {
    const button = el(
      "button",
      { class: "pay-provider", attrs: { type: "button", "data-provider": provider.id, "aria-pressed": String(provider.id === chosen) } },
      icon(NEEDS_ICON[providerNeeds(provider.id)] || "plug", "pay-provider__icon"),
      el("span", { class: "pay-provider__name", text: providerName(provider) }),
      provider.hint_ru ? el("span", { class: "pay-provider__hint muted", text: provider.hint_ru, attrs: { lang: "ru" } }) : null,
    );
    button.classList.toggle("is-active", provider.id === chosen);
    button.addEventListener("click", () => chooseProvider(provider.id));
    return button;
  });
  byId("payProviders").replaceChildren(...buttons);
}

function chooseProvider(id) {
  selectedPayProvider = id;
  drawProviderButtons(id);
  const provider = findProvider(id);
  const address = byId("payAddress");
  if (!address.value && provider && provider.default_port) address.placeholder = `192.168.1.50:${provider.default_port}`;
  const args = byId("payCliArgs");
  if (id === "cli" && !args.value) args.value = PAY_DEFAULT_CLI_ARGS;
  syncPaySetupSteps();
  byId("payName").focus();
}

function syncPaySetupSteps() {
  const chosen = Boolean(selectedPayProvider);
  byId("payStep1").hidden = chosen;
  byId("payForm").hidden = !chosen;
  const current = chosen ? 2 : 1;
  for (const item of byId("payProgress").children) {
    const step = Number(item.dataset.step);
    item.classList.toggle("is-done", step < current);
    item.classList.toggle("is-current", step === current);
    if (step === current) item.setAttribute("aria-current", "step");
    else item.removeAttribute("aria-current");
  }
  if (!chosen) return;
  const provider = findProvider(selectedPayProvider);
  byId("paySelectedProtocol").textContent = t("pay_selected_protocol", { name: provider ? providerName(provider) : selectedPayProvider });
  const needs = providerNeeds(selectedPayProvider);
  byId("payExchangeField").hidden = needs !== "file";
  byId("payCliPathField").hidden = needs !== "cli";
  byId("payCliArgsField").hidden = needs !== "cli";
  byId("payTransportField").hidden = needs !== "lan";
  byId("payAddressField").hidden = needs !== "lan";
}

function syncPayPanels(state) {
  const formShown = payEditing || payAdding || !isConnected(state);
  byId("payFormPanel").hidden = !formShown;
  byId("payListPanel").hidden = formShown;
  byId("payAddBtn").hidden = formShown;
  byId("payCancelBtn").hidden = !(payEditing || payAdding);
  byId("paySaveLabel").textContent = t(payEditing ? "pay_save_edit" : "pay_save");
  if (!formShown) drawPayCards(state);
}

function setTransport(value) {
  for (const radio of document.querySelectorAll("input[name=payTransport]")) radio.checked = radio.value === value;
}

// Fills the inputs from `state`, unless the form is open and `force` is not given: what the user is
// typing outlives every "state" event and poll.
function fillPayForm(state, force) {
  const connected = isConnected(state);
  const settled = connected && !payEditing && !payAdding;
  if (settled) selectedPayProvider = state.pay_provider || "";
  const open = payEditing || payAdding || !byId("payFormPanel").hidden;
  if (!force && open) {
    syncPayPanels(state);
    if (!settled) syncPaySetupSteps();
    return;
  }
  drawProviderButtons(connected || payEditing || selectedPayProvider ? selectedPayProvider || state.pay_provider || "" : selectedPayProvider);
  setTransport(state.pay_transport === "usb" ? "usb" : "lan");
  const name = byId("payName");
  name.value = state.pay_name || (payAdding || !connected ? nextTerminalName(payTerminalList(state)) : "");
  name.placeholder = `${t("pay_name_prefix")} 1`;
  byId("payAddress").value = state.pay_address || "";
  byId("payAddress").placeholder = ADDRESS_PLACEHOLDER;
  byId("payTerminalId").value = state.pay_terminal_id || "";
  byId("payExchangeDir").value = state.pay_exchange_dir || "";
  byId("payCliPath").value = state.pay_cli_path || "";
  byId("payCliArgs").value = state.pay_cli_args || PAY_DEFAULT_CLI_ARGS;
  syncPayPanels(state);
  if (!settled) syncPaySetupSteps();
}

function readPayForm() {
  const value = (id) => byId(id).value.trim();
  const transport = document.querySelector("input[name=payTransport]:checked");
  return {
    name: value("payName"),
    transport: transport ? transport.value : "lan",
    address: value("payAddress"),
    terminalId: value("payTerminalId"),
    exchangeDir: value("payExchangeDir"),
    cliPath: value("payCliPath"),
    cliArgs: value("payCliArgs"),
  };
}

async function savePayForm() {
  if (!selectedPayProvider) return toast(t("pay_need_provider"), "error");
  if (page.busy) return;
  const form = readPayForm();
  const needs = providerNeeds(selectedPayProvider);
  const missing = { file: !form.exchangeDir, cli: !form.cliPath, lan: !form.address }[needs];
  if (missing) return toast(t("pay_need_address"), "error");

  const [wasEditing, wasAdding] = [payEditing, payAdding];
  const id = payAdding ? 0 : editingTerminalId > 0 ? editingTerminalId : payEditing ? -1 : 0;
  let printSlip = true;
  if (payEditing) {
    const list = payTerminalList(page.state || {});
    const entry = (editingTerminalId > 0 && list.find((e) => e.id === editingTerminalId)) || list[0];
    if (entry) printSlip = !entry.no_slip;
  }
  payEditing = false;
  payAdding = false;
  // Fields of another protocol, typed before the protocol was changed, are not the terminal's.
  const only = (kind, value) => (needs === kind ? value : "");
  const args = [
    id,
    selectedPayProvider,
    needs === "lan" ? form.transport : "lan",
    only("lan", form.address),
    form.terminalId,
    only("file", form.exchangeDir),
    only("cli", form.cliPath),
    only("cli", form.cliArgs),
    form.name,
    printSlip,
  ];
  const okText = t(wasEditing ? "pay_save_edit" : "pay_saved");
  const result = await run("SavePaymentTerminal", args, { okText, button: byId("paySaveBtn"), skipRender: true });
  if (result && result.ok) {
    editingTerminalId = 0;
    selectedPayProvider = "";
    page.render(page.state);
    return;
  }
  // A refused save leaves the user where they were, with what they typed.
  payEditing = wasEditing;
  payAdding = wasAdding;
  syncPayPanels(page.state || {});
}

async function testPayForm() {
  if (!selectedPayProvider) return toast(t("pay_need_provider"), "error");
  if (page.busy) return;
  const form = readPayForm();
  const args = [selectedPayProvider, form.transport, form.address, form.exchangeDir, form.cliPath];
  const result = await run("TestPaymentTerminal", args, { button: byId("payTestBtn"), skipRender: true });
  if (result && result.ok) toast(t("pay_test_ok"), "success");
  else toast(t("pay_test_fail"), "error");
}

function addTerminal() {
  payAdding = true;
  payEditing = false;
  editingTerminalId = 0;
  selectedPayProvider = "";
  const state = page.state || {};
  const blank = { pay_provider: "", pay_name: "", pay_transport: "lan", pay_address: "", pay_terminal_id: "", pay_exchange_dir: "", pay_cli_path: "", pay_cli_args: "", pay_print_slip: true };
  fillPayForm({ ...state, ...blank }, true);
  byId("payProviders").querySelector("button")?.focus();
}

function cancelPayForm() {
  payEditing = false;
  payAdding = false;
  editingTerminalId = 0;
  selectedPayProvider = "";
  fillPayForm(page.state || {}, true);
  byId("payAddBtn").focus();
}

function editTerminal(entry) {
  payEditing = true;
  payAdding = false;
  editingTerminalId = entry.id > 0 ? entry.id : 0;
  selectedPayProvider = entry.provider || "";
  const overlay = {
    pay_provider: entry.provider || "",
    pay_name: entry.name || "",
    pay_transport: entry.transport || "lan",
    pay_address: entry.address || "",
    pay_terminal_id: entry.terminal_id || "",
    pay_exchange_dir: entry.exchange_dir || "",
    pay_cli_path: entry.cli_path || "",
    pay_cli_args: entry.cli_args || "",
    pay_print_slip: !entry.no_slip,
  };
  fillPayForm({ ...(page.state || {}), ...overlay }, true);
  byId("payName").focus();
}

async function clearTerminal(entry, button) {
  const result = await run("ClearPaymentTerminal", [entry.id || 0], { okText: t("pay_cleared"), button, skipRender: true });
  if (!result || !result.ok) return;
  payEditing = false;
  payAdding = false;
  editingTerminalId = 0;
  payExpandedKey = "";
  selectedPayProvider = "";
  page.render(page.state);
}

async function confirmProgram(entry, key, button) {
  const result = await run("ConfirmPaymentTerminal", [entry.id || 0], { okText: t("pay_confirmed"), button, skipRender: true });
  if (!result) return;
  // A refusal (the terminal went meanwhile) still brings the list as it is now.
  drawPayCards(page.state);
  if (!result.ok) return;
  // The button is gone with the note; the keyboard goes on from the card's head.
  byId("payCards").querySelector(`[data-focus-key="head-${CSS.escape(key)}"]`)?.focus();
}

// A card's switch: disabled while its operation runs; a refusal puts it back.
function cardSwitch(id, labelKey, hintKey, checked, onChange) {
  const input = el("input", { attrs: { type: "checkbox", role: "switch", id, "aria-labelledby": `${id}-label`, "aria-describedby": `${id}-hint` } });
  input.checked = checked;
  input.addEventListener("change", async () => {
    const wanted = input.checked;
    input.disabled = true;
    const result = await onChange(wanted);
    input.disabled = false;
    if (result && result.ok) drawPayCards(page.state, true);
    else input.checked = !wanted;
  });
  return el(
    "div",
    { class: "row" },
    el("div", { class: "row__text" }, el("div", { class: "row__title", text: t(labelKey), attrs: { id: `${id}-label` } }), el("div", { class: "row__hint muted", text: t(hintKey), attrs: { id: `${id}-hint` } })),
    el("label", { class: "switch" }, input, el("span", { class: "switch__track" })),
  );
}

function fact(glyph, label, value) {
  const text = value || "—";
  return el("div", { class: "facts__row" }, el("dt", {}, icon(glyph), el("span", { text: label })), el("dd", { class: "selectable", text, title: text }));
}

function confirmationNote(entry, key) {
  const button = el("button", { class: "btn btn--primary", attrs: { type: "button", "data-focus-key": `confirm-${key}` } }, icon("shield-halved"), el("span", { text: t("pay_confirm_btn") }));
  button.addEventListener("click", () => confirmProgram(entry, key, button));
  return el(
    "div",
    { class: "note note--warning pay-confirm", attrs: { role: "group", "aria-label": t("pay_confirm_needed") } },
    el("p", { class: "pay-confirm__text" }, icon("triangle-exclamation"), el("span", { text: t("pay_confirm_text") })),
    el(
      "dl",
      { class: "pay-confirm__program" },
      el("dt", { text: t("pay_cli_path") }),
      el("dd", {}, el("code", { class: "selectable pay-confirm__value", text: entry.cli_path || "—" })),
      el("dt", { text: t("pay_cli_args") }),
      el("dd", {}, el("code", { class: "selectable pay-confirm__value", text: entry.cli_args || "—" })),
    ),
    button,
  );
}

function terminalCard(state, entry, index) {
  const key = cardKey(entry, index);
  const open = key === payExpandedKey;
  const enabled = entry.enabled !== false;
  const waiting = Boolean(entry.needs_confirmation);
  const tone = !enabled ? "off" : state.online && state.payments_enabled && !waiting ? "on" : "warn";
  const mode = payModeLabel(`ecr:${entry.provider || ""}`);
  const title = entry.name || mode || entry.provider;
  const bodyId = `payCardBody-${key}`;

  const head = el(
    "button",
    { class: "pay-card__head", attrs: { type: "button", "aria-expanded": String(open), "aria-controls": bodyId, "data-focus-key": `head-${key}` } },
    el("span", { class: `pay-card__dot pay-card__dot--${tone}`, attrs: { "aria-hidden": "true" } }),
    el(
      "span",
      { class: "pay-card__titles" },
      el("span", { class: "pay-card__title", text: title }),
      el("span", { class: "pay-card__sub muted", text: `${mode} · ${payEndpoint(entry)}` }),
    ),
    waiting ? el("span", { class: "badge badge--warning", text: t("pay_confirm_needed") }) : null,
    icon("chevron-down", "pay-card__chevron"),
  );
  head.addEventListener("click", () => {
    payExpandedKey = open ? "" : key;
    drawPayCards(page.state, true);
  });

  const card = el("li", { class: `pay-card${open ? " is-open" : ""}`, attrs: { "data-key": key } }, head);
  if (waiting) card.append(confirmationNote(entry, key));
  if (!open) return card;

  const last = state.last_payment;
  const result = !last ? "—" : t(last.status === "approved" ? "job_ok" : last.status === "declined" ? "job_fail" : "pay_unknown");
  const facts = el(
    "dl",
    { class: "facts pay-card__facts" },
    entry.name ? fact("tag", t("terminal_name_fact"), entry.name) : null,
    fact("plug", t("terminal_mode"), mode),
    fact(NEEDS_ICON[providerNeeds(entry.provider)] || "plug", t("terminal_path"), payEndpoint(entry)),
    entry.terminal_id ? fact("hashtag", t("terminal_id_fact"), entry.terminal_id) : null,
    fact("clock", t("terminal_last"), last ? last.operation_id || "—" : t("terminal_none")),
    fact("circle-check", t("terminal_result"), result),
  );

  const active = cardSwitch(`payActive-${key}`, "pay_term_active", "pay_term_active_hint", enabled, (on) =>
    run("SetPaymentTerminalEnabled", [entry.id || 0, on], { skipRender: true }),
  );
  const slip = cardSwitch(`paySlip-${key}`, "pay_print_slip", "pay_print_slip_hint", !entry.no_slip, (on) =>
    run(
      "SavePaymentTerminal",
      [entry.id > 0 ? entry.id : -1, entry.provider, entry.transport || "lan", entry.address || "", entry.terminal_id || "", entry.exchange_dir || "", entry.cli_path || "", entry.cli_args || "", entry.name || "", on],
      { skipRender: true },
    ),
  );

  const edit = el("button", { class: "btn", attrs: { type: "button", "data-focus-key": `edit-${key}` } }, icon("pen"), el("span", { text: t("pay_edit") }));
  edit.addEventListener("click", () => editTerminal(entry));
  const clear = el("button", { class: "btn btn--danger", attrs: { type: "button", "data-focus-key": `clear-${key}` } }, icon("power-off"), el("span", { text: t("pay_clear") }));
  clear.addEventListener("click", () => clearTerminal(entry, clear));

  card.append(el("div", { class: "pay-card__body", attrs: { id: bodyId } }, facts, active, slip, el("div", { class: "pay-card__actions" }, edit, clear)));
  return card;
}

function drawPayCards(state, always = false) {
  if (!state) return;
  const list = payTerminalList(state);
  const drawnFrom = JSON.stringify([list, state.online, state.payments_enabled, state.last_payment, state.lang, payExpandedKey, payProviders.length]);
  if (!always && drawnFrom === drawnCards) return;
  drawnCards = drawnFrom;
  const focused = document.activeElement && byId("payCards").contains(document.activeElement) ? document.activeElement.dataset.focusKey : "";
  byId("payCards").replaceChildren(...list.map((entry, index) => terminalCard(state, entry, index)));
  if (focused) byId("payCards").querySelector(`[data-focus-key="${CSS.escape(focused)}"]`)?.focus();
}

export function renderTerminal(state) {
  byId("paymentsToggle").checked = Boolean(state.payments_enabled);
  // A new language relabels the protocols and the name's example, never what was typed.
  if (state.lang !== drawnLang) {
    drawnLang = state.lang;
    const pressed = byId("payProviders").querySelector("[aria-pressed=true]");
    drawProviderButtons(pressed ? pressed.dataset.provider : "");
    byId("payName").placeholder = `${t("pay_name_prefix")} 1`;
  }
  fillPayForm(state, false);
}

export function bindTerminal() {
  const toggle = byId("paymentsToggle");
  toggle.addEventListener("change", async () => {
    const result = await run("SetPaymentsEnabled", [toggle.checked], { skipRender: true });
    if (!result || !result.ok) toggle.checked = Boolean(page.state && page.state.payments_enabled);
    else drawPayCards(page.state);
  });
  const refresh = byId("payRefreshBtn");
  refresh.addEventListener("click", () => run("RefreshPrinters", [], { button: refresh }));
  byId("payAddBtn").addEventListener("click", addTerminal);
  byId("payCancelBtn").addEventListener("click", cancelPayForm);
  byId("payChangeProtocol").addEventListener("click", () => {
    selectedPayProvider = "";
    drawProviderButtons("");
    syncPaySetupSteps();
    byId("payProviders").querySelector("button")?.focus();
  });
  byId("payTestBtn").addEventListener("click", testPayForm);
  byId("payForm").addEventListener("submit", (event) => {
    event.preventDefault();
    savePayForm();
  });
}
