// English, the language every other falls back to.
#include "altls/pages/page_strings.hpp"

namespace fenra::pages {

// Fills one constant record with the English wording of the bridge's pages: the status page with
// its list of checks and catalogue of sites, the settings form, and the error pages. The record
// holds text only, so numbers, names and addresses are left as gaps for the code that builds a
// page. Status and Settings carry the full wording for a computer, while Phone and SettingsPhone
// hold just the sentences that have to speak of a phone instead. Errors supplies two short labels
// and leaves its table of diagnoses empty, which here means the wording is already English.
const PageLanguage langEN{
    .Code = "en",
    .Name = "English",
    .Status =
        {
            .ThemeLabel = "Theme",
            .ThemeSystem = "System",
            .ThemeLight = "Light",
            .ThemeDark = "Dark",
            .LanguageLabel = "Language",
            .Title = "What Fenra checked",
            .Intro =
                "The padlock in the address bar is this computer's: Fenra Browser's bridge issued "
                "it here, and it says only that the connection from the browser to the bridge is "
                "private. The check that matters happens behind it: the bridge connects to the "
                "site and accepts it only if the site presents exactly the key its owner "
                "published on the blockchain. This page shows those checks.",
            .Reload = "It shows them as they stood when it was opened — reload it to see newer "
                      "ones.",
            .SitesH = "Sites checked this session",
            .None = "No site of ours has been opened yet.",
            .OK = "Checked — the site presented the key published on the chain",
            .OnChainKey = "On-chain key (SHA-256 of the public key)",
            .Refused = "Refused",
            .LastChecked = "Last checked",
            .SourceH = "Where the key comes from",
            .Rule = "Rule: %d of %d chain providers must agree.",
            .Providers = "Providers",
            .Registry = "Registry contract",
            .YourselfA = "To read it yourself, without Fenra: call",
            .YourselfB = "on the registry with the name",
            .YourselfC = "and the type %s; the record ends with the key's SHA-256, which must "
                         "equal the one above.",
            .Explore = "Open the registry in a block explorer",
            .RecordLink = "See where this key was published, in a block explorer",
            .RecordH = "How the record looks on the blockchain",
            .RecordAsBytes = "In the explorer's Events tab it is shown as bytes",
            .RecordAsText = "The same bytes as text",
            .RecordExplain =
                "The first number is how long the record may be cached, in seconds; “3 1 1” says "
                "it is the SHA-256 fingerprint of the site's public key; then the fingerprint "
                "itself — the key checked above. Each pair of hex digits is one character: 30–39 "
                "are the digits 0–9, 2C a comma, 20 a space, 61–66 the letters a–f.",
            .RecordUTF8 = "To read it as text on the explorer itself: open the transaction "
                          "(Transaction Hash), then Input Data → View Input As → UTF-8.",
            .KeyNames = "On the explorer each record is named by its key: before the comma is "
                        "where in the name it sits — “_443._tcp.” is the site's HTTPS port, a "
                        "lone “.” is the name itself — and after the comma is the record's type.",
            .KeyRecH = "The key record",
            .AddrRecH = "The address record",
            .AddrExplain = "Again the first number is the cache time in seconds; then the IPv4 "
                           "address of the site's server — the address the bridge connected to. "
                           "2E is a dot.",
            .OpenHome = "Open home.fenra",
            .CatalogLink = "Catalogue of Fenra Internet sites",
            .CatalogNote = "Every site the blockchain knows of, read from the chain itself.",
            .AuthorityH = "This computer's authority",
            .AuthorityA = "The padlock's certificate is issued by an authority created on this "
                          "computer, whose private key never leaves it. It may vouch only for "
                          "these zones:",
            .AuthorityB = "— not for any other site on the internet.",
            .Fingerprint = "Its fingerprint (SHA-256)",
            .ViewerNote = "The fingerprints a certificate viewer shows for the padlock belong to "
                          "that certificate, made on this computer — not to the site. The site's "
                          "own key is the on-chain key listed above.",
            .SitesTitle = "Fenra Internet sites",
            .SitesIntro = "Every site the blockchain knows of: each name that has an address and "
                          "a live lease. Shorter names come first, then alphabetically. Nobody "
                          "screens these names — anyone can register one.",
            .SitesCount = "%d sites",
            .SitesRead = "read from the blockchain at",
            .SitesUnread = "%d names could not be read just now, so the list may be incomplete — "
                           "reload in a minute.",
            .SitesEmpty = "No sites yet.",
            .SitesFailed = "The blockchain could not be read just now:",
            .SitesKey = "opens with a padlock: its owner published a key",
            .SitesLegend = "🔒 — the site's owner published a key, so it opens with a padlock.",
            .SitesAlso = "also",
            .LockLink = "This name's records on the blockchain",
            .PreviewLabel = "Preview",
            .PreviewNote = "With preview on, Fenra Browser opens each site's front page in the "
                           "background and shows a picture of it. Every site sees this computer's "
                           "address, as with an ordinary visit. Pictures are kept for half an "
                           "hour, on this computer only.",
            .PreviewLoading = "Taking a picture…",
            .PreviewFailed = "No picture:",
            .YourselfBytes = "Both arguments are bytes: the UTF-8 text of the name and of the type "
                             "(a block explorer's form takes them in hexadecimal, 0x first).",
            .YourselfCurl = "Ready to paste: the same call for %s, asked of your first provider",
            .PreviewEntry = "Opened in the background for a picture on the sites page",
            .PreviewNotListed = "not in the catalogue",
            .PreviewUnavailable = "previews need Fenra Browser's own Chromium",
            .PreviewNoShot = "the picture could not be taken",
            .PreviewOffline = "the bridge could not be reached",
            .InZone = "in the zone %s",
        },
    .Phone =
        {
            .Intro = "The padlock in the address bar is this phone's: Fenra Browser's bridge "
                     "issued it here, and it says only that the connection from the browser to "
                     "the bridge is private. The check that matters happens behind it: the bridge "
                     "connects to the site and accepts it only if the site presents exactly the "
                     "key its owner published on the blockchain. This page shows those checks.",
            .AuthorityH = "This phone's authority",
            .AuthorityA = "The padlock's certificate is issued by an authority created on this "
                          "phone, whose private key never leaves it. It may vouch only for these "
                          "zones:",
            .ViewerNote = "The padlock's certificate fingerprints belong to that certificate, "
                          "made on this phone — not to the site. The site's own key is the "
                          "on-chain key listed above.",
        },
    .Settings =
        {
            .Title = "Bridge settings",
            .Intro = "How Fenra Browser's bridge fetches our sites. It applies at once, without "
                     "restarting the browser, and is kept for the next start.",
            .Link = "Bridge settings",
            .Back = "Back to “What Fenra checked”",
            .Saved = "Saved.",
            .Switch = "Fetch sites in pieces",
            .Size = "Piece size, bytes",
            .Parallel = "At most, at once (starts at 1 and climbs by itself)",
            .ParallelFixed = "Exactly this many at once",
            .Delay = "Pause between pieces, ms",
            .Apply = "Apply",
            .Auto = "Automatically",
            .Always = "Always",
            .Never = "Off",
            .Active = "In pieces right now: {sites}",
            .Blocked = "This network blocks these, and pieces did not help: {sites}. The app has "
                       "stopped trying.",
            .SavedOff = "Off",
            .SavedAuto = "Automatically, {size} bytes, {parallel} at a time, {delay} ms "
                         "apart",
            .SavedAlways = "Always, {size} bytes, {parallel} at a time, {delay} ms apart",
            .ChainH = "Where keys are read",
            .ProvidersLabel = "Chain providers — addresses separated by commas",
            .ProvidersNote = "Empty means ours: the three providers shown greyed in the field. A "
                             "node of your own may be http://127.0.0.1:… on this computer; "
                             "anything else must be https://.",
            .AgreeLabel = "How many must give the same answer",
            .AgreeNote = "By default one more than half. With 1, the check of every site rests on "
                         "a single provider.",
            .ChainWarn = "These providers are asked directly from this computer, without a "
                         "tunnel: each of them sees your address and which of our names you open.",
            .ChainSaved = "Saved: {n} providers, {m} must agree. Applied now.",
            .ChainBad = "Not a provider address: {entry}",
            .InUse = "In use now ({source}): {list}; {m} must agree.",
            .FromEnv = "set by ZARN_CHAIN_RPC_URLS in the environment",
            .FromSaved = "saved on this page",
            .FromBuiltin = "built in",
            .EnvLocked = "The environment variable ZARN_CHAIN_RPC_URLS chooses the providers, so "
                         "they cannot be changed here. Start Fenra Browser without it to choose "
                         "them on this page.",
            .StaleToken = "The bridge has restarted since this page was opened, so it no longer "
                          "takes the page's form. Reload the page and apply again.",
        },
    .SettingsPhone =
        {
            .ProvidersNote = "Empty means ours: the three providers shown greyed in the field. A "
                             "node of your own may be http://127.0.0.1:… on this phone; anything "
                             "else must be https://.",
            .ChainWarn = "These providers are asked directly from this phone, without a tunnel: "
                         "each of them sees your address and which of our names you open.",
        },
    .Errors =
        {
            .UnknownSite = "(unknown site)",
            .CheckLink = "What Fenra checked for this name",
            // The diagnoses' own texts are the English ones.
            .Diagnoses = {},
        },
};

}  // namespace fenra::pages
