// Server-sent events in a real Chromium through a running bridge (the C++ test streams_e2e
// starts both and passes the addresses): every event must reach the page's EventSource within a
// fraction of a second of the site sending it. The exit code is the number of failures.
import { chromium } from "playwright-core";
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { quietChromiumArgs } from "./quiet_chromium.mjs";

const env = (name) => {
  const v = process.env[name];
  if (v === undefined) throw new Error(`${name} is not set`);
  return v;
};
// How late an event may reach the page: the site sends them 300 ms apart, so a held-back
// stream shows as lags of seconds.
const MAX_LAG_MS = 250;

const context = await chromium.launchPersistentContext(mkdtempSync(join(env("FENRA_TMP"), "profile-")), {
  executablePath: env("FENRA_CHROMIUM"),
  headless: true,
  args: [
    ...quietChromiumArgs(),
    `--proxy-pac-url=${env("FENRA_PAC")}`,
    `--ignore-certificate-errors-spki-list=${env("FENRA_SPKI")}`,
  ],
});
let failures = 0;
try {
  const page = context.pages()[0] || (await context.newPage());
  await page.goto(env("FENRA_SITE"), { waitUntil: "load", timeout: 30000 });
  // Each event's send time (the site's clock) beside its arrival (the page's, the same machine).
  const events = await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const got = [];
        const source = new EventSource("/events");
        source.onmessage = (e) => {
          got.push({ sent: Number(e.data), arrived: Date.now() });
          if (got.length === 5) {
            source.close();
            resolve(got);
          }
        };
        source.onerror = () => {
          source.close();
          reject(new Error(`the stream failed after ${got.length} events`));
        };
      }),
  );
  for (const { sent, arrived } of events) {
    const lag = arrived - sent;
    const ok = lag >= -50 && lag < MAX_LAG_MS;
    console.log(`${ok ? "ok  " : "FAIL"}  event sent at ${sent} arrived ${lag} ms later`);
    if (!ok) failures++;
  }
} catch (e) {
  console.log(`FAIL  ${e}`);
  failures++;
} finally {
  await context.close();
}
process.exit(failures);
