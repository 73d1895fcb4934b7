// German.
#include "altls/pages/page_strings.hpp"

namespace fenra::pages {

const pageLanguage langDE{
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
            .SavedOff = "gespeichert: aus",
            .SavedAuto = "gespeichert: automatisch, {size} Bytes, {parallel} gleichzeitig, "
                         "{delay} ms Abstand",
            .SavedAlways = "gespeichert: immer, {size} Bytes, {parallel} gleichzeitig, {delay} ms "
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
        },
    .SettingsPhone =
        {
            .ProvidersNote = "Leer heißt: unsere, die drei im Feld grau gezeigten Anbieter. Ein "
                             "eigener Knoten darf http://127.0.0.1:… auf diesem Telefon sein; "
                             "alles andere muss https:// sein.",
            .ChainWarn = "Diese Anbieter werden direkt von diesem Telefon gefragt, ohne Tunnel: "
                         "Jeder von ihnen sieht Ihre Adresse und welche unserer Namen Sie öffnen.",
        },
};

}  // namespace fenra::pages
