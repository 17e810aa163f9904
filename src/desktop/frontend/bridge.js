// The page's line to the agent: named operations with positional arguments, and pushed events.
// With "?preview" in the address a mock answers instead, so the page can be viewed in any browser.
//
// The session secret arrives in the launch address's fragment, which no server sees. It leaves the
// address bar at once and stays in this tab's session storage, so a reload still works.

const SESSION_KEY = "orbika-session";
const RECONNECT_MS = 1000;

function takeSecret() {
  const fromAddress = location.hash.slice(1);
  if (fromAddress) {
    sessionStorage.setItem(SESSION_KEY, fromAddress);
    history.replaceState(null, "", location.pathname + location.search);
  }
  return sessionStorage.getItem(SESSION_KEY) || "";
}

const mock = new URLSearchParams(location.search).has("preview")
  ? (await import("./preview-mock.js")).bridge
  : null;
const secret = mock ? "" : takeSecret();
const handlers = new Map();
let listening = false;

// Runs operation `name`; resolves to its JSON answer, rejects on any failure of the bridge.
export async function call(name, ...args) {
  if (mock) return mock.call(name, ...args);
  const res = await fetch("/bridge/" + encodeURIComponent(name), {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Orbika-Session": secret },
    body: JSON.stringify(args),
    cache: "no-store",
  });
  if (res.status !== 200) throw new Error(`${name}: HTTP ${res.status}`);
  return res.json();
}

// Calls `handler(data)` for every event named `event` ("state", "navigate").
export function on(event, handler) {
  if (mock) return mock.on(event, handler);
  if (!handlers.has(event)) handlers.set(event, []);
  handlers.get(event).push(handler);
  if (!listening) {
    listening = true;
    listen();
  }
}

function dispatch(event, data) {
  let value;
  try {
    value = JSON.parse(data);
  } catch {
    return;
  }
  for (const handler of handlers.get(event) || []) {
    try {
      handler(value);
    } catch (err) {
      console.error(err);
    }
  }
}

// Hands each complete block of lines to `dispatch`; returns what is left of an unfinished one.
function parseEvents(text) {
  const blocks = text.split(/\r?\n\r?\n/);
  const rest = blocks.pop();
  for (const block of blocks) {
    let event = "message";
    const data = [];
    for (const line of block.split(/\r?\n/)) {
      if (line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      const value = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
      if (field === "event") event = value;
      else if (field === "data") data.push(value);
    }
    if (data.length > 0) dispatch(event, data.join("\n"));
  }
  return rest;
}

// EventSource cannot send the session header, so the stream is read with fetch.
async function listen() {
  for (;;) {
    try {
      const res = await fetch("/bridge/events", {
        headers: { "X-Orbika-Session": secret },
        cache: "no-store",
      });
      if (res.status === 200 && res.body) {
        const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffer = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer = parseEvents(buffer + value);
        }
      }
    } catch {
      // The agent restarted or the connection dropped: try again below.
    }
    await new Promise((resolve) => setTimeout(resolve, RECONNECT_MS));
  }
}
