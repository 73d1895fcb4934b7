// Polish.
#include "altls/pages/page_strings.hpp"

namespace fenra::pages {

// Holds the Polish wording of the status, settings and error pages as one constant built by
// designated initializers, which must keep the order of the struct's members. Phone and
// SettingsPhone reword some Status and Settings texts from "this computer" to "this phone", so a
// change to such a sentence belongs in both places. Placeholders such as %d, %s, {n} and {sites}
// must survive translation unchanged. YourselfA, YourselfB and YourselfC are pieces of a single
// sentence and have to read on from one another. Each Diagnoses row starts with an untranslated
// code, followed by a heading, an explanation and advice; "other" carries the general wording.
const PageLanguage langPL{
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
            .YourselfBytes = "Oba argumenty to bajty: tekst nazwy i typu w UTF-8 (formularz "
                             "eksploratora bloków przyjmuje je szesnastkowo, z 0x na początku).",
            .YourselfCurl =
                "Gotowe do wklejenia: to samo wywołanie dla %s u twojego pierwszego dostawcy",
            .PreviewEntry = "Otwarta w tle dla obrazka na stronie z listą stron",
            .PreviewNotListed = "tej nazwy nie ma w katalogu",
            .PreviewUnavailable = "obrazki wymagają własnego Chromium Fenra Browser",
            .PreviewNoShot = "nie udało się zrobić obrazka",
            .PreviewOffline = "nie można połączyć się z mostem",
            .InZone = "w strefie %s",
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
            .SavedOff = "Wyłączone",
            .SavedAuto = "Automatycznie, {size} bajtów, {parallel} naraz, co {delay} ms",
            .SavedAlways = "Zawsze, {size} bajtów, {parallel} naraz, co {delay} ms",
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
            .InUse = "Teraz w użyciu ({source}): {list}; zgodnych musi być {m}.",
            .FromEnv = "ustawieni przez ZARN_CHAIN_RPC_URLS w środowisku",
            .FromSaved = "zapisani na tej stronie",
            .FromBuiltin = "wbudowani",
            .EnvLocked =
                "Dostawców wybiera zmienna środowiskowa ZARN_CHAIN_RPC_URLS, więc nie można ich tu "
                "zmienić. Uruchom Fenra Browser bez niej, aby wybrać ich na tej stronie.",
            .StaleToken = "Most został uruchomiony ponownie od otwarcia tej strony i nie przyjmuje "
                          "już jej formularza. Odśwież stronę i zastosuj ponownie.",
        },
    .SettingsPhone =
        {
            .ProvidersNote = "Puste oznacza naszych: trzech dostawców pokazanych szarym w polu. "
                             "Własny węzeł może być pod http://127.0.0.1:… na tym telefonie; "
                             "wszystko inne musi być https://.",
            .ChainWarn = "Ci dostawcy są pytani wprost z tego telefonu, bez tunelu: każdy z nich "
                         "widzi twój adres i to, które z naszych nazw otwierasz.",
        },
    .Errors =
        {
            .UnknownSite = "(nieznana strona)",
            .CheckLink = "Co Fenra sprawdziła dla tej nazwy",
            .Diagnoses =
                {
                    {"zone_list_stale", "Aby otworzyć tę stronę, aplikacja wymaga aktualizacji",
                     "Sieć zarn dodała grupę nazw, których ta wersja jeszcze nie zna, więc nie "
                     "może potwierdzić tej nazwy.",
                     "Zaktualizuj aplikację. Do tego czasu strona może się otworzyć z ostrzeżeniem "
                     "o certyfikacie, które możesz zaakceptować."},
                    {"no_pin", "Dla tej nazwy nie opublikowano odcisku klucza",
                     "Właściciel tej nazwy nie opublikował w łańcuchu bloków odcisku swojego "
                     "klucza TLS, więc nie ma z czym porównać strony.",
                     "Nic nie możesz stąd zrobić — odcisk publikuje właściciel strony. zarn nie "
                     "łączy się bez weryfikacji."},
                    {"key_mismatch", "To nie jest strona, za którą się podaje",
                     "Serwer przedstawił klucz, który nie zgadza się z kluczem opublikowanym w "
                     "łańcuchu bloków dla tej nazwy.",
                     "Albo właściciel zmienił klucz i nie opublikował nowego, albo ktoś podszywa "
                     "się pod tę stronę. Niczego tu nie wpisuj."},
                    {"local_address", "Ta nazwa wskazuje na Twój własny komputer lub sieć",
                     "Adres opublikowany dla tej nazwy należy do tego komputera lub do sieci "
                     "prywatnej, takiej jak domowa czy biurowa. Nazwa, którą każdy może "
                     "opublikować, mogłaby w ten sposób sięgnąć do urządzeń i usług, które nigdy "
                     "nie miały być widoczne z zewnątrz, dlatego most nie otwiera nazw, które tam "
                     "wskazują.",
                     "Z Twoim komputerem wszystko w porządku. Jeśli to Twoja własna strona na "
                     "Twoim komputerze, pomoc aplikacji (--help) wyjaśnia, jak zezwolić na takie "
                     "adresy do testów."},
                    {"unreachable", "Strona nie odpowiedziała",
                     "Nazwa i jej opublikowany klucz są w porządku; nie odpowiedział sam serwer.",
                     "Spróbuj później albo daj znać właścicielowi strony."},
                    {"resolver_unavailable", "Nie udało się wyszukać tej nazwy",
                     "Resolver zarn, którego aplikacja pyta o odciski kluczy, nie odpowiedział. "
                     "Nic nie wskazuje, że strona lub jej właściciel zrobili coś źle — "
                     "wyszukiwanie nie powiodło się, zanim w ogóle skontaktowano się ze stroną.",
                     "Zwykle to nasza wina lub wina połączenia, nie twoja. Spróbuj ponownie za "
                     "chwilę; jeśli to się powtarza, ponowne połączenie wybierze inny węzeł."},
                    {"name_not_resolved", "Ta nazwa nie została rozwiązana",
                     "Ten, kto odpowiedział na zapytanie, nie zna tej nazwy. Resolver zarn inaczej "
                     "zgłasza nazwę bez klucza, więc nie jest to strona, której właściciel pominął "
                     "ten krok — pytanie trafiło w złe miejsce albo nazwa nie jest zarejestrowana "
                     "w przestrzeni nazw zarn.",
                     "Zwykle to nasza wina, nie twoja. Ponowne połączenie wybierze inny węzeł; "
                     "jeśli każda nazwa zarn zachowuje się tak samo, aplikacja nie dociera do "
                     "resolvera zarn."},
                    {"chain_unavailable", "Nie udało się sprawdzić tej nazwy w łańcuchu bloków",
                     "Ta aplikacja czyta odciski kluczy prosto z łańcucha bloków i nie zdołała "
                     "ustalić, co w nim zapisano: odpowiedziało za mało dostawców albo ci, którzy "
                     "odpowiedzieli, nie byli zgodni. Nic nie wskazuje, że strona lub jej "
                     "właściciel zrobili coś źle.",
                     "Spróbuj ponownie za chwilę. Jeśli to się powtarza, dodaj w ustawieniach "
                     "drugiego, niezależnego dostawcę albo wyłącz wbudowany odczyt łańcucha, aby "
                     "znowu pytać węzeł."},
                    {"absolute_links", "Ta strona nie może działać przez zwykłe http",
                     "Strona odsyła do samej siebie pełnymi adresami https://. zarn celowo nie "
                     "przepisuje stron, więc w tym trybie te odnośniki prowadzą donikąd.",
                     "Właściciel strony powinien używać odnośników względnych. Sprawdzanie stron w "
                     "portalu również to zgłasza."},
                    {"cut", "Połączenie ze stroną zostało zerwane",
                     "Strona przedstawiła klucz opublikowany dla tej nazwy w łańcuchu bloków; "
                     "potem połączenie urwało się, zanim jej odpowiedź dotarła w całości.",
                     "Spróbuj ponownie. Jeśli w tej sieci to się powtarza, może pomóc pobieranie w "
                     "częściach (w ustawieniach)."},
                    {"bad_upload", "Przeglądarka wysłała coś, czego nie da się odczytać",
                     "To, co przeglądarka wysłała z tym żądaniem (formularz lub przesyłany plik), "
                     "jest niepoprawnie zbudowane, więc nic z tego nie trafiło do strony.",
                     "Spróbuj ponownie. Jeśli to się powtarza, winna jest strona lub program, "
                     "który to wysłał, a nie ta strona."},
                    {"other", "Nie udało się zweryfikować tej strony",
                     "Coś poszło nie tak, a zarn nie ma na to konkretnego wyjaśnienia.",
                     "Szczegóły poniżej przydadzą się do zgłoszenia błędu."},
                },
        },
};

}  // namespace fenra::pages
