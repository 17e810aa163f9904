// A stand-in for the agent when the page is opened with "?preview": every operation answers from a
// sample State held in memory and changes it as the agent would. For viewing and styling only.

const minutesAgo = (n) => new Date(Date.now() - n * 60000).toISOString();

const state = {
  lang: "en",
  version: "1.2.30",
  build_date: "2026-12-01",
  arch: "Windows",
  paired: true,
  venue: "Café Tbilisi",
  device: "Front desk",
  hostname: "FRONT-DESK-PC",
  printer: "EPSON TM-T20III",
  paper_width: 80,
  printers: ["EPSON TM-T20III", "HP LaserJet M404", "Microsoft Print to PDF", "tcp://192.168.1.60:9100"],
  virtual_printers: ["Microsoft Print to PDF"],
  network_printers: ["192.168.1.60:9100"],
  online: true,
  running: true,
  printing_enabled: true,
  payments_enabled: true,
  payment_mode: "ecr:lan_ecr",
  pay_provider: "lan_ecr",
  pay_name: "Register 1",
  pay_transport: "lan",
  pay_address: "192.168.1.50:10009",
  pay_terminal_id: "EMU-001",
  pay_print_slip: true,
  payment_terminals: [
    { id: 7, provider: "lan_ecr", name: "Register 1", transport: "lan", address: "192.168.1.50:10009", terminal_id: "EMU-001", enabled: true },
    {
      id: 8,
      provider: "cli",
      name: "Register 2",
      transport: "lan",
      cli_path: "C:\\Program Files\\Bank\\pinpad.exe",
      cli_args: "/operation=1 /amount={amount_cents} /currency=GEL /log=C:\\ProgramData\\Bank\\pinpad.log",
      enabled: true,
      needs_confirmation: true,
    },
  ],
  last_payment: { operation_id: "a1b2c3d4e5f6", status: "approved", amount_cents: 2450, currency: "GEL", at: minutesAgo(3) },
  venue_printers: [
    { id: 11, name: "Cash desk", system_name: "EPSON TM-T20III", purpose: "receipt", paper_width: 80, auto_print: true, open_drawer: true },
    { id: 12, name: "Kitchen", system_name: "tcp://192.168.1.60:9100", purpose: "kitchen", paper_width: 80, auto_print: false, open_drawer: false },
    { id: 13, name: "Bar", system_name: "Star TSP143", purpose: "bar", paper_width: 58, auto_print: true, open_drawer: false },
    { id: 14, name: "", system_name: "Microsoft Print to PDF", purpose: "receipt", paper_width: 80, auto_print: false, open_drawer: false },
  ],
  jobs: [
    { type: "pay", operation_id: "a1b2c3d4e5f6", status: "approved", at: minutesAgo(3) },
    { id: 1042, type: "receipt", ok: true, at: minutesAgo(4), preview: true },
    { id: 1041, type: "kitchen", ok: true, at: minutesAgo(9) },
    { type: "pay", operation_id: "99ffee0011", status: "declined", at: minutesAgo(15) },
    { id: 1040, type: "test", purpose: "bar", ok: false, error: "printer is offline", at: minutesAgo(40) },
    { type: "pay", operation_id: "77aa55cc", status: "unknown", at: minutesAgo(62) },
  ],
  rtt_ms: 84,
  started_at: minutesAgo(120),
  needs_move: false,
  autostart: true,
  os: "windows",
  dock_icon: true,
  tray_icon: true,
  theme: "system",
  server: "https://pos.orbika.app",
  update_available: true,
  latest_version: "1.3.0",
  update_ready: false,
  update_busy: false,
  update_auto_check: true,
  update_auto_install: true,
  update_install_hour: 3,
};

// A receipt of the printer's width, 576 dots, drawn as the agent would send it: black on white.
function sampleReceipt(id) {
  const canvas = document.createElement("canvas");
  canvas.width = 576;
  canvas.height = 300;
  const g = canvas.getContext("2d");
  g.fillStyle = "#fff";
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = "#000";
  g.textAlign = "center";
  g.font = "bold 36px sans-serif";
  g.fillText(state.venue, 288, 50);
  g.font = "24px sans-serif";
  g.fillText(`Receipt #${id}`, 288, 90);
  g.textAlign = "left";
  [["Khachapuri", "18.50"], ["Lemonade", "6.00"], ["TOTAL", "24.50"]].forEach(([item, sum], row) => {
    g.fillText(item, 12, 150 + row * 40);
    g.textAlign = "right";
    g.fillText(sum, 564, 150 + row * 40);
    g.textAlign = "left";
  });
  return canvas.toDataURL("image/png");
}

const providers = [
  { id: "file_exchange", name_ru: "Файловый обмен", name_en: "File exchange", name_ka: "ფაილური გაცვლა", needs: "file", hint_ru: "Папка In/Out (Arcus2 и аналоги)" },
  { id: "cli", name_ru: "Консоль / CLI", name_en: "CLI utility", name_ka: "CLI", needs: "cli", hint_ru: "pinpad.exe с суммой" },
  { id: "lan_ecr", name_ru: "LAN / USB ECR", name_en: "LAN / USB ECR", name_ka: "LAN / USB ECR", needs: "lan", default_port: "10009", hint_ru: "TCP/COM к аппарату" },
];

const snapshot = () => structuredClone(state);
const ok = (detail) => ({ ok: true, ...(detail ? { detail } : {}), state: snapshot() });
const fail = (error, detail) => ({ ok: false, error, ...(detail ? { detail } : {}), state: snapshot() });
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let nextId = 100;

function addJob(job) {
  state.jobs = [{ ...job, at: new Date().toISOString() }, ...(state.jobs || [])].slice(0, 50);
}

const operations = {
  State: () => snapshot(),
  Pair: (code, name) => {
    if (String(code).replace("-", "").length !== 8) return fail("bad_code");
    Object.assign(state, { paired: true, device: name || state.hostname, online: true, running: true });
    return ok();
  },
  Unpair: () => {
    Object.assign(state, { paired: false, online: false, running: false, venue: "", device: "", venue_printers: [], jobs: [] });
    return ok();
  },
  CheckServer: () => (state.paired ? ok() : fail("not_paired")),
  TestPrint: () => {
    if (!state.printer) return fail("no_printer");
    addJob({ id: ++nextId, type: "test", purpose: "receipt", ok: true });
    return ok();
  },
  TestPrinter: (name, purpose) => {
    if (!name) return fail("no_printer");
    addJob({ id: ++nextId, type: "test", purpose, ok: true });
    return ok();
  },
  AddNetworkPrinter: (address) => {
    const addr = String(address).trim();
    if (!/^[\w.-]+(:\d+)?$/.test(addr)) return fail("bad_addr");
    if (state.network_printers.includes(addr)) return ok("already_added");
    state.network_printers.push(addr);
    state.printers.push("tcp://" + addr);
    return ok();
  },
  RemoveNetworkPrinter: (address) => {
    state.network_printers = state.network_printers.filter((a) => a !== address);
    state.printers = state.printers.filter((p) => p !== "tcp://" + address);
    return ok();
  },
  SetPrinter: (name) => ((state.printer = name), ok()),
  SetPaperWidth: (width) => ((state.paper_width = width === 58 ? 58 : 80), ok()),
  SetPrintingEnabled: (on) => ((state.printing_enabled = on), ok()),
  AddVenuePrinter: (system_name, purpose, paper_width) => {
    state.venue_printers.push({ id: ++nextId, name: "", system_name, purpose, paper_width, auto_print: true, open_drawer: false });
    return ok();
  },
  UpdateVenuePrinter: (id, purpose, paper_width, auto_print) => {
    const printer = state.venue_printers.find((p) => p.id === id);
    if (!printer) return fail("server_error");
    Object.assign(printer, { purpose, paper_width, auto_print });
    return ok();
  },
  RemoveVenuePrinter: (id) => ((state.venue_printers = state.venue_printers.filter((p) => p.id !== id)), ok()),
  RefreshPrinters: () => ok(),
  SetPaymentsEnabled: (on) => ((state.payments_enabled = on), ok()),
  PaymentProviders: () => structuredClone(providers),
  SavePaymentTerminal: (id, provider, transport, address, terminal_id, exchange_dir, cli_path, cli_args, name, printSlip) => {
    if (!providers.some((p) => p.id === provider)) return fail("invalid_provider");
    const entry = { provider, transport, address, terminal_id, exchange_dir, cli_path, cli_args, name, no_slip: !printSlip, enabled: true, needs_confirmation: false };
    const existing = id < 0 ? state.payment_terminals[0] : state.payment_terminals.find((e) => id > 0 && e.id === id);
    if (existing) Object.assign(existing, entry);
    else state.payment_terminals.push({ id: ++nextId, ...entry });
    return ok();
  },
  SetPaymentTerminalEnabled: (id, on) => {
    const entry = state.payment_terminals.find((e) => e.id === id) || state.payment_terminals[0];
    if (entry) entry.enabled = on;
    return ok();
  },
  ClearPaymentTerminal: (id) => {
    state.payment_terminals = id > 0 ? state.payment_terminals.filter((e) => e.id !== id) : [];
    return ok();
  },
  ConfirmPaymentTerminal: (id) => {
    const entry = state.payment_terminals.find((e) => e.id === id);
    if (!entry) return fail("not_found");
    entry.needs_confirmation = false;
    return ok();
  },
  TestPaymentTerminal: (provider, transport, address, exchangeDir, cliPath) =>
    address || exchangeDir || cliPath ? ok("reachable") : fail("unreachable", "nothing to reach"),
  SetAutostart: (on) => ((state.autostart = on), ok()),
  SetLanguage: (code) => (["ru", "en", "ka"].includes(code) ? ((state.lang = code), ok()) : fail("save_failed")),
  SetTheme: (theme) => (["system", "light", "dark"].includes(theme) ? ((state.theme = theme), ok()) : fail("save_failed")),
  SetDockIcon: (show) => ((state.dock_icon = show), ok()),
  SetTrayIcon: (show) => ((state.tray_icon = show), ok()),
  OpenSupport: () => null,
  OpenWebsite: () => null,
  HideWindow: () => null,
  Quit: () => null,
  FetchVenueLogo: () => ({ ok: false, error: "no_logo" }),
  ReceiptPreview: (id) => (id === 1042 ? { ok: true, data_url: sampleReceipt(id) } : { ok: false, error: "not_found" }),
  CheckForUpdates: () => (state.update_available ? ok("update_available") : ok("up_to_date")),
  InstallUpdate: async () => {
    state.update_busy = true;
    for (const progress of [20, 55, 90, 100]) {
      await delay(300);
      state.update_progress = progress;
    }
    Object.assign(state, { update_busy: false, update_ready: true });
    delete state.update_progress;
    return ok();
  },
  RestartAfterUpdate: () => {
    Object.assign(state, { version: state.latest_version, update_available: false, update_ready: false });
    delete state.latest_version;
    return ok();
  },
  SetUpdateAutoCheck: (on) => ((state.update_auto_check = on), ok()),
  SetUpdateAutoInstall: (on) => ((state.update_auto_install = on), ok()),
  SetUpdateInstallHour: (hour) => (Number.isInteger(hour) && hour >= 0 && hour <= 23 ? ((state.update_install_hour = hour), ok()) : fail("save_failed")),
};

export const bridge = {
  async call(name, ...args) {
    const operation = operations[name];
    if (!operation) throw new Error(`${name}: unknown operation`);
    await delay(150);
    return operation(...args);
  },
  on() {},
};
