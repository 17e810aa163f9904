// Small helpers for building the page from data: text always goes in as text, never as markup.

export const byId = (id) => document.getElementById(id);

// An element with `props` (class, text, title, attrs, hidden) and children.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  if (props.class) node.className = props.class;
  if (props.text !== undefined) node.textContent = props.text;
  if (props.title) node.title = props.title;
  if (props.hidden) node.hidden = true;
  for (const [name, value] of Object.entries(props.attrs || {})) node.setAttribute(name, value);
  node.append(...children.filter((child) => child !== null && child !== undefined));
  return node;
}

// An icon drawn as a mask of icons/<name>.svg, in the current text colour.
export function icon(name, extra = "") {
  return el("span", { class: `ico ico--${name}${extra ? " " + extra : ""}`, attrs: { "aria-hidden": "true" } });
}

// Sets a node's text only when it changes: an equal text written again still costs a layout.
export function setText(node, text) {
  const value = String(text ?? "");
  if (node.textContent !== value) node.textContent = value;
}

// Replaces an icon element's glyph.
export function setIcon(node, name) {
  const className = node.className.replace(/\bico--[\w-]+/, `ico--${name}`);
  if (node.className !== className) node.className = className;
}

export function stripTcp(name) {
  return String(name || "").replace(/^tcp:\/\//i, "");
}
