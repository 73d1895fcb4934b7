// German.
#include "altls/pages/page_strings.hpp"

namespace fenra::pages {

// Supplies the German wording as constant data; the page code picks fields from it and fills in
// the gaps. With 2 and 3 the rule reads "Regel: 2 von 3 Chain-Anbietern müssen übereinstimmen.",
// so a rewording must keep the agreeing number ahead of the total. "in der Zone %s" has room for
// one value, as only the first %s is replaced. The four phone texts are used as a set once their
// intro is not empty, so none of them may be left out. Diagnosis codes such as "key_mismatch" are
// lookup keys rather than text, and names in braces such as {parallel} are not translated either.
const PageLanguage langDE{
    .Code = "de",
    .Name = "Deutsch",
    .Status =
        {
            .ThemeLabel = "Design",
            .ThemeSystem = "System",
            .ThemeLight = "Hell",
            .ThemeDark = "Dunkel",
            .LanguageLabel = "Sprache",
            .Title = "Was Fenra geprüft hat",
            .Intro = "Das Schloss in der Adressleiste gehört diesem Computer: Die Brücke von Fenra "
                     "Browser hat es hier ausgestellt, und es sagt nur, dass die Verbindung vom "
                     "Browser zur Brücke privat ist. Die Prüfung, auf die es ankommt, geschieht "
                     "dahinter: Die Brücke verbindet sich mit der Website und akzeptiert sie nur, "
                     "wenn sie genau den Schlüssel vorzeigt, den ihr Besitzer in der Blockchain "
                     "veröffentlicht hat. Diese Seite zeigt diese Prüfungen.",
            .Reload = "Sie zeigt sie so, wie sie beim Öffnen waren — laden Sie sie neu, um neuere "
                      "zu sehen.",
            .SitesH = "In dieser Sitzung geprüfte Websites",
            .None = "Noch keine unserer Websites wurde geöffnet.",
            .OK = "Geprüft — die Website hat den in der Chain veröffentlichten Schlüssel "
                  "vorgezeigt",
            .OnChainKey = "Schlüssel in der Chain (SHA-256 des öffentlichen Schlüssels)",
            .Refused = "Abgewiesen",
            .LastChecked = "Zuletzt geprüft",
            .SourceH = "Woher der Schlüssel kommt",
            .Rule = "Regel: %d von %d Chain-Anbietern müssen übereinstimmen.",
            .Providers = "Anbieter",
            .Registry = "Registry-Vertrag",
            .YourselfA = "Um ihn selbst zu lesen, ohne Fenra: rufen Sie",
            .YourselfB = "in der Registry auf, mit dem Namen",
            .YourselfC = "und dem Typ %s; der Eintrag endet mit dem SHA-256 des Schlüssels, der "
                         "dem obigen gleichen muss.",
            .Explore = "Die Registry in einem Block-Explorer öffnen",
            .RecordLink = "In einem Block-Explorer ansehen, wo dieser Schlüssel veröffentlicht "
                          "wurde",
            .RecordH = "Wie der Eintrag in der Blockchain aussieht",
            .RecordAsBytes = "Im Reiter „Events“ des Explorers wird er als Bytes gezeigt",
            .RecordAsText = "Dieselben Bytes als Text",
            .RecordExplain =
                "Die erste Zahl gibt an, wie lange der Eintrag zwischengespeichert werden darf, in "
                "Sekunden; „3 1 1“ besagt, dass es der SHA-256-Fingerabdruck des öffentlichen "
                "Schlüssels der Website ist; dann folgt der Fingerabdruck selbst — der oben "
                "geprüfte Schlüssel. Jedes Paar Hex-Ziffern ist ein Zeichen: 30–39 sind die "
                "Ziffern 0–9, 2C ein Komma, 20 ein Leerzeichen, 61–66 die Buchstaben a–f.",
            .RecordUTF8 = "Um ihn im Explorer selbst als Text zu lesen: die Transaktion öffnen "
                          "(Transaction Hash), dann Input Data → View Input As → UTF-8.",
            .KeyNames = "Im Explorer heißt jeder Eintrag nach seinem Schlüssel: Vor dem Komma "
                        "steht, wo im Namen er sitzt — „_443._tcp.“ ist der HTTPS-Port der "
                        "Website, ein einzelner „.“ der Name selbst — und nach dem Komma der Typ "
                        "des Eintrags.",
            .KeyRecH = "Der Schlüsseleintrag",
            .AddrRecH = "Der Adresseintrag",
            .AddrExplain = "Wieder ist die erste Zahl die Speicherdauer in Sekunden; dann folgt "
                           "die IPv4-Adresse des Servers der Website — die Adresse, mit der sich "
                           "die Brücke verbunden hat. 2E ist ein Punkt.",
            .OpenHome = "home.fenra öffnen",
            .CatalogLink = "Verzeichnis der Fenra-Internet-Websites",
            .CatalogNote = "Jede Website, die die Blockchain kennt, direkt aus der Chain gelesen.",
            .AuthorityH = "Die Zertifizierungsstelle dieses Computers",
            .AuthorityA = "Das Zertifikat des Schlosses stammt von einer Zertifizierungsstelle, "
                          "die auf diesem Computer erzeugt wurde und deren privater Schlüssel ihn "
                          "nie verlässt. Sie darf nur für diese Zonen bürgen:",
            .AuthorityB = "— für keine andere Website im Internet.",
            .Fingerprint = "Ihr Fingerabdruck (SHA-256)",
            .ViewerNote = "Die Fingerabdrücke, die eine Zertifikatsanzeige für das Schloss "
                          "zeigt, gehören zu diesem auf dem Computer erzeugten Zertifikat — nicht "
                          "zur Website. Der eigene Schlüssel der Website ist der oben genannte "
                          "Schlüssel aus der Chain.",
            .SitesTitle = "Websites des Fenra-Internets",
            .SitesIntro = "Jede Website, die die Blockchain kennt: jeder Name mit einer Adresse "
                          "und einer gültigen Miete. Kürzere Namen zuerst, dann alphabetisch. "
                          "Niemand prüft diese Namen — jeder kann einen registrieren.",
            .SitesCount = "%d Websites",
            .SitesRead = "aus der Blockchain gelesen am",
            .SitesUnread = "%d Namen konnten gerade nicht gelesen werden, die Liste ist also "
                           "vielleicht unvollständig — laden Sie in einer Minute neu.",
            .SitesEmpty = "Noch keine Websites.",
            .SitesFailed = "Die Blockchain konnte gerade nicht gelesen werden:",
            .SitesKey = "öffnet mit Schloss: der Besitzer hat einen Schlüssel veröffentlicht",
            .SitesLegend = "🔒 — der Besitzer der Website hat einen Schlüssel veröffentlicht, "
                           "daher öffnet sie mit Schloss.",
            .SitesAlso = "auch",
            .LockLink = "Die Einträge dieses Namens in der Blockchain",
            .PreviewLabel = "Vorschau",
            .PreviewNote = "Mit eingeschalteter Vorschau öffnet Fenra Browser die Startseite "
                           "jeder Website im Hintergrund und zeigt ein Bild davon. Jede Website "
                           "sieht die Adresse dieses Computers, wie bei einem gewöhnlichen "
                           "Besuch. Die Bilder werden eine halbe Stunde lang aufbewahrt, nur auf "
                           "diesem Computer.",
            .PreviewLoading = "Bild wird aufgenommen…",
            .PreviewFailed = "Kein Bild:",
            .YourselfBytes =
                "Beide Argumente sind Bytes: der UTF-8-Text des Namens und des Typs (das Formular "
                "eines Block-Explorers nimmt sie hexadezimal, mit 0x davor).",
            .YourselfCurl =
                "Zum Einfügen: derselbe Aufruf für %s, an Ihren ersten Anbieter gerichtet",
            .PreviewEntry = "Im Hintergrund für ein Bild auf der Seite der Websites geöffnet",
            .PreviewNotListed = "dieser Name steht nicht im Katalog",
            .PreviewUnavailable = "Bilder brauchen das eigene Chromium von Fenra Browser",
            .PreviewNoShot = "das Bild konnte nicht aufgenommen werden",
            .PreviewOffline = "die Brücke ist nicht erreichbar",
            .InZone = "in der Zone %s",
        },
    .Phone =
        {
            .Intro = "Das Schloss in der Adressleiste gehört diesem Telefon: Die Brücke von "
                     "Fenra Browser hat es hier ausgestellt, und es sagt nur, dass die Verbindung "
                     "vom Browser zur Brücke privat ist. Die Prüfung, auf die es ankommt, "
                     "geschieht dahinter: Die Brücke verbindet sich mit der Website und "
                     "akzeptiert sie nur, wenn sie genau den Schlüssel vorzeigt, den ihr Besitzer "
                     "in der Blockchain veröffentlicht hat. Diese Seite zeigt diese Prüfungen.",
            .AuthorityH = "Die Zertifizierungsstelle dieses Telefons",
            .AuthorityA = "Das Zertifikat des Schlosses stammt von einer Zertifizierungsstelle, "
                          "die auf diesem Telefon erzeugt wurde und deren privater Schlüssel es "
                          "nie verlässt. Sie darf nur für diese Zonen bürgen:",
            .ViewerNote = "Die Fingerabdrücke des Schloss-Zertifikats gehören zu diesem auf dem "
                          "Telefon erzeugten Zertifikat — nicht zur Website. Der eigene Schlüssel "
                          "der Website ist der oben genannte Schlüssel aus der Chain.",
        },
    .Settings =
        {
            .Title = "Einstellungen der Brücke",
            .Intro = "Wie die Brücke von Fenra Browser unsere Websites abruft. Änderungen gelten "
                     "sofort, ohne Neustart des Browsers, und bleiben für den nächsten Start.",
            .Link = "Einstellungen der Brücke",
            .Back = "Zurück zu „Was Fenra geprüft hat“",
            .Saved = "Gespeichert.",
            .Switch = "Websites in Stücken abrufen",
            .Size = "Stückgröße, Bytes",
            .Parallel = "Höchstens gleichzeitig (beginnt bei 1 und steigt von selbst)",
            .ParallelFixed = "Genau so viele gleichzeitig",
            .Delay = "Pause zwischen Stücken, ms",
            .Apply = "Übernehmen",
            .Auto = "Automatisch",
            .Always = "Immer",
            .Never = "Aus",
            .Active = "Gerade in Stücken: {sites}",
            .Blocked = "Dieses Netz blockiert diese, und Stücke haben nicht geholfen: {sites}. "
                       "Die App versucht es nicht mehr.",
            .SavedOff = "Aus",
            .SavedAuto = "Automatisch, {size} Bytes, {parallel} gleichzeitig, "
                         "{delay} ms Abstand",
            .SavedAlways = "Immer, {size} Bytes, {parallel} gleichzeitig, {delay} ms "
                           "Abstand",
            .ChainH = "Woher die Schlüssel gelesen werden",
            .ProvidersLabel = "Chain-Anbieter — Adressen durch Kommas getrennt",
            .ProvidersNote = "Leer heißt: unsere, die drei im Feld grau gezeigten Anbieter. Ein "
                             "eigener Knoten darf http://127.0.0.1:… auf diesem Computer sein; "
                             "alles andere muss https:// sein.",
            .AgreeLabel = "Wie viele dieselbe Antwort geben müssen",
            .AgreeNote = "Standardmäßig einer mehr als die Hälfte. Mit 1 hängt die Prüfung jeder "
                         "Website an einem einzigen Anbieter.",
            .ChainWarn = "Diese Anbieter werden direkt von diesem Computer gefragt, ohne Tunnel: "
                         "Jeder von ihnen sieht Ihre Adresse und welche unserer Namen Sie öffnen.",
            .ChainSaved = "Gespeichert: {n} Anbieter, {m} müssen übereinstimmen. Sofort "
                          "angewendet.",
            .ChainBad = "Keine Anbieteradresse: {entry}",
            .InUse = "Jetzt in Gebrauch ({source}): {list}; {m} müssen übereinstimmen.",
            .FromEnv = "gesetzt durch ZARN_CHAIN_RPC_URLS in der Umgebung",
            .FromSaved = "auf dieser Seite gespeichert",
            .FromBuiltin = "eingebaut",
            .EnvLocked = "Die Umgebungsvariable ZARN_CHAIN_RPC_URLS wählt die Anbieter, daher "
                         "lassen sie sich hier nicht ändern. Starten Sie Fenra Browser ohne sie, "
                         "um sie auf dieser Seite zu wählen.",
            .StaleToken =
                "Die Brücke wurde neu gestartet, seit diese Seite geöffnet wurde, und nimmt ihr "
                "Formular nicht mehr an. Laden Sie die Seite neu und wenden Sie es erneut an.",
        },
    .SettingsPhone =
        {
            .ProvidersNote = "Leer heißt: unsere, die drei im Feld grau gezeigten Anbieter. Ein "
                             "eigener Knoten darf http://127.0.0.1:… auf diesem Telefon sein; "
                             "alles andere muss https:// sein.",
            .ChainWarn = "Diese Anbieter werden direkt von diesem Telefon gefragt, ohne Tunnel: "
                         "Jeder von ihnen sieht Ihre Adresse und welche unserer Namen Sie öffnen.",
        },
    .Errors =
        {
            .UnknownSite = "(unbekannte Website)",
            .CheckLink = "Was Fenra für diesen Namen geprüft hat",
            .Diagnoses =
                {
                    {"zone_list_stale", "Diese App braucht ein Update, um diese Website zu öffnen",
                     "Das zarn-Netz hat eine Gruppe von Namen hinzugefügt, die diese Version noch "
                     "nicht kennt, deshalb kann sie diesen nicht bestätigen.",
                     "Aktualisieren Sie die App. Bis dahin öffnet sich die Website vielleicht mit "
                     "einer Zertifikatswarnung, die Sie annehmen können."},
                    {"no_pin", "Für diesen Namen ist kein Schlüssel-Fingerabdruck veröffentlicht",
                     "Der Inhaber dieses Namens hat den Fingerabdruck seines TLS-Schlüssels nicht "
                     "auf der Blockchain veröffentlicht, also gibt es nichts, womit die Website "
                     "verglichen werden könnte.",
                     "Von hier aus können Sie nichts tun — der Inhaber der Website veröffentlicht "
                     "ihn. zarn verbindet nicht ungeprüft."},
                    {"key_mismatch", "Das ist nicht die Website, die sie vorgibt zu sein",
                     "Der Server hat einen Schlüssel vorgelegt, der nicht zu dem passt, der für "
                     "diesen Namen auf der Blockchain veröffentlicht ist.",
                     "Entweder hat der Inhaber den Schlüssel gewechselt, ohne den neuen zu "
                     "veröffentlichen, oder jemand gibt sich als diese Website aus. Geben Sie hier "
                     "nichts ein."},
                    {"local_address",
                     "Dieser Name zeigt in Ihren eigenen Computer oder Ihr eigenes Netz",
                     "Die für diesen Namen veröffentlichte Adresse gehört zu diesem Computer oder "
                     "zu einem privaten Netz, etwa dem bei Ihnen zu Hause oder im Büro. Ein Name, "
                     "den jeder veröffentlichen kann, könnte sonst Geräte und Dienste erreichen, "
                     "die nie von außen sichtbar sein sollten; darum öffnet die Brücke keine "
                     "Namen, die dorthin zeigen.",
                     "Mit Ihrem Computer ist alles in Ordnung. Ist dies Ihre eigene Website auf "
                     "Ihrem eigenen Rechner, erklärt die Hilfe der App (--help), wie Sie solche "
                     "Adressen zum Testen erlauben."},
                    {"unreachable", "Die Website hat nicht geantwortet",
                     "Der Name und sein veröffentlichter Schlüssel sind in Ordnung; der Server "
                     "selbst hat nicht reagiert.",
                     "Versuchen Sie es später noch einmal oder sagen Sie dem Inhaber der Website "
                     "Bescheid."},
                    {"resolver_unavailable", "Dieser Name konnte nicht nachgeschlagen werden",
                     "Der zarn-Resolver, den diese App nach Schlüssel-Fingerabdrücken fragt, hat "
                     "nicht geantwortet. Nichts deutet darauf hin, dass die Website oder ihr "
                     "Inhaber etwas falsch gemacht haben — die Abfrage scheiterte, bevor die "
                     "Website überhaupt kontaktiert wurde.",
                     "Meist liegt es an uns oder an Ihrer Verbindung, nicht an Ihnen. Versuchen "
                     "Sie es gleich noch einmal; wenn es so bleibt, wählt ein neues Verbinden "
                     "einen anderen Knoten."},
                    {"name_not_resolved", "Dieser Name wurde nicht aufgelöst",
                     "Wer auf die Abfrage geantwortet hat, kennt diesen Namen nicht. Ein "
                     "zarn-Resolver meldet einen Namen ohne Schlüssel anders, es ist also keine "
                     "Website, deren Inhaber diesen Schritt ausgelassen hat — die Frage ging an "
                     "die falsche Stelle, oder der Name ist im zarn-Namensraum nicht registriert.",
                     "Meist liegt es an uns, nicht an Ihnen. Ein neues Verbinden wählt einen "
                     "anderen Knoten; wenn sich jeder zarn-Name so verhält, erreicht die App "
                     "keinen zarn-Resolver."},
                    {"chain_unavailable",
                     "Dieser Name konnte nicht mit der Blockchain abgeglichen werden",
                     "Diese App liest Schlüssel-Fingerabdrücke direkt von der Blockchain und "
                     "konnte nicht feststellen, was dort steht: Zu wenige Anbieter haben "
                     "geantwortet, oder die antwortenden waren sich nicht einig. Nichts deutet "
                     "darauf hin, dass die Website oder ihr Inhaber etwas falsch gemacht haben.",
                     "Versuchen Sie es gleich noch einmal. Wenn es so bleibt, fügen Sie in den "
                     "Einstellungen einen zweiten, unabhängigen Anbieter hinzu oder schalten Sie "
                     "das Lesen der Blockchain in der App ab, um wieder den Knoten zu fragen."},
                    {"absolute_links", "Diese Seite funktioniert nicht über einfaches http",
                     "Die Seite verweist mit vollständigen https://-Adressen auf sich selbst. zarn "
                     "schreibt Seiten absichtlich nicht um, deshalb führen diese Links in diesem "
                     "Modus ins Leere.",
                     "Der Inhaber der Website sollte relative Links verwenden. Die Website-Prüfung "
                     "des Portals meldet das ebenfalls."},
                    {"cut", "Die Verbindung zur Website ist abgebrochen",
                     "Die Website hat den auf der Blockchain für diesen Namen veröffentlichten "
                     "Schlüssel vorgelegt; dann endete die Verbindung, bevor ihre Antwort "
                     "vollständig war.",
                     "Versuchen Sie es noch einmal. Wenn es in diesem Netz so bleibt, kommt das "
                     "Laden in Stücken (in den Einstellungen) vielleicht durch."},
                    {"bad_upload", "Der Browser hat etwas Unlesbares gesendet",
                     "Was der Browser mit dieser Anfrage gesendet hat (ein Formular oder ein "
                     "Upload), ist nicht wohlgeformt, deshalb wurde nichts davon an die Website "
                     "weitergegeben.",
                     "Versuchen Sie es noch einmal. Wenn es so bleibt, liegt der Fehler bei der "
                     "Seite oder dem Programm, das es gesendet hat, nicht bei der Website."},
                    {"other", "Diese Website konnte nicht geprüft werden",
                     "Etwas ist schiefgegangen, wofür zarn keine genaue Erklärung hat.",
                     "Die Angaben unten sind für einen Fehlerbericht gedacht."},
                },
        },
};

}  // namespace fenra::pages
