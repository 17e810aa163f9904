// The page's files agree with each other: every text key the markup and scripts name is in the
// table, every icon drawn has its file and rule, and every file is built into the program.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { I18N } from "../../src/desktop/frontend/i18n.js";

const DIR = fileURLToPath(new URL("../../src/desktop/frontend/", import.meta.url));

function walk(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? walk(join(dir, entry.name)) : [relative(DIR, join(dir, entry.name))],
  );
}

const files = walk(DIR).filter((name) => name !== "CMakeLists.txt" && name !== "icons/README.md");
const read = (name) => readFileSync(join(DIR, name), "utf8");
const sources = files.filter((name) => /\.(html|js)$/.test(name)).map((name) => [name, read(name)]);

test("every file of the page is embedded under its own name", () => {
  const listed = [...read("CMakeLists.txt").matchAll(/^\s*"([^"]+)"\s+(\S+)$/gm)];
  for (const [, name, path] of listed) assert.equal(name, path);
  assert.deepEqual(listed.map((m) => m[1]).sort(), [...files].sort());
});

test("every text key named in the markup and scripts is in the table", () => {
  const keys = new Set();
  for (const [, text] of sources) {
    for (const m of text.matchAll(/data-t(?:-aria|-title)?="([\w]+)"/g)) keys.add(m[1]);
    for (const m of text.matchAll(/\bt\("(\w+)"\s*[,)]/g)) keys.add(m[1]);
  }
  assert.ok(keys.size > 50);
  for (const key of keys) assert.ok(I18N.en[key], `unknown text key ${key}`);
});

test("every icon drawn has its SVG file and a style rule, and every SVG is drawn", () => {
  const css = read("style.css");
  const svgs = files.filter((name) => name.endsWith(".svg")).map((name) => name.slice("icons/".length, -".svg".length));
  const classes = new Set(sources.flatMap(([, text]) => [...text.matchAll(/ico--([a-z][\w-]*)/g)].map((m) => m[1])));
  // Scripts also name icons as plain strings ("circle-check") handed to icon() or setIcon().
  const literals = new Set(sources.flatMap(([, text]) => [...text.matchAll(/"([a-z][a-z-]+)"/g)].map((m) => m[1])));
  for (const name of classes) assert.ok(svgs.includes(name), `icons/${name}.svg is missing`);
  for (const name of svgs) {
    assert.ok(classes.has(name) || literals.has(name), `icons/${name}.svg is never drawn`);
    assert.ok(css.includes(`.ico--${name} { --icon: url("icons/${name}.svg"); }`), `no rule for ${name}`);
  }
  assert.ok(files.includes("icons/LICENSE.txt"));
});

test("every module the page imports is preloaded with it", () => {
  const html = read("index.html");
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]).sort();
  // The preview's stand-in bridge is loaded only by ?preview.
  const modules = files.filter((name) => name.endsWith(".js") && name !== "app.js" && name !== "preview-mock.js");
  assert.deepEqual(preloaded, modules.sort());
});
