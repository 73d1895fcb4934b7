// One browser of bench/page_load.py: a fresh Chromium profile loads the page once (cold), then
// the same page again `warm` times in the same browser, and prints the navigation timing of each
// load as one JSON line. The HTTP cache is off, so every load asks for every sub-resource; what
// differs between a cold and a warm load is only what the path has kept (connections, pins).
//
//   node bench/page_load.mjs '{"url": ..., "warm": 3, "args": [...], "profile": DIR}'
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { quietChromiumArgs } from "../tests/browser/quiet_chromium.mjs";

const here = dirname(fileURLToPath(import.meta.url));
// The browser tests' packages (scripts/setup installs them there).
const { chromium } = createRequire(join(here, "../tests/browser/package.json"))("playwright-core");

const job = JSON.parse(process.argv[2]);
const context = await chromium.launchPersistentContext(job.profile, {
  executablePath: job.chromium || "/usr/bin/chromium",
  headless: true,
  args: [...quietChromiumArgs(), ...job.args],
});
const page = context.pages()[0] || (await context.newPage());
const cdp = await context.newCDPSession(page);
await cdp.send("Network.enable");
await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });

// A load whose sub-resources failed or were refused is no figure: they are counted.
let ok = 0;
let failed = 0;
page.on("requestfailed", () => failed++);
page.on("response", (r) => (r.status() < 400 ? ok++ : failed++));

async function load() {
  ok = failed = 0;
  await page.goto(job.url, { waitUntil: "load", timeout: 120000 });
  const t = await page.evaluate(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    return { load: nav.loadEventStart, dcl: nav.domContentLoadedEventStart };
  });
  return { ...t, ok, failed };
}

const out = { cold: await load(), warm: [] };
for (let i = 0; i < job.warm; i++) out.warm.push(await load());
await context.close();
console.log(JSON.stringify(out));
