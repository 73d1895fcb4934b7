// Polish.
#include "altls/pages/page_strings.hpp"

namespace fenra::pages {

const pageLanguage langPL{
    .Code = "pl",
    .Name = "Polski",
    .Status =
        {
            .ThemeLabel = "Motyw",
            .ThemeSystem = "Systemowy",
            .ThemeLight = "Jasny",
            .ThemeDark = "Ciemny",
            .LanguageLabel = "Język",
            .Title = "Co sprawdził Fenra",
            .Intro =
                "Kłódka na pasku adresu należy do tego komputera: wystawił ją tutaj most "
                "Fenra Browser i mówi ona tylko tyle, że połączenie przeglądarki z mostem "
                "jest prywatne. Sprawdzenie, które się liczy, odbywa się za nią: most łączy "
                "się ze stroną i przyjmuje ją tylko wtedy, gdy strona przedstawi dokładnie ten "
                "klucz, który jej właściciel opublikował w blockchainie. Ta strona pokazuje "
                "te sprawdzenia.",
            .Reload = "Pokazuje je takie, jakie były w chwili otwarcia — odśwież ją, aby zobaczyć "
                      "nowsze.",
            .SitesH = "Strony sprawdzone w tej sesji",
            .None = "Nie otwarto jeszcze żadnej z naszych stron.",
            .OK = "Sprawdzono — strona przedstawiła klucz opublikowany w łańcuchu",
            .OnChainKey = "Klucz w łańcuchu (SHA-256 klucza publicznego)",
            .Refused = "Odrzucono",
            .LastChecked = "Ostatnie sprawdzenie",
            .SourceH = "Skąd pochodzi klucz",
            .Rule = "Zasada: %d z %d dostawców łańcucha musi się zgadzać.",
            .Providers = "Dostawcy",
            .Registry = "Kontrakt rejestru",
            .YourselfA = "Aby odczytać go samodzielnie, bez Fenra: wywołaj",
            .YourselfB = "w rejestrze z nazwą",
            .YourselfC = "i typem %s; rekord kończy się skrótem SHA-256 klucza, który musi być "
                         "równy podanemu wyżej.",
            .Explore = "Otwórz rejestr w eksploratorze bloków",
            .RecordLink = "Zobacz w eksploratorze bloków, gdzie opublikowano ten klucz",
            .RecordH = "Jak rekord wygląda w blockchainie",
            .RecordAsBytes = "W zakładce Events eksploratora jest pokazany jako bajty",
            .RecordAsText = "Te same bajty jako tekst",
            .RecordExplain =
                "Pierwsza liczba mówi, jak długo rekord może być przechowywany w pamięci "
                "podręcznej, w sekundach; „3 1 1” oznacza, że to odcisk SHA-256 klucza publicznego "
                "strony; dalej sam odcisk — klucz sprawdzony wyżej. Każda para cyfr "
                "szesnastkowych to jeden znak: 30–39 to cyfry 0–9, 2C przecinek, 20 spacja, 61–66 "
                "litery a–f.",
            .RecordUTF8 = "Aby odczytać go jako tekst w samym eksploratorze: otwórz transakcję "
                          "(Transaction Hash), a potem Input Data → View Input As → UTF-8.",
            .KeyNames = "W eksploratorze każdy rekord jest nazwany swoim kluczem: przed "
                        "przecinkiem jest miejsce w nazwie — „_443._tcp.” to port HTTPS strony, "
                        "samotna „.” to sama nazwa — a po przecinku typ rekordu.",
            .KeyRecH = "Rekord klucza",
            .AddrRecH = "Rekord adresu",
            .AddrExplain = "Znów pierwsza liczba to czas przechowywania w sekundach; potem adres "
                           "IPv4 serwera strony — adres, z którym połączył się most. 2E to "
                           "kropka.",
            .OpenHome = "Otwórz home.fenra",
            .CatalogLink = "Katalog stron Internetu Fenra",
            .CatalogNote = "Każda strona znana blockchainowi, odczytana wprost z łańcucha.",
            .AuthorityH = "Urząd certyfikacji tego komputera",
            .AuthorityA = "Certyfikat kłódki wystawia urząd utworzony na tym komputerze, którego "
                          "klucz prywatny nigdy go nie opuszcza. Może on poręczać tylko za te "
                          "strefy:",
            .AuthorityB = "— za żadną inną stronę w internecie.",
            .Fingerprint = "Jego odcisk (SHA-256)",
            .ViewerNote = "Odciski, które przeglądarka certyfikatów pokazuje dla kłódki, należą "
                          "do tego certyfikatu, utworzonego na tym komputerze — nie do strony. "
                          "Własny klucz strony to klucz z łańcucha podany wyżej.",
            .SitesTitle = "Strony Internetu Fenra",
            .SitesIntro = "Każda strona znana blockchainowi: każda nazwa, która ma adres i ważną "
                          "dzierżawę. Najpierw krótsze nazwy, potem alfabetycznie. Nikt tych nazw "
                          "nie sprawdza — każdy może jakąś zarejestrować.",
            .SitesCount = "Stron: %d",
            .SitesRead = "odczytano z blockchaina",
            .SitesUnread = "Nie udało się teraz odczytać nazw: %d, więc lista może być niepełna "
                           "— odśwież za minutę.",
            .SitesEmpty = "Nie ma jeszcze stron.",
            .SitesFailed = "Nie udało się teraz odczytać blockchaina:",
            .SitesKey = "otwiera się z kłódką: właściciel opublikował klucz",
            .SitesLegend = "🔒 — właściciel strony opublikował klucz, więc otwiera się ona z "
                           "kłódką.",
            .SitesAlso = "także",
            .LockLink = "Rekordy tej nazwy w blockchainie",
            .PreviewLabel = "Podgląd",
            .PreviewNote = "Przy włączonym podglądzie Fenra Browser otwiera w tle stronę główną "
                           "każdej witryny i pokazuje jej obraz. Każda strona widzi adres tego "
                           "komputera, jak przy zwykłej wizycie. Obrazy są przechowywane pół "
                           "godziny, tylko na tym komputerze.",
            .PreviewLoading = "Robię zdjęcie…",
            .PreviewFailed = "Brak obrazu:",
        },
    .Phone =
        {
            .Intro =
                "Kłódka na pasku adresu należy do tego telefonu: wystawił ją tutaj most "
                "Fenra Browser i mówi ona tylko tyle, że połączenie przeglądarki z mostem "
                "jest prywatne. Sprawdzenie, które się liczy, odbywa się za nią: most łączy "
                "się ze stroną i przyjmuje ją tylko wtedy, gdy strona przedstawi dokładnie ten "
                "klucz, który jej właściciel opublikował w blockchainie. Ta strona pokazuje "
                "te sprawdzenia.",
            .AuthorityH = "Urząd certyfikacji tego telefonu",
            .AuthorityA = "Certyfikat kłódki wystawia urząd utworzony na tym telefonie, którego "
                          "klucz prywatny nigdy go nie opuszcza. Może on poręczać tylko za te "
                          "strefy:",
            .ViewerNote = "Odciski certyfikatu kłódki należą do tego certyfikatu, utworzonego na "
                          "tym telefonie — nie do strony. Własny klucz strony to klucz z łańcucha "
                          "podany wyżej.",
        },
    .Settings =
        {
            .Title = "Ustawienia mostu",
            .Intro = "Jak most Fenra Browser pobiera nasze strony. Zmiany działają od razu, bez "
                     "ponownego uruchamiania przeglądarki, i zostają na następny start.",
            .Link = "Ustawienia mostu",
            .Back = "Wróć do „Co sprawdził Fenra”",
            .Saved = "Zapisano.",
            .Switch = "Pobieraj strony w częściach",
            .Size = "Rozmiar części, bajty",
            .Parallel = "Najwyżej naraz (zaczyna od 1 i rośnie sam)",
            .ParallelFixed = "Dokładnie tyle naraz",
            .Delay = "Przerwa między częściami, ms",
            .Apply = "Zastosuj",
            .Auto = "Automatycznie",
            .Always = "Zawsze",
            .Never = "Wyłączone",
            .Active = "Teraz w częściach: {sites}",
            .Blocked = "Ta sieć blokuje te strony, a części nie pomogły: {sites}. Aplikacja "
                       "przestała próbować.",
            .SavedOff = "zapisano: wyłączone",
            .SavedAuto = "zapisano: automatycznie, {size} bajtów, {parallel} naraz, co {delay} ms",
            .SavedAlways = "zapisano: zawsze, {size} bajtów, {parallel} naraz, co {delay} ms",
            .ChainH = "Skąd czytane są klucze",
            .ProvidersLabel = "Dostawcy łańcucha — adresy rozdzielone przecinkami",
            .ProvidersNote = "Puste oznacza naszych: trzech dostawców pokazanych szarym w polu. "
                             "Własny węzeł może być pod http://127.0.0.1:… na tym komputerze; "
                             "wszystko inne musi być https://.",
            .AgreeLabel = "Ilu musi dać tę samą odpowiedź",
            .AgreeNote = "Domyślnie o jednego więcej niż połowa. Przy 1 sprawdzenie każdej strony "
                         "zależy od jednego dostawcy.",
            .ChainWarn = "Ci dostawcy są pytani wprost z tego komputera, bez tunelu: każdy z nich "
                         "widzi twój adres i to, które z naszych nazw otwierasz.",
            .ChainSaved = "Zapisano: dostawców {n}, zgodnych musi być {m}. Zastosowano od razu.",
            .ChainBad = "To nie jest adres dostawcy: {entry}",
        },
    .SettingsPhone =
        {
            .ProvidersNote = "Puste oznacza naszych: trzech dostawców pokazanych szarym w polu. "
                             "Własny węzeł może być pod http://127.0.0.1:… na tym telefonie; "
                             "wszystko inne musi być https://.",
            .ChainWarn = "Ci dostawcy są pytani wprost z tego telefonu, bez tunelu: każdy z nich "
                         "widzi twój adres i to, które z naszych nazw otwierasz.",
        },
};

}  // namespace fenra::pages
