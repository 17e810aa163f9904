// The Printers tab: printing on or off, the venue printers assigned to this computer and their form,
// the printers this computer sees, network printers by address, and test prints.
import { byId, el, icon, stripTcp } from "../dom.js";
import { t } from "../i18n.js";
import { closeModal, openConfirm, openModal, page, run, toast } from "../ui.js";

const ROLES = ["receipt", "kitchen", "bar"];
const WIDTHS = ["80", "58"];
const ROLE_LABELS = { kitchen: "purpose_kitchen", bar: "purpose_bar" };
const AUTO_LABELS = { kitchen: "kitchen_auto", bar: "bar_auto" };

let expandedId = 0; // the venue printer whose card is open; 0 for none
let editingId = 0; // the venue printer the form changes; 0 while it adds one

const isNetwork = (name) => /^tcp:\/\//i.test(name || "");
const isVirtual = (state, name) => Boolean(name) && (state.virtual_printers || []).includes(name);
const widthOf = (printer) => Number(printer.paper_width) || 80;
const titleOf = (printer) => stripTcp(printer.name || printer.system_name || "—");

// The printers of this computer, the receipt printer first when the list lacks it.
function printerNames(state) {
  const names = [...(state.printers || [])];
  if (state.printer && !names.includes(state.printer)) names.unshift(state.printer);
  return names;
}

// The first matching case names the status, its text and the colour of its dot.
function statusOf(state, printer, names) {
  if (!state.online) return { status: "offline", key: "printer_offline", tone: "neutral" };
  if (!names.includes(printer.system_name)) return { status: "missing", key: "printer_missing", tone: "warning" };
  if (isVirtual(state, printer.system_name)) return { status: "warning", key: "printer_virtual_err", tone: "warning" };
  if (!printer.auto_print) return { status: "off", key: "printer_ready", tone: "neutral" };
  return { status: "ready", key: "printer_ready", tone: "success" };
}

const dot = (tone) => el("span", { class: `dot dot--${tone}`, attrs: { "aria-hidden": "true" } });

export async function testPrinter(name, button, purpose) {
  const state = page.state || {};
  const owner = (state.venue_printers || []).find((p) => p.system_name === name);
  const role = purpose || (owner && owner.purpose) || "";
  const virtual = isVirtual(state, name);
  const result = await run("TestPrinter", [name, role], { okText: virtual ? undefined : t("test_sent"), button });
  if (result && result.ok && virtual) toast(t("virtual_test", { name: stripTcp(name) }), "warning");
}

function confirmRemove(printer, title) {
  openConfirm({
    title: t("delete_printer_title"),
    text: t("delete_printer_confirm", { name: title }),
    okLabel: t("pay_clear"),
    danger: true,
    onConfirm: async (button) => {
      const result = await run("RemoveVenuePrinter", [printer.id], { okText: t("saved"), button });
      // The card and its button are gone; the focus goes to where the next printer is added.
      if (result && result.ok) byId("addPrinterBtn").focus();
    },
  });
}

function cardBody(state, printer, names, bodyId) {
  const id = printer.id;
  const labelId = `autoPrintLabel${id}`;
  const auto = el("input", { attrs: { type: "checkbox", role: "switch", "aria-labelledby": labelId, "data-focus": `auto-${id}` } });
  auto.checked = Boolean(printer.auto_print);
  auto.addEventListener("change", async () => {
    const wanted = auto.checked;
    const result = await run("UpdateVenuePrinter", [id, printer.purpose || "receipt", widthOf(printer), wanted]);
    if (!result || !result.ok) auto.checked = !wanted;
  });

  const test = el("button", { class: "btn", attrs: { type: "button", "data-focus": `test-${id}` } }, icon("print"), el("span", { text: t("test_short") }));
  test.disabled = !state.online || !names.includes(printer.system_name) || isVirtual(state, printer.system_name);
  test.addEventListener("click", () => testPrinter(printer.system_name, test, printer.purpose));

  const edit = el("button", { class: "btn", attrs: { type: "button", "data-focus": `edit-${id}` } }, icon("pen"), el("span", { text: t("edit") }));
  edit.addEventListener("click", () => openPrinterForm(printer));

  const remove = el("button", { class: "btn btn--danger", attrs: { type: "button", "data-focus": `remove-${id}` } }, icon("trash-can"), el("span", { text: t("pay_clear") }));
  remove.addEventListener("click", () => confirmRemove(printer, titleOf(printer)));

  return el(
    "div",
    { class: "pcard__body", attrs: { id: bodyId } },
    el(
      "div",
      { class: "row pcard__auto" },
      el("span", { class: "row__text row__title", text: t(AUTO_LABELS[printer.purpose] || "auto_print"), attrs: { id: labelId } }),
      el("label", { class: "switch" }, auto, el("span", { class: "switch__track" })),
    ),
    el("div", { class: "pcard__actions" }, test, edit, remove),
  );
}

function venueCard(state, printer, names) {
  const id = Number(printer.id) || 0;
  const open = id > 0 && id === expandedId;
  const title = titleOf(printer);
  const system = stripTcp(printer.system_name);
  const parts = [t(ROLE_LABELS[printer.purpose] || "purpose_receipt")];
  // The title already names the printer when it has no name of its own.
  if (system && system !== title && system !== stripTcp(printer.name)) parts.push(system);
  parts.push(`${widthOf(printer)} мм`);
  const { status, key, tone } = statusOf(state, printer, names);

  const text = el(
    "span",
    { class: "pcard__text" },
    el("span", { class: "pcard__title", text: title, title: printer.system_name || "" }),
    el("span", { class: "pcard__sub muted", text: parts.join(" · ") }),
  );
  const statusText = el("span", { class: "pcard__status", text: t(key), attrs: { "data-tone": tone === "neutral" ? "dim" : tone } });
  const bodyId = `venuePrinterBody${id}`;
  let head;
  if (id > 0) {
    head = el(
      "button",
      { class: "pcard__head", attrs: { type: "button", "aria-expanded": String(open), "aria-controls": bodyId, "data-focus": `head-${id}` } },
      dot(tone),
      text,
      statusText,
      icon("chevron-down", "pcard__chevron"),
    );
    head.addEventListener("click", () => {
      expandedId = open ? 0 : id;
      renderVenuePrinters(page.state || state);
    });
  } else {
    head = el("div", { class: "pcard__head" }, dot(tone), text, statusText);
  }
  return el(
    "div",
    { class: `pcard${open ? " is-open" : ""}`, attrs: { "data-printer-id": String(id), "data-status": status } },
    head,
    open ? cardBody(state, printer, names, bodyId) : null,
  );
}

// Redraws the cards; the control that had the focus keeps it when it is drawn again.
function renderVenuePrinters(state) {
  const list = byId("venuePrinterList");
  const focused = list.contains(document.activeElement) ? document.activeElement.dataset.focus : "";
  const printers = state.venue_printers || [];
  if (!printers.some((p) => Number(p.id) === expandedId)) expandedId = 0;
  const names = printerNames(state);
  list.replaceChildren(...printers.map((printer) => venueCard(state, printer, names)));
  byId("venuePrintersEmpty").hidden = printers.length > 0;
  if (focused) list.querySelector(`[data-focus="${focused}"]`)?.focus();
}

function systemRow(state, name, assigned) {
  const virtual = isVirtual(state, name);
  const network = isNetwork(name);
  const tone = virtual ? "warning" : network || state.online ? "success" : "neutral";
  const tags = [];
  if (assigned) tags.push(el("span", { class: "badge badge--success", text: t("printer_assigned") }));
  if (virtual) tags.push(el("span", { class: "badge badge--warning", text: t("virtual_tag") }));
  else if (network) tags.push(el("span", { class: "badge badge--info", text: t("network") }));

  let second = `local • ${t("conn_local_short")}`;
  if (virtual) second = t("printer_virtual_err");
  else if (network) second = `${stripTcp(name)} • ${t("network")}`;

  let remove = null;
  if (network) {
    remove = el("button", { class: "btn", attrs: { type: "button" } }, icon("trash-can"), el("span", { text: t("remove_printer") }));
    remove.addEventListener("click", () => run("RemoveNetworkPrinter", [stripTcp(name)], { button: remove }));
  }
  return el(
    "li",
    { class: "plist__row", attrs: { "data-name": name } },
    dot(tone),
    el(
      "div",
      { class: "plist__text" },
      el("div", { class: "plist__line" }, el("span", { class: "plist__name", text: stripTcp(name), title: name }), ...tags),
      el("div", { class: "plist__sub muted", text: second }),
    ),
    remove,
  );
}

function renderSystemPrinters(state) {
  const names = printerNames(state);
  const used = new Set((state.venue_printers || []).map((p) => p.system_name));
  byId("systemPrintersCount").textContent = String(names.length);
  byId("systemPrinterList").replaceChildren(...names.map((name) => systemRow(state, name, used.has(name))));
  byId("systemPrinterList").hidden = names.length === 0;
  byId("systemPrintersEmpty").hidden = names.length > 0;

  const virtual = (state.venue_printers || []).find((p) => isVirtual(state, p.system_name));
  const warning = byId("virtualWarn");
  warning.hidden = !virtual;
  warning.textContent = virtual ? t("virtual_warn", { name: stripTcp(virtual.system_name) }) : "";
}

export function renderPrinters(state) {
  byId("printingEnabledToggle").checked = Boolean(state.printing_enabled);
  renderVenuePrinters(state);
  renderSystemPrinters(state);
}

const checkedValue = (name) => byId("printerForm").querySelector(`input[name="${name}"]:checked`)?.value;

function choose(name, value, choices) {
  const wanted = choices.includes(value) ? value : choices[0];
  for (const input of byId("printerForm").querySelectorAll(`input[name="${name}"]`)) input.checked = input.value === wanted;
}

// The form adds a venue printer, or with `printer` changes its role and width only.
function openPrinterForm(printer) {
  const state = page.state || {};
  editingId = printer ? printer.id : 0;
  const title = byId("printerModalTitle");
  title.dataset.t = printer ? "edit_printer" : "add_printer_title";
  title.textContent = t(title.dataset.t);

  const select = byId("printerSystem");
  const previous = select.value;
  const offered = printerNames(state);
  if (printer && printer.system_name && !offered.includes(printer.system_name)) offered.push(printer.system_name);
  select.replaceChildren(...offered.map((name) => el("option", { text: stripTcp(name), attrs: { value: name } })));
  if (printer) select.value = printer.system_name || "";
  else if (offered.includes(previous)) select.value = previous;
  select.disabled = Boolean(printer);
  byId("printerSystemField").hidden = Boolean(printer);

  choose("printerRole", printer ? printer.purpose : "receipt", ROLES);
  choose("printerWidth", String(printer ? widthOf(printer) : 80), WIDTHS);
  openModal("printerModal");
  (printer ? byId("printerForm").querySelector('input[name="printerRole"]:checked') : select).focus();
}

async function savePrinter(event) {
  event.preventDefault();
  const role = checkedValue("printerRole") || "receipt";
  const width = checkedValue("printerWidth") === "58" ? 58 : 80;
  const button = byId("printerSaveBtn");
  let result;
  if (editingId) {
    const record = ((page.state && page.state.venue_printers) || []).find((p) => p.id === editingId);
    const autoPrint = record ? Boolean(record.auto_print) : true;
    result = await run("UpdateVenuePrinter", [editingId, role, width, autoPrint], { okText: t("saved"), button });
  } else {
    const name = byId("printerSystem").value;
    if (!name) return;
    result = await run("AddVenuePrinter", [name, role, width], { okText: t("saved"), button });
  }
  if (!result || !result.ok) return;
  closeModal("printerModal");
  // The redrawn card has a new edit button; the focus returns to it.
  if (editingId) byId("venuePrinterList").querySelector(`[data-focus="edit-${editingId}"]`)?.focus();
}

async function addNetworkPrinter(event) {
  event.preventDefault();
  const input = byId("lanAddress");
  const address = input.value.trim();
  if (!address) return;
  const result = await run("AddNetworkPrinter", [address], { button: byId("lanAddBtn") });
  if (!result || !result.ok) return;
  if (result.detail === "already_added") toast(t("lan_exists"), "info");
  else toast(t("lan_added"), "success");
  input.value = "";
}

export function bindPrinters() {
  for (const id of ["printersRefreshBtn", "systemPrintersRefreshBtn"]) {
    const button = byId(id);
    button.addEventListener("click", () => run("RefreshPrinters", [], { button }));
  }
  const printing = byId("printingEnabledToggle");
  printing.addEventListener("change", async () => {
    const result = await run("SetPrintingEnabled", [printing.checked]);
    if (!result || !result.ok) printing.checked = Boolean(page.state && page.state.printing_enabled);
  });
  byId("addPrinterBtn").addEventListener("click", () => openPrinterForm(null));
  byId("printerForm").addEventListener("submit", savePrinter);
  byId("lanForm").addEventListener("submit", addNetworkPrinter);
}
