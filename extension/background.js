// The toolbar button shows what Fenra Browser knows about the tab's site: a badge and a tooltip
// (checked against the chain, refused and why, or not a zarn site), from the bridge's name
// report, updated as tabs change. A click opens the check page at that site's entry.
const checkPage = "https://check.fenra/";

const text = (key, sub) => chrome.i18n.getMessage(key, sub) || key;

// The host of an http(s) page, or empty.
function siteOf(url) {
  try {
    const u = new URL(url);
    return u.protocol === "https:" || u.protocol === "http:" ? u.hostname : "";
  } catch {
    return "";
  }
}

// The report's refusal headline comes in the language of these texts, whatever the browser's
// Accept-Language or the pages' cookie say.
async function reportOf(name) {
  const q = `q=${encodeURIComponent(name)}&lang=${encodeURIComponent(text("lang"))}`;
  const res = await fetch(`${checkPage}name?${q}`, { cache: "no-store" });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  return res.json();
}

// Badge, colour and tooltip for a report.
function look(report) {
  if (report.local) return { badge: "", color: "#1a7f37", title: text("local") };
  if (!report.in_zone) return { badge: "", color: "#5f6368", title: text("notZarn") };
  if (!report.known) return { badge: "…", color: "#5f6368", title: text("notYet", report.name) };
  if (report.verified) {
    return { badge: "✓", color: "#1a7f37", title: text("verified", report.name) };
  }
  const why = report.headline || report.problem || "";
  return { badge: "!", color: "#c5221f", title: text("refused", [report.name, why]) };
}

async function show(tabId, url) {
  const name = siteOf(url || "");
  let shown = { badge: "", color: "#5f6368", title: text("notZarn") };
  if (name) {
    try {
      shown = look(await reportOf(name));
    } catch {
      shown = { badge: "", color: "#5f6368", title: text("noBridge") };
    }
  }
  try {
    await chrome.action.setBadgeBackgroundColor({ tabId, color: shown.color });
    await chrome.action.setBadgeText({ tabId, text: shown.badge });
    await chrome.action.setTitle({ tabId, title: shown.title });
  } catch {
    // The tab closed meanwhile.
  }
}

// The check page at the entry of the tab's site (the page itself when the tab shows none).
function checkPageFor(url) {
  const name = siteOf(url || "");
  return name ? `${checkPage}#${encodeURIComponent(name)}` : checkPage;
}

// Tabs open before the worker started (the first one, or all of them after a restart of the
// worker) are shown too.
chrome.tabs.query({}).then((tabs) => Promise.all(tabs.map((t) => show(t.id, t.url))));
chrome.tabs.onActivated.addListener(async ({ tabId }) => {
  const tab = await chrome.tabs.get(tabId);
  await show(tabId, tab.url);
});
// The site is verified while its page loads: the report is asked again once it has loaded.
chrome.tabs.onUpdated.addListener(async (tabId, change, tab) => {
  if (change.url || change.status === "complete") await show(tabId, tab.url);
});

async function openCheckPage(tab) {
  await chrome.tabs.create({ url: checkPageFor(tab.url) });
}
chrome.action.onClicked.addListener(openCheckPage);
