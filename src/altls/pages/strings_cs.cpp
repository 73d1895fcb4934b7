// Czech.
#include "altls/pages/page_strings.hpp"

namespace fenra::pages {

// Holds the Czech texts as one constant table that the pages read by field. Designated
// initializers must follow the order in which the fields are declared. Adjacent literals are
// joined without a gap, so each piece carries its own space at the break. Placeholders have to
// survive translation: the rule's first %d is the number that must agree and its second the total,
// %s takes a type, name or zone, and words in braces such as {sites} stay untranslated. The phone
// block replaces four status texts together. Each diagnosis starts with a code that has to stay as
// it is.
const PageLanguage langCS{
    .Code = "cs",
    .Name = "Čeština",
    .Status =
        {
            .ThemeLabel = "Vzhled",
            .ThemeSystem = "Podle systému",
            .ThemeLight = "Světlý",
            .ThemeDark = "Tmavý",
            .LanguageLabel = "Jazyk",
            .Title = "Co Fenra ověřila",
            .Intro = "Zámek v adresním řádku patří tomuto počítači: vydal ho zde most Fenra "
                     "Browser a říká jen to, že spojení prohlížeče s mostem je soukromé. Ověření, "
                     "na kterém záleží, probíhá za ním: most se připojí k webu a přijme ho jen "
                     "tehdy, když web předloží přesně ten klíč, který jeho vlastník zveřejnil na "
                     "blockchainu. Tato stránka ukazuje tato ověření.",
            .Reload = "Ukazuje je tak, jak byla při otevření — načtěte ji znovu, abyste viděli "
                      "novější.",
            .SitesH = "Weby ověřené v této relaci",
            .None = "Zatím nebyl otevřen žádný z našich webů.",
            .OK = "Ověřeno — web předložil klíč zveřejněný v řetězci",
            .OnChainKey = "Klíč v řetězci (SHA-256 veřejného klíče)",
            .Refused = "Odmítnuto",
            .LastChecked = "Naposledy ověřeno",
            .SourceH = "Odkud klíč pochází",
            .Rule = "Pravidlo: %d z %d poskytovatelů řetězce se musí shodnout.",
            .Providers = "Poskytovatelé",
            .Registry = "Kontrakt registru",
            .YourselfA = "Chcete-li ho přečíst sami, bez Fenry: zavolejte",
            .YourselfB = "na registru se jménem",
            .YourselfC = "a typem %s; záznam končí otiskem SHA-256 klíče, který se musí rovnat "
                         "tomu výše.",
            .Explore = "Otevřít registr v průzkumníku bloků",
            .RecordLink = "Podívat se v průzkumníku bloků, kde byl tento klíč zveřejněn",
            .RecordH = "Jak záznam vypadá na blockchainu",
            .RecordAsBytes = "Na kartě Events průzkumníku se zobrazuje jako bajty",
            .RecordAsText = "Tytéž bajty jako text",
            .RecordExplain =
                "První číslo udává, jak dlouho smí být záznam uložen v mezipaměti, v sekundách; "
                "„3 1 1“ říká, že jde o otisk SHA-256 veřejného klíče webu; pak následuje samotný "
                "otisk — klíč ověřený výše. Každá dvojice šestnáctkových číslic je jeden znak: "
                "30–39 jsou číslice 0–9, 2C čárka, 20 mezera, 61–66 písmena a–f.",
            .RecordUTF8 = "Chcete-li ho přečíst jako text přímo v průzkumníku: otevřete transakci "
                          "(Transaction Hash), pak Input Data → View Input As → UTF-8.",
            .KeyNames = "V průzkumníku je každý záznam pojmenován svým klíčem: před čárkou je "
                        "místo ve jméně — „_443._tcp.“ je port HTTPS webu, samotná „.“ je jméno "
                        "samo — a za čárkou typ záznamu.",
            .KeyRecH = "Záznam klíče",
            .AddrRecH = "Záznam adresy",
            .AddrExplain = "Opět je první číslo doba v mezipaměti v sekundách; pak adresa IPv4 "
                           "serveru webu — adresa, ke které se most připojil. 2E je tečka.",
            .OpenHome = "Otevřít home.fenra",
            .CatalogLink = "Katalog webů internetu Fenra",
            .CatalogNote = "Každý web, který blockchain zná, přečtený přímo z řetězce.",
            .AuthorityH = "Certifikační autorita tohoto počítače",
            .AuthorityA = "Certifikát zámku vydává autorita vytvořená na tomto počítači, jejíž "
                          "soukromý klíč ho nikdy neopustí. Smí ručit jen za tyto zóny:",
            .AuthorityB = "— za žádný jiný web na internetu.",
            .Fingerprint = "Její otisk (SHA-256)",
            .ViewerNote = "Otisky, které prohlížeč certifikátů ukazuje u zámku, patří tomuto "
                          "certifikátu vytvořenému na tomto počítači — ne webu. Vlastní klíč webu "
                          "je klíč z řetězce uvedený výše.",
            .SitesTitle = "Weby internetu Fenra",
            .SitesIntro = "Každý web, který blockchain zná: každé jméno, které má adresu a platný "
                          "pronájem. Nejdřív kratší jména, pak abecedně. Nikdo tato jména "
                          "neprověřuje — zaregistrovat si je může kdokoli.",
            .SitesCount = "Webů: %d",
            .SitesRead = "přečteno z blockchainu",
            .SitesUnread = "Jmen, která teď nešla přečíst: %d, seznam tedy nemusí být úplný — "
                           "načtěte znovu za minutu.",
            .SitesEmpty = "Zatím žádné weby.",
            .SitesFailed = "Blockchain teď nešel přečíst:",
            .SitesKey = "otevírá se se zámkem: vlastník zveřejnil klíč",
            .SitesLegend = "🔒 — vlastník webu zveřejnil klíč, proto se otevírá se zámkem.",
            .SitesAlso = "také",
            .LockLink = "Záznamy tohoto jména na blockchainu",
            .PreviewLabel = "Náhled",
            .PreviewNote = "Se zapnutým náhledem otevře Fenra Browser na pozadí úvodní stránku "
                           "každého webu a ukáže její obrázek. Každý web vidí adresu tohoto "
                           "počítače jako při běžné návštěvě. Obrázky se uchovávají půl hodiny, "
                           "jen na tomto počítači.",
            .PreviewLoading = "Pořizuji obrázek…",
            .PreviewFailed = "Bez obrázku:",
            .YourselfBytes = "Oba argumenty jsou bajty: text jména a typu v UTF-8 (formulář "
                             "průzkumníka bloků je přijímá šestnáctkově, s 0x na začátku).",
            .YourselfCurl = "K vložení: totéž volání pro %s u vašeho prvního poskytovatele",
            .PreviewEntry = "Otevřeno na pozadí kvůli obrázku na stránce webů",
            .PreviewNotListed = "toto jméno v katalogu není",
            .PreviewUnavailable = "obrázky potřebují vlastní Chromium Fenra Browser",
            .PreviewNoShot = "obrázek se nepodařilo pořídit",
            .PreviewOffline = "most není dostupný",
            .InZone = "v zóně %s",
        },
    .Phone =
        {
            .Intro = "Zámek v adresním řádku patří tomuto telefonu: vydal ho zde most Fenra "
                     "Browser a říká jen to, že spojení prohlížeče s mostem je soukromé. Ověření, "
                     "na kterém záleží, probíhá za ním: most se připojí k webu a přijme ho jen "
                     "tehdy, když web předloží přesně ten klíč, který jeho vlastník zveřejnil na "
                     "blockchainu. Tato stránka ukazuje tato ověření.",
            .AuthorityH = "Certifikační autorita tohoto telefonu",
            .AuthorityA = "Certifikát zámku vydává autorita vytvořená na tomto telefonu, jejíž "
                          "soukromý klíč ho nikdy neopustí. Smí ručit jen za tyto zóny:",
            .ViewerNote = "Otisky certifikátu zámku patří tomuto certifikátu vytvořenému na tomto "
                          "telefonu — ne webu. Vlastní klíč webu je klíč z řetězce uvedený výše.",
        },
    .Settings =
        {
            .Title = "Nastavení mostu",
            .Intro = "Jak most Fenra Browser stahuje naše weby. Platí hned, bez restartu "
                     "prohlížeče, a zůstane i pro příští spuštění.",
            .Link = "Nastavení mostu",
            .Back = "Zpět na „Co Fenra ověřila“",
            .Saved = "Uloženo.",
            .Switch = "Stahovat weby po částech",
            .Size = "Velikost části, bajty",
            .Parallel = "Nejvýše najednou (začíná na 1 a roste sám)",
            .ParallelFixed = "Přesně tolik najednou",
            .Delay = "Pauza mezi částmi, ms",
            .Apply = "Použít",
            .Auto = "Automaticky",
            .Always = "Vždy",
            .Never = "Vypnuto",
            .Active = "Právě po částech: {sites}",
            .Blocked = "Tato síť je blokuje a části nepomohly: {sites}. Aplikace už to nezkouší.",
            .SavedOff = "Vypnuto",
            .SavedAuto = "Automaticky, {size} bajtů, {parallel} najednou, po {delay} ms",
            .SavedAlways = "Vždy, {size} bajtů, {parallel} najednou, po {delay} ms",
            .ChainH = "Odkud se čtou klíče",
            .ProvidersLabel = "Poskytovatelé řetězce — adresy oddělené čárkami",
            .ProvidersNote = "Prázdné znamená naše: tři poskytovatele zobrazené šedě v poli. "
                             "Vlastní uzel smí být http://127.0.0.1:… na tomto počítači; vše "
                             "ostatní musí být https://.",
            .AgreeLabel = "Kolik jich musí dát stejnou odpověď",
            .AgreeNote = "Výchozí je o jednoho víc než polovina. S 1 závisí ověření každého webu "
                         "na jediném poskytovateli.",
            .ChainWarn = "Tito poskytovatelé se ptají přímo z tohoto počítače, bez tunelu: každý "
                         "z nich vidí vaši adresu a která naše jména otevíráte.",
            .ChainSaved = "Uloženo: poskytovatelů {n}, shodnout se musí {m}. Použito hned.",
            .ChainBad = "Toto není adresa poskytovatele: {entry}",
            .InUse = "Nyní se používají ({source}): {list}; shodnout se musí {m}.",
            .FromEnv = "nastaveni proměnnou ZARN_CHAIN_RPC_URLS v prostředí",
            .FromSaved = "uloženi na této stránce",
            .FromBuiltin = "vestavění",
            .EnvLocked =
                "Poskytovatele vybírá proměnná prostředí ZARN_CHAIN_RPC_URLS, proto je zde nelze "
                "změnit. Spusťte Fenra Browser bez ní, abyste je vybrali na této stránce.",
            .StaleToken = "Most se od otevření této stránky restartoval a její formulář už "
                          "nepřijímá. Znovu načtěte stránku a použijte nastavení znovu.",
        },
    .SettingsPhone =
        {
            .ProvidersNote = "Prázdné znamená naše: tři poskytovatele zobrazené šedě v poli. "
                             "Vlastní uzel smí být http://127.0.0.1:… na tomto telefonu; vše "
                             "ostatní musí být https://.",
            .ChainWarn = "Tito poskytovatelé se ptají přímo z tohoto telefonu, bez tunelu: každý "
                         "z nich vidí vaši adresu a která naše jména otevíráte.",
        },
    .Errors =
        {
            .UnknownSite = "(neznámý web)",
            .CheckLink = "Co Fenra u tohoto jména ověřila",
            .Diagnoses =
                {
                    {"zone_list_stale", "K otevření tohoto webu potřebuje aplikace aktualizaci",
                     "Síť zarn přidala skupinu jmen, o které tato verze ještě neví, a proto toto "
                     "jméno nemůže potvrdit.",
                     "Aktualizujte aplikaci. Do té doby se web možná otevře s varováním o "
                     "certifikátu, které můžete přijmout."},
                    {"no_pin", "Pro toto jméno není zveřejněn otisk klíče",
                     "Vlastník tohoto jména nezveřejnil na blockchainu otisk svého klíče TLS, "
                     "takže není s čím web porovnat.",
                     "Odsud nic udělat nemůžete — otisk zveřejňuje vlastník webu. zarn se bez "
                     "ověření nepřipojí."},
                    {"key_mismatch", "Tohle není web, za který se vydává",
                     "Server předložil klíč, který neodpovídá klíči zveřejněnému pro toto jméno na "
                     "blockchainu.",
                     "Buď vlastník změnil klíč a nový nezveřejnil, nebo se za web někdo vydává. "
                     "Nic sem nezadávejte."},
                    {"local_address", "Tento název ukazuje do vašeho vlastního počítače nebo sítě",
                     "Adresa zveřejněná pro tento název patří tomuto počítači nebo soukromé síti, "
                     "například domácí nebo kancelářské. Název, který může zveřejnit kdokoli, by "
                     "se tak mohl dostat k zařízením a službám, které nikdy neměly být zvenčí "
                     "vidět, proto most názvy, které tam ukazují, neotevírá.",
                     "S vaším počítačem je vše v pořádku. Jde-li o váš vlastní web na vašem "
                     "vlastním počítači, nápověda aplikace (--help) vysvětluje, jak takové adresy "
                     "pro testování povolit."},
                    {"unreachable", "Web neodpověděl",
                     "Jméno i jeho zveřejněný klíč jsou v pořádku; neodpověděl samotný server.",
                     "Zkuste to později nebo dejte vědět vlastníkovi webu."},
                    {"resolver_unavailable", "Toto jméno se nepodařilo vyhledat",
                     "Resolver zarn, kterého se aplikace ptá na otisky klíčů, neodpověděl. Nic "
                     "nenasvědčuje tomu, že by web nebo jeho vlastník udělali něco špatně — "
                     "vyhledání selhalo dřív, než byl web vůbec osloven.",
                     "Obvykle jde o chybu naši nebo vašeho připojení, ne vaši. Zkuste to za chvíli "
                     "znovu; pokud to přetrvá, nové připojení vybere jiný uzel."},
                    {"name_not_resolved", "Toto jméno se nepřeložilo",
                     "Ten, kdo na dotaz odpověděl, toto jméno nezná. Resolver zarn hlásí jméno bez "
                     "klíče jinak, takže nejde o web, jehož vlastník tento krok vynechal — dotaz "
                     "šel na špatné místo, nebo jméno není v prostoru jmen zarn registrováno.",
                     "Obvykle jde o chybu naši, ne vaši. Nové připojení vybere jiný uzel; pokud se "
                     "tak chovají všechna jména zarn, aplikace se k resolveru zarn nedostane."},
                    {"chain_unavailable", "Toto jméno se nepodařilo ověřit na blockchainu",
                     "Tato aplikace čte otisky klíčů přímo z blockchainu a nepodařilo se jí "
                     "zjistit, co v něm stojí: odpovědělo příliš málo poskytovatelů, nebo se ti, "
                     "kdo odpověděli, neshodli. Nic nenasvědčuje tomu, že by web nebo jeho "
                     "vlastník udělali něco špatně.",
                     "Zkuste to za chvíli znovu. Pokud to přetrvá, přidejte v nastavení druhého "
                     "nezávislého poskytovatele, nebo vypněte čtení blockchainu v aplikaci a "
                     "ptejte se opět uzlu."},
                    {"absolute_links", "Tato stránka nemůže fungovat přes obyčejné http",
                     "Stránka odkazuje sama na sebe plnými adresami https://. zarn stránky záměrně "
                     "nepřepisuje, takže v tomto režimu tyto odkazy nikam nevedou.",
                     "Vlastník webu by měl používat relativní odkazy. Kontrola webů na portálu to "
                     "hlásí také."},
                    {"cut", "Spojení s webem se přerušilo",
                     "Web předložil klíč zveřejněný pro toto jméno na blockchainu; pak spojení "
                     "skončilo dřív, než dorazila celá jeho odpověď.",
                     "Zkuste to znovu. Pokud to v této síti přetrvá, může pomoci stahování po "
                     "částech (v nastavení)."},
                    {"bad_upload", "Prohlížeč poslal něco, co nelze přečíst",
                     "To, co prohlížeč s tímto požadavkem poslal (formulář nebo nahrávaný soubor), "
                     "není správně utvořené, a proto z toho web nedostal nic.",
                     "Zkuste to znovu. Pokud to přetrvá, chyba je ve stránce nebo programu, který "
                     "to poslal, ne ve webu."},
                    {"other", "Tento web se nepodařilo ověřit",
                     "Něco se pokazilo a zarn pro to nemá konkrétní vysvětlení.",
                     "Podrobnosti níže se hodí do hlášení chyby."},
                },
        },
};

}  // namespace fenra::pages
