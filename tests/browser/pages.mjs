// The local pages in a real Chromium, started with the launcher's own proxy and key arguments,
// against a running bridge (the C++ test pages_e2e starts it and passes its addresses).
// Every check that fails is reported; the exit code is the number of failures.
import { chromium } from "playwright-core";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { quietChromiumArgs } from "./quiet_chromium.mjs";

const env = (name) => {
  const v = process.env[name];
  if (v === undefined) throw new Error(`${name} is not set`);
  return v;
};
const PAC = env("FENRA_PAC");
const SPKI = env("FENRA_SPKI");
const STATUS_URL = env("FENRA_STATUS_URL");
const ROOT_FP = env("FENRA_ROOT_FP");
const SITE_PIN = env("FENRA_SITE_PIN");
const STATE = env("FENRA_STATE");
const RPCS = env("FENRA_RPCS").split(",");
const SHOTS = env("FENRA_SHOTS");
const TMP = env("FENRA_TMP");
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
mkdirSync(SHOTS, { recursive: true });

const EXTENSION = env("FENRA_EXTENSION");
const EXTENSION_ID = env("FENRA_EXTENSION_ID");
const CHECK = "https://check.fenra/";
const SETTINGS = "https://settings.fenra/";
const SITES = "https://sites.fenra/";
let failures = 0;
function check(ok, what, detail = "") {
  if (ok) {
    console.log(`ok    ${what}`);
  } else {
    failures++;
    console.log(`FAIL  ${what}${detail ? `: ${detail}` : ""}`);
  }
}

// A browser with a profile of its own, as the launcher runs it (with the toolbar extension when
// asked).
async function browser({ prefs, locale, extension } = {}) {
  const dir = mkdtempSync(join(TMP, "profile-"));
  if (prefs) {
    mkdirSync(join(dir, "Default"), { recursive: true });
    writeFileSync(join(dir, "Default", "Preferences"), JSON.stringify(prefs));
  }
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: env("FENRA_CHROMIUM"),
    headless: true,
    locale,
    // The interface language too (the extensions' texts follow it), as a user's browser has it.
    ...(locale ? { env: { ...process.env, LANGUAGE: locale } } : {}),
    viewport: { width: 900, height: 1000 },
    args: [
      ...quietChromiumArgs(),
      `--proxy-pac-url=${PAC}`,
      `--ignore-certificate-errors-spki-list=${SPKI}`,
      ...(locale ? [`--lang=${locale}`] : []),
      ...(extension ? [`--disable-extensions-except=${extension}`, `--load-extension=${extension}`] : []),
    ],
  });
  return context;
}

// A page that records dialogs, console errors and uncaught errors.
async function watchedPage(context) {
  const page = context.pages()[0] || (await context.newPage());
  page.trouble = [];
  page.on("dialog", async (d) => {
    page.trouble.push(`dialog: ${d.message()}`);
    await d.dismiss();
  });
  // Network statuses (a site's missing favicon, the refused forms) are not script trouble; what
  // counts is a script that ran or was blocked, and errors thrown.
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) {
      page.trouble.push(`console: ${m.text()}`);
    }
  });
  page.on("pageerror", (e) => page.trouble.push(`page error: ${e.message}`));
  return page;
}

const nonceOf = (csp) => (/script-src 'nonce-([0-9a-f]{24})'/.exec(csp || "") || [])[1];

async function shot(page, name) {
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
}

async function axeViolations(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.nodes.map((n) => n.target.join(" ")).join("; ")})`);
}

async function languages() {
  const ctx = await browser();
  const page = await watchedPage(ctx);
  let res = await page.goto(`${CHECK}?lang=de`);
  check((await page.getAttribute("html", "lang")) === "de", "?lang=de renders German");
  check((await page.textContent("h1")) === "Was Fenra geprüft hat", "the German title");
  const cookie = (await ctx.cookies(CHECK)).find((c) => c.name === "fenra-lang");
  check(cookie && cookie.value === "de" && cookie.httpOnly && cookie.sameSite === "Strict",
        "the language cookie is set", JSON.stringify(cookie));
  check((await page.getAttribute('a[hreflang="de"]', "aria-current")) === "true",
        "Deutsch is marked in the picker");
  check((await page.textContent("summary")).trim() === "DE", "the picker shows DE");
  await page.goto(CHECK);
  check((await page.getAttribute("html", "lang")) === "de", "the next request is German by the cookie");
  res = await page.goto(`${CHECK}?lang=DE`);
  check(!(await res.allHeaders())["set-cookie"], "?lang=DE sets no cookie");
  check((await page.getAttribute("html", "lang")) === "de", "?lang=DE falls through to the cookie");
  await shot(page, "check-de-light");
  await ctx.clearCookies();
  await page.setExtraHTTPHeaders({ "Accept-Language": "pt-BR, pl;q=0.1, en;q=0.9" });
  await page.goto(CHECK);
  check((await page.getAttribute("html", "lang")) === "pl", "Accept-Language pt-BR, pl, en gives Polish");
  check(page.trouble.length === 0, "no errors while switching languages", page.trouble.join(" | "));
  await ctx.close();
}

async function themes() {
  // Stored dark: dark before the first paint, while the footer has not shown the button yet.
  let ctx = await browser();
  let page = await watchedPage(ctx);
  await page.goto(CHECK);
  await page.evaluate(() => localStorage.setItem("fenra-theme", "dark"));
  await page.addInitScript(() => {
    new MutationObserver((_, obs) => {
      const main = document.querySelector("main");
      if (!main) return;
      const button = document.getElementById("theme");
      window.__firstPaint = {
        theme: document.documentElement.getAttribute("data-theme"),
        background: getComputedStyle(document.documentElement).backgroundColor,
        buttonHidden: !button || button.hidden,
      };
      obs.disconnect();
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(CHECK);
  const first = await page.evaluate(() => window.__firstPaint);
  check(first && first.theme === "dark" && first.background === "rgb(20, 23, 27)" && first.buttonHidden,
        "stored dark is dark before the first paint", JSON.stringify(first));
  await shot(page, "check-en-dark");
  await page.emulateMedia({ colorScheme: "dark" });
  await page.goto(`${SETTINGS}?lang=de`);
  await shot(page, "settings-de-dark");
  await page.goto(`${SETTINGS}?lang=en`);
  await shot(page, "settings-en-dark");
  await ctx.close();

  // The button cycles system → light → dark → system, and stores each choice.
  ctx = await browser();
  page = await watchedPage(ctx);
  await page.goto(CHECK);
  const mode = () => page.getAttribute("#theme", "data-mode");
  check((await mode()) === "system" && (await page.isVisible("#theme")), "the button starts at system");
  const seen = [];
  for (let i = 0; i < 3; i++) {
    await page.click("#theme");
    seen.push(`${await mode()}/${await page.getAttribute("html", "data-theme")}/` +
              `${await page.evaluate(() => localStorage.getItem("fenra-theme"))}`);
  }
  check(seen.join(" ") === "light/light/light dark/dark/dark system/null/system",
        "the button cycles system → light → dark → system", seen.join(" "));
  check((await page.getAttribute("#theme", "aria-label")) === "Theme: System", "the button's label");
  await page.emulateMedia({ colorScheme: "light" });
  await shot(page, "check-en-light");
  check(page.trouble.length === 0, "no errors while switching themes", page.trouble.join(" | "));
  await ctx.close();

  // Storage disabled (all site data blocked): the page still renders and the button works.
  ctx = await browser({ prefs: { profile: { default_content_setting_values: { cookies: 2 } } } });
  page = await watchedPage(ctx);
  await page.goto(CHECK);
  const blocked = await page.evaluate(() => {
    try {
      window.localStorage.getItem("x");
      return false;
    } catch (e) {
      return true;
    }
  });
  check(blocked, "the browser refuses local storage");
  check((await page.textContent("h1")) === "What Fenra checked" && (await page.isVisible("#theme")),
        "without storage the page renders with its theme button");
  await page.click("#theme");
  check((await mode()) === "light" && (await page.getAttribute("html", "data-theme")) === "light",
        "without storage the button still switches the theme");
  check(page.trouble.length === 0, "no errors without storage", page.trouble.join(" | "));
  await ctx.close();
}

async function journalAndHostileData() {
  const ctx = await browser();
  const page = await watchedPage(ctx);
  await page.goto("https://shop.zarn/");
  check((await page.textContent("h1")) === "The shop", "the verified site opens");
  await page.goto("https://liar.zarn/");
  await shot(page, "impostor-error-en");
  const refusal = await page.textContent("body");
  check(/does not match/.test(refusal), "the impostor gets the refusal page");
  // The picture of the check page for the README: one verified site with its record, one refusal.
  await page.goto(CHECK);
  await page.click("details.record summary");
  await shot(page, "check-en-docs");
  await page.goto("https://hostile.zarn/");
  page.trouble = [];

  const res = await page.goto(CHECK);
  const names = await page.$$eval(".entry strong", (els) => els.map((e) => e.textContent));
  check(names.join(",") === "hostile.zarn,liar.zarn,shop.zarn", "entries newest first", names.join(","));
  const cards = await page.$$eval(".entry", (els) => els.map((e) => e.innerText));
  check(cards[1].includes("Refused") && /does not match/.test(cards[1]), "the impostor's refusal text");
  check(cards[2].includes(SITE_PIN), "the verified site's digest");
  check((await page.$$eval("details.record", (d) => d.length)) === 2, "record details of the two verified sites");
  const recordText = await page.$$eval("details.record code.hex", (els) => els.map((e) => e.textContent));
  check(recordText.some((t) => t.includes(SITE_PIN)), "the raw key record as text", recordText.join(" | "));
  const hostile = recordText.find((t) => t.includes("<script>")) || "";
  check(hostile.includes(`<script>alert(1)</script>"'<img src=x onerror=alert(2)>`),
        "the hostile record text is shown as text", recordText.join(" | "));
  const injected = await page.$$eval("main script, main img", (els) => els.length);
  check(injected === 0, "no markup from the chain became elements");
  const links = await page.$$eval('a[href^="https://"]', (as) =>
    as.map((a) => ({ href: a.href, target: a.target, rel: a.rel })));
  check(links.length > 0 && links.every((l) => l.target === "_blank" && l.rel === "noopener noreferrer"),
        "every outgoing link opens a new tab without opener or referrer");
  check(links.some((l) => l.href.includes("etherscan.io/address/0x") && l.href.endsWith("#events")),
        "the explorer link of a verified record");
  const fp = await page.$$eval("code", (els) => els.map((e) => e.textContent));
  check(fp.includes(ROOT_FP), "the authority's fingerprint is the device root's");

  // Nonces: every script of a response carries its nonce, and no two responses share one.
  const nonce1 = nonceOf((await res.allHeaders())["content-security-policy"]);
  const scripts1 = await page.$$eval("script", (s) => s.map((e) => e.nonce));
  const res2 = await page.reload();
  const nonce2 = nonceOf((await res2.allHeaders())["content-security-policy"]);
  const scripts2 = await page.$$eval("script", (s) => s.map((e) => e.nonce));
  check(nonce1 && scripts1.length === 2 && scripts1.every((n) => n === nonce1), "scripts carry the nonce",
        `${nonce1} ${scripts1}`);
  check(nonce2 && scripts2.every((n) => n === nonce2) && nonce1 !== nonce2, "a new nonce per response");
  check(page.trouble.length === 0, "no dialog or console error on the check page", page.trouble.join(" | "));
  await shot(page, "check-en-journal");
  await ctx.close();
}

async function settings() {
  const ctx = await browser();
  let page = await watchedPage(ctx);
  const piecesFile = join(STATE, "zarn_direct_pieces");
  const chainFile = join(STATE, "zarn_direct_chain");
  const read = (f) => (existsSync(f) ? readFileSync(f, "utf8") : "");

  await page.goto(SETTINGS);
  await page.selectOption("#mode", "on");
  check((await page.textContent("#parallel-label")) === "Exactly this many at once",
        "the parallel label follows the mode");
  await page.fill("#size", "4096");
  await page.fill("#parallel", "3");
  await page.fill("#delay", "20");
  await Promise.all([page.waitForURL(/saved=1/), page.click("form[action='/'] button")]);
  check((await page.textContent("body")).includes("Saved. Always, 4096 bytes, 3 at a time, 20 ms apart"),
        "the piece form shows the saved note");
  const pieces = read(piecesFile);
  check(/"size":4096/.test(pieces) && /"parallel":3/.test(pieces) && /"mode":"on"/.test(pieces),
        "the pieces file holds the new values", pieces);

  // Forged writes change nothing.
  const before = read(piecesFile);
  const token = await page.getAttribute("input[name=token]", "value");
  const forged = token.slice(0, -1) + (token.endsWith("a") ? "b" : "a");
  // The page's own form with another token is what a page opened before a restart sends: it is
  // told to reload.
  for (const [what, prepare, says] of [
    ["a forged token", (t) => { document.querySelector("form[action='/'] input[name=token]").value = t; }, "Reload the page and apply again."],
    ["a missing token", () => { document.querySelector("form[action='/'] input[name=token]").remove(); }, "not from the settings page"],
  ]) {
    await page.goto(SETTINGS);
    await page.selectOption("#mode", "off");
    await page.evaluate(prepare, forged);
    const [resp] = await Promise.all([page.waitForNavigation(), page.click("form[action='/'] button")]);
    check(resp.status() === 403 && (await page.textContent("body")).includes(says), `${what} gets 403`);
  }
  await page.goto("https://shop.zarn/");
  const [foreign] = await Promise.all([
    page.waitForNavigation(),
    page.evaluate((t) => {
      const f = document.createElement("form");
      f.method = "POST";
      f.action = "https://settings.fenra/";
      for (const [n, v] of [["token", t], ["mode", "off"]]) {
        const i = document.createElement("input");
        i.name = n;
        i.value = v;
        f.appendChild(i);
      }
      document.body.appendChild(f);
      f.submit();
    }, token),
  ]);
  check(foreign.status() === 403, "a POST from another origin with the right token gets 403");
  check(read(piecesFile) === before, "refused writes leave the pieces file as it was");

  // Providers: an entry that is not allowed is shown and nothing is saved.
  await page.goto(SETTINGS);
  const chainBefore = read(chainFile);
  await page.fill("#providers", `${RPCS[0]}, http://evil.example/`);
  await Promise.all([page.waitForURL(/chain=bad/), page.click("form[action='/?section=chain'] button")]);
  check((await page.textContent("[role=alert]")).includes("Not a provider address: http://evil.example/"),
        "an invalid provider is named");
  check((await page.inputValue("#providers")) === `${RPCS[0]}, http://evil.example/`,
        "the rejected list stays in the field for correction", await page.inputValue("#providers"));
  check(read(chainFile) === chainBefore, "a rejected list saves nothing");

  // A provider that does not answer, applied at once: the next lookup uses it and fails.
  await page.fill("#providers", "http://127.0.0.1:9/");
  await page.fill("#agree", "1");
  await Promise.all([page.waitForURL(/chain=saved/), page.click("form[action='/?section=chain'] button")]);
  check((await page.textContent("[role=status]")).includes("Saved: 1 providers, 1 must agree."),
        "the chain form shows the saved note");
  check(read(chainFile).includes("127.0.0.1:9"), "the chain file holds the new providers", read(chainFile));
  // The lookup fails: over https the browser gets the page that explains it, not a closed
  // connection, and nothing of the site.
  const failed = await page.goto("https://fresh.zarn/");
  check(failed.status() === 502 &&
        (await page.textContent("h1")) === "This name could not be checked against the chain" &&
        !(await page.textContent("body")).includes("Hello from a verified site"),
        "the next fetch asks the new provider (which does not answer) and shows why",
        `${failed.status()} ${await page.textContent("body")}`);
  check((await page.textContent("small.detail")).includes("127.0.0.1:9"),
        "the chain page's small print names the provider that failed");
  await shot(page, "chain-failure-en");
  // Back to the chain's own providers: the same name now opens.
  // The failed load may still be settling in its tab: carry on in a new one.
  const trouble = page.trouble;
  await page.close();
  page = await watchedPage(ctx);
  page.trouble = trouble;
  await page.goto(SETTINGS);
  await page.fill("#providers", RPCS.join(", "));
  await page.fill("#agree", "2");
  await Promise.all([page.waitForURL(/chain=saved/), page.click("form[action='/?section=chain'] button")]);
  await page.goto("https://fresh.zarn/");
  check((await page.textContent("h1")) === "The shop", "with the chain's providers back the site opens");
  await page.goto(`${SETTINGS}?lang=en`);
  await page.emulateMedia({ colorScheme: "light" });
  await shot(page, "settings-en-light");
  check(page.trouble.length === 0, "no script errors on the settings page", page.trouble.join(" | "));
  await ctx.close();
}

async function sitesAndPreviews() {
  const ctx = await browser();
  const page = await watchedPage(ctx);
  // Short enough that most of the list lies below the fold once the preview boxes show.
  await page.setViewportSize({ width: 900, height: 700 });
  const asked = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.host === "sites.fenra" && u.pathname.startsWith("/preview/")) {
      asked.push(decodeURIComponent(u.pathname.slice("/preview/".length)));
    }
  });
  // A failed picture, as the bridge answers one, for the first site.
  await page.route("https://sites.fenra/preview/fresh.zarn", (r) =>
    r.fulfill({ status: 502, contentType: "text/plain", body: "the background browser made no picture\n" }));
  await page.goto(SITES);
  const names = await page.$$eval("#sites > li", (lis) => lis.map((li) => li.dataset.name));
  const gallery = Array.from({ length: 17 }, (_, i) => `g${String(i).padStart(2, "0")}.zarn`);
  const expected = ["fresh.zarn", ...gallery, "hostile.zarn", "liar.zarn", "liquorandantiques.zarn",
                    "shop.zarn"];
  check(names.join(",") === expected.join(","),
        "the sites page lists the chain's sites in display order, and no name that is no host name",
        names.join(","));
  check((await page.$$eval("#sites i, #sites script", (els) => els.length)) === 0,
        "no markup from the chain on the sites page");
  const locks = await page.$$eval("#sites a[title]", (as) =>
    as.filter((a) => a.textContent === "🔒").map((a) => a.href));
  check(locks.length === 22 && locks.every((h) => /sepolia\.etherscan\.io\/address\/0x[0-9a-f]{40}#events$/.test(h)),
        "every keyed site has a lock that links to its records", `${locks.length} ${locks[0]}`);
  check((await page.isChecked("#preview-switch")) === false &&
        (await page.$$eval(".preview", (bs) => bs.every((b) => b.hidden))) && asked.length === 0,
        "previews are off until switched on");
  await shot(page, "sites-en");
  // At a phone's width no name is broken across lines.
  await page.setViewportSize({ width: 360, height: 700 });
  const splitNames = await page.$$eval("#sites > li > a:first-child", (as) =>
    as.filter((a) => a.getClientRects().length > 1).map((a) => a.textContent));
  check(splitNames.length === 0, "at 360 px no site name breaks across lines", splitNames.join(","));
  await shot(page, "sites-en-phone");
  await page.setViewportSize({ width: 900, height: 700 });

  await page.check("#preview-switch");
  const first = page.locator("#sites > li:first-child .preview");
  await page.waitForFunction(() => document.querySelector("#sites > li:first-child .preview.bad"));
  check((await first.textContent()).trim() === "No picture: the background browser made no picture" &&
        (await first.locator("img").count()) === 0,
        "a preview that fails shows the words for it, not a broken image", await first.textContent());
  await page.waitForFunction(() => document.querySelector("#sites > li:nth-child(2) .preview img"),
                             null, { timeout: 90000 });
  const seen = [...asked];
  check(seen.length > 1 && !seen.includes("shop.zarn") && seen.length < names.length,
        "only the sites near the viewport are asked for", seen.join(","));
  check((await page.textContent("#sites > li:last-child .preview")) === "",
        "a site below the fold has no picture yet");

  await page.locator("#sites > li:last-child").scrollIntoViewIfNeeded();
  const lastImg = page.locator("#sites > li:last-child .preview img");
  await lastImg.waitFor({ timeout: 120000 });
  const img = await lastImg.evaluate((i) => new Promise((ok) => {
    const done = () => ok({ alt: i.alt, blob: i.src.startsWith("blob:"), w: i.naturalWidth, h: i.naturalHeight });
    if (i.complete) done(); else i.onload = i.onerror = done;
  }));
  check(img.alt === "shop.zarn" && img.blob && img.w === 1280 && img.h === 800,
        "scrolled into view, the last site shows its picture", JSON.stringify(img));
  check(asked.includes("shop.zarn"), "the last site is asked for once it scrolls into view");
  const broken = await page.$$eval(".preview img", (is) => is.filter((i) => i.complete && i.naturalWidth === 0).length);
  check(broken === 0, "no broken picture on the page");
  await shot(page, "sites-en-previews");

  // Off and on again: the boxes hide and come back; nothing is asked for a second time.
  await page.uncheck("#preview-switch");
  check(await page.$$eval(".preview", (bs) => bs.every((b) => b.hidden)), "switched off, the boxes hide");
  await page.check("#preview-switch");
  await page.waitForTimeout(500);
  check((await lastImg.isVisible()) && new Set(asked).size === asked.length,
        "switched on again, pictures stay and none is asked for twice", asked.join(","));
  check(page.trouble.length === 0, "no script errors on the sites page", page.trouble.join(" | "));

  // The check page says which sites only the previews opened; the one the user opened stays theirs.
  await page.goto(CHECK);
  const cards = await page.$$eval(".entry", (els) =>
    els.map((e) => ({ name: e.id, marked: !!e.querySelector(".preview-entry") })));
  const opened = ["shop.zarn", "liar.zarn", "hostile.zarn", "fresh.zarn"];  // by the tests before
  check(cards.some((c) => c.marked) && cards.every((c) => c.marked === !opened.includes(c.name)),
        "the check page marks the sites only the previews opened", JSON.stringify(cards));
  check((await page.textContent(".preview-entry")).trim() === "Opened in the background for a picture on the sites page",
        "the preview mark's words");
  await ctx.close();
}

async function accessibility() {
  const ctx = await browser();
  const page = await watchedPage(ctx);
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const url of [CHECK, SETTINGS, SITES, "https://liar.zarn/"]) {
      await page.goto(url);
      const v = await axeViolations(page);
      check(v.length === 0, `axe: no serious or critical violation on ${url} (${scheme})`, v.join(", "));
    }
  }
  await ctx.close();
}

// The toolbar button, loaded as the launcher loads it: the badge and tooltip of each tab's site
// as tabs change, and the check page at the site's entry.
async function toolbar() {
  const ctx = await browser({ extension: EXTENSION });
  const worker = ctx.serviceWorkers()[0] || (await ctx.waitForEvent("serviceworker"));
  check(worker.url().startsWith(`chrome-extension://${EXTENSION_ID}/`), "the toolbar extension runs under its id", worker.url());
  // What the button shows for the active tab, once it shows what is expected.
  const shown = () =>
    worker.evaluate(async () => {
      const [tab] = await chrome.tabs.query({ active: true, lastFocusedWindow: true });
      return { badge: await chrome.action.getBadgeText({ tabId: tab.id }), title: await chrome.action.getTitle({ tabId: tab.id }) };
    });
  const until = async (want) => {
    let got;
    for (let i = 0; i < 50; i++) {
      got = await shown();
      if (got.badge === want.badge && want.title.test(got.title)) return got;
      await new Promise((r) => setTimeout(r, 100));
    }
    return got;
  };
  const page = await watchedPage(ctx);
  const cases = [
    ["https://shop.zarn/", { badge: "✓", title: /shop\.zarn was checked against the chain/ }],
    ["https://liar.zarn/", { badge: "!", title: /liar\.zarn was refused — This is not the site it claims to be/ }],
    ["https://sites.fenra/", { badge: "", title: /a page of this computer/ }],
  ];
  for (const [url, want] of cases) {
    await page.goto(url);
    const got = await until(want);
    check(got.badge === want.badge && want.title.test(got.title), `the toolbar for ${url}`, JSON.stringify(got));
  }
  // A second tab with a page that is no zarn site, then back to the first: the button follows.
  const other = await ctx.newPage();
  await other.goto(`data:text/html,<title>x</title>`);
  await other.bringToFront();
  const elsewhere = await until({ badge: "", title: /not a zarn site/ });
  check(elsewhere.badge === "" && /not a zarn site/.test(elsewhere.title), "the toolbar for a page outside the zones", JSON.stringify(elsewhere));
  await other.close();
  await page.goto("https://shop.zarn/");
  await page.bringToFront();
  const back = await until(cases[0][1]);
  check(back.badge === "✓", "the toolbar follows the tab back", JSON.stringify(back));
  // A click opens the check page at the site's entry (the click's own handler, given the tab as
  // the browser gives it: a headless browser has no toolbar to click).
  const opened = ctx.waitForEvent("page");
  await worker.evaluate(async () => {
    const [tab] = await chrome.tabs.query({ active: true, lastFocusedWindow: true });
    await openCheckPage(tab);
  });
  const entry = await opened;
  await entry.waitForLoadState();
  check(entry.url() === "https://check.fenra/#shop.zarn", "a click opens the check page at the entry", entry.url());
  check((await entry.locator("#shop\\.zarn strong").textContent()) === "shop.zarn", "the entry is on the page");
  await ctx.close();

  // In each language the refusal's tooltip is the extension's words around the headline the
  // error page gave in the same language.
  for (const lang of ["en", "ru", "de", "es", "pl", "cs"]) {
    const local = await browser({ extension: EXTENSION, locale: lang });
    const w = local.serviceWorkers()[0] || (await local.waitForEvent("serviceworker"));
    const p = await watchedPage(local);
    await p.goto("https://liar.zarn/");
    const headline = (await p.textContent("h1")).trim();
    const words = JSON.parse(readFileSync(join(EXTENSION, "_locales", lang, "messages.json"), "utf8"));
    const want = words.refused.message.replace("$NAME$", "liar.zarn").replace("$WHY$", headline);
    let title = "";
    for (let i = 0; i < 50 && title !== want; i++) {
      title = await w.evaluate(async () => {
        const [tab] = await chrome.tabs.query({ active: true, lastFocusedWindow: true });
        return chrome.action.getTitle({ tabId: tab.id });
      });
      if (title !== want) await new Promise((r) => setTimeout(r, 100));
    }
    check(title === want, `the refused site's tooltip in ${lang}`, `${JSON.stringify(title)} wanted ${JSON.stringify(want)}`);
    await local.close();
  }
}

// The refusal page in each language, at a phone's width, light and dark, with axe.
async function errorPages() {
  const ctx = await browser();
  const page = await watchedPage(ctx);
  await page.setViewportSize({ width: 360, height: 740 });
  const titles = new Set();
  for (const lang of ["en", "ru", "de", "es", "pl", "cs"]) {
    await page.setExtraHTTPHeaders({ "Accept-Language": `${lang}, en;q=0.5` });
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      const res = await page.goto("https://liar.zarn/");
      check(res.status() === 502 && (await page.getAttribute("html", "lang")) === lang,
            `the impostor's page in ${lang} (${scheme})`, `${res.status()}`);
      titles.add(await page.textContent("h1"));
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      check(wide <= 360, `the ${lang} page fits 360 px`, `${wide}`);
      check((await page.getAttribute("a[href^='https://check.fenra/']", "href")) ===
            "https://check.fenra/#liar.zarn", `the ${lang} page links the check page's entry`);
      check((await page.textContent("small.detail")).includes("does not match"),
            `the ${lang} page keeps the raw detail`);
      const v = await axeViolations(page);
      check(v.length === 0, `axe: the ${lang} error page (${scheme})`, v.join(", "));
      await shot(page, `impostor-error-${lang}-${scheme}-phone`);
    }
    // The check page shows the refusal under the same headline, in the same language.
    await page.goto(`${CHECK}?lang=${lang}`);
    const card = await page.textContent(".entry[id='liar.zarn'] .bad");
    check(titles.has(card.slice(card.indexOf(":") + 1).trim()),
          `the check page's refusal headline in ${lang}`, card);
  }
  check(titles.size === 6, "six languages, six titles", [...titles].join(" | "));
  check(page.trouble.length === 0, "no errors on the error pages", page.trouble.join(" | "));
  await ctx.close();
}

async function statusPath() {
  const ctx = await browser();
  const page = await watchedPage(ctx);
  const res = await page.goto(STATUS_URL);
  check(res.status() === 200 && page.url().startsWith("http://127.0.0.1:"), "the status path over plain http");
  check((await page.textContent("h1")) === "What Fenra checked", "the check page at the status path");
  check(page.trouble.length === 0, "no errors at the status path", page.trouble.join(" | "));
  await ctx.close();
}

for (const [name, run] of Object.entries({ languages, themes, journalAndHostileData, settings, sitesAndPreviews, accessibility, errorPages, statusPath, toolbar })) {
  try {
    await run();
  } catch (e) {
    check(false, `${name} ran to its end`, e.stack);
  }
}
console.log(failures ? `${failures} failed` : "all passed");
process.exit(failures ? 1 : 0);
