// What the page shows of the maker: fixed per release, like the program's version.
export const SUPPORT_EMAIL = "support@orbika.app";
export const COPYRIGHT = { year: "2026", maker: "Orbika" };
// The same default as the program's; the State names the server in use, so this is a last resort.
export const DEFAULT_SERVER = "https://pos.orbika.app";
